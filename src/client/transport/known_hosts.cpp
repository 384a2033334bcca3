/*
 * Reads, changes and writes the record of server identity pins, either by plain path or through a
 * folder held open since the start. The overloads taking ServerIdentityConfig choose the route,
 * and load and save choose it alike, so a pin goes back where it was read. A caller loads a
 * KnownHosts value, looks up or changes entries in memory and hands it to persist_known_hosts,
 * which decides whether a failed write matters. Nothing here locks, so interleaved rounds of load
 * and save would overwrite each other's entries.
 */
#include "client/transport/known_hosts.hpp"

#include "common/log.hpp"

#include "client/config/file_text.hpp"
#include "client/transport/identity_verification.hpp"
#include "common/debug_text.hpp"
#include "common/time.hpp"
#include "platform/file.hpp"
#include "platform/folder.hpp"
#include "common/untrusted.hpp"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

namespace nolt::client {

inline constexpr std::string_view kIdentityTarget = "nolt::identity_verification";

std::string quoted_path(const std::filesystem::path& path) { return debug_quoted(escape_untrusted_path(path)); }

// The fixed offset lets stored times be compared as text. Fractions of different length sort
// correctly too: '+' comes before '.' and the digits in ASCII, so 12:00:00+00:00 precedes
// 12:00:00.500+00:00, which precedes 12:00:00.500001+00:00.
std::string rfc3339_utc(std::int64_t unix_seconds, std::uint32_t nanos) {
    return format_rfc3339(UtcTime{unix_seconds, nanos}, "+00:00");
}

std::string rfc3339_utc_now() { return format_rfc3339(UtcTime::now(), "+00:00"); }

namespace {

std::string read_failed(const std::filesystem::path& path) {
    return fmt::format("Failed to read known hosts file: {}", quoted_path(path));
}

Error link_refused(const std::filesystem::path& link) {
    return make_error(
        "{} is a symbolic link or junction, which a full-tunnel run never follows: it runs elevated, and a link "
        "there could lead its files anywhere",
        untrusted_path(link));
}

// Both load routes end here. Malformed text is an error and not an empty record, because an empty
// record would forget the pins and meet known servers as new.
Result<KnownHosts> parsed_known_hosts(const std::string& text, const std::filesystem::path& path) {
    auto parsed = record::from_json<KnownHosts>(text);
    if (!parsed)
        return fail(std::move(parsed).error().context(
            fmt::format("Failed to parse known hosts file: {}", quoted_path(path))));
    return std::move(parsed).value();
}

Error read_error(std::error_code code) {
    return Error(file::read_error_text(code, kKnownHostsMaxBytes, "a known hosts file"));
}

Status save_failed(const file::WriteError& error, const std::filesystem::path& path) {
    const char* what = "Failed to open known hosts file for writing";
    // A step without a case of its own would be reported as an open failure, the initial value of
    // `what`.
    switch (error.step) {
        case file::WriteStep::Open: break;
        case file::WriteStep::Write: what = "Failed to write known hosts file content"; break;
        case file::WriteStep::Sync: what = "Failed to sync known hosts file"; break;
        case file::WriteStep::Replace: what = "Failed to replace known hosts file"; break;
    }
    return fail(os_error(error.code).context(fmt::format("{}: {}", what, quoted_path(path))));
}

// A file the user made read-only is refused as an in-place write would be; a replaced file
// keeps its permission bits, so a user's 0600 file stays private.
const file::ReplaceOptions kSaveOptions{.mode = 0644, .require_writable = true};

}  // namespace

Result<std::shared_ptr<const KnownHostsHold>> hold_known_hosts_folder(const std::filesystem::path& file) {
    auto held = std::make_shared<KnownHostsHold>();
    held->path = file;
    held->name = file.filename();
    // A path such as `conf/` has an empty file name, and `.` or `..` would lead to a folder
    // instead of an entry inside the parent.
    if (held->name.empty() || held->name == "." || held->name == "..")
        return fail(Error("it names a folder, not a file").context(read_failed(file)));
    std::filesystem::path parent = file.parent_path();
    // A bare name such as `hosts.json` has an empty parent, which means the current directory.
    if (parent.empty()) parent = ".";
    auto opened = platform::Folder::open(parent, platform::Folder::Links::Refuse, false);
    if (!opened) {
        const auto& e = opened.error();
        if (e.error.code == platform::kErrorStoppedOnSymlink) return fail(link_refused(e.at).context(read_failed(file)));
        // No folder there: nothing is known, and no folder is made for the file.
        held->absent = fmt::format("{}: {}", untrusted_path(e.at), e.text());
        // Only these two codes give a hold without a folder, whose later loads are empty. Another
        // failure, such as a denied permission, ends the start, or known servers would be met as
        // new.
        if (e.error.code == platform::kErrorFileNotFound || e.error.code == platform::kErrorPathNotFound)
            return std::shared_ptr<const KnownHostsHold>(std::move(held));
        return fail(Error(held->absent).context(read_failed(file)));
    }
    held->folder = std::make_shared<const platform::Folder>(std::move(opened).value());
    // A kind that can't be determined, as when no file is there yet, passes this check; the
    // no-follow read in load deals with a link that appears later.
    if (auto kind = held->folder->kind_of(held->name); kind && *kind == platform::EntryKind::Link)
        return fail(link_refused(file).context(read_failed(file)));
    return std::shared_ptr<const KnownHostsHold>(std::move(held));
}

Result<KnownHosts> KnownHosts::load(const std::filesystem::path& path) {
    auto text = file::read_utf8(path, kKnownHostsMaxBytes);
    if (!text) {
        // No file yet, or a link to nowhere: no host is known.
        if (file::is_not_found(text.error())) return KnownHosts{};
        return fail(read_error(text.error()).context(read_failed(path)));
    }
    return parsed_known_hosts(*text, path);
}

Result<KnownHosts> KnownHosts::load(const KnownHostsHold& held) {
    if (!held.folder) return KnownHosts{};
    auto text = file::read_utf8_no_follow(*held.folder, held.name, kKnownHostsMaxBytes);
    if (!text) {
        if (file::is_not_found(text.error())) return KnownHosts{};
        // Put there since the start: named as the start would have named it.
        if (auto kind = held.folder->kind_of(held.name); kind && *kind == platform::EntryKind::Link)
            return fail(link_refused(held.path).context(read_failed(held.path)));
        return fail(read_error(text.error()).context(read_failed(held.path)));
    }
    return parsed_known_hosts(*text, held.path);
}

Result<KnownHosts> KnownHosts::load(const ServerIdentityConfig& settings) {
    if (settings.known_hosts_hold) return load(*settings.known_hosts_hold);
    return load(settings.known_hosts_file);
}

std::string render_known_hosts(const KnownHosts& hosts) { return record::to_json_pretty(hosts, 2); }

// Erases from a copy, so `hosts` keeps the entries left out of the text. If even a record without
// servers exceeds `max_bytes`, the entries run out and the returned text is still too large.
std::string render_known_hosts_within(const KnownHosts& hosts, std::size_t max_bytes, std::size_t& dropped) {
    dropped = 0;
    std::string text = render_known_hosts(hosts);
    if (text.size() <= max_bytes) return text;
    using Entry = std::map<std::string, ServerIdentity>::const_iterator;
    // The iterators point into `hosts`, so erasing from `kept` leaves them valid. They are
    // collected in key order and the sort is stable, so entries with equal times are dropped in
    // key order.
    std::vector<Entry> oldest_first;
    oldest_first.reserve(hosts.servers.size());
    for (auto it = hosts.servers.begin(); it != hosts.servers.end(); ++it) oldest_first.push_back(it);
    // The text of an RFC 3339 time that nolt writes sorts as the time does.
    std::stable_sort(oldest_first.begin(), oldest_first.end(),
                     [](Entry a, Entry b) { return a->second.last_verified < b->second.last_verified; });
    // Each one-entry render below includes this empty frame; subtracting it leaves roughly the
    // bytes of the entry itself.
    const std::size_t empty_size = render_known_hosts(KnownHosts{}).size();
    KnownHosts kept = hosts;
    std::size_t next = 0;
    while (text.size() > max_bytes && next < oldest_first.size()) {
        // Enough entries to cover the excess by their own written size, then a render to
        // check: one entry's share of the whole differs from its size alone by a few bytes.
        std::size_t excess = text.size() - max_bytes;
        // With a limit of 1000 and a text of 1250 bytes the excess is 250; entries of 120 bytes
        // bring it to 130, 10 and then 0, so three go before the next full render. Working in
        // batches avoids rendering the whole record for each dropped entry, and `next` carries
        // over, so none is counted twice.
        while (excess > 0 && next < oldest_first.size()) {
            KnownHosts one;
            one.servers.insert(*oldest_first[next]);
            const std::size_t size = render_known_hosts(one).size() - empty_size;
            kept.servers.erase(oldest_first[next]->first);
            ++next;
            ++dropped;
            excess = size >= excess ? 0 : excess - size;
        }
        text = render_known_hosts(kept);
    }
    return text;
}

namespace {

// The written form, within what the next load reads; what was left out is said once.
std::string text_to_save(const KnownHosts& hosts) {
    std::size_t dropped = 0;
    std::string text = render_known_hosts_within(hosts, kKnownHostsMaxBytes, dropped);
    if (dropped > 0)
        NOLT_LOG_AT(kIdentityTarget, spdlog::level::warn,
                    "Left {} known hosts entries verified least recently out of the file, so that it stays within "
                    "the {} a known hosts file may be",
                    dropped, file::size_text(kKnownHostsMaxBytes));
    return text;
}

}  // namespace

Status KnownHosts::save(const std::filesystem::path& path) const {
    auto written = file::replace(path, text_to_save(*this), kSaveOptions);
    if (written) return {};
    return save_failed(written.error(), path);
}

Status KnownHosts::save(const KnownHostsHold& held) const {
    // The folder was not there at the start: the write fails as it would by the path.
    if (!held.folder)
        return fail(Error(held.absent).context(
            fmt::format("Failed to open known hosts file for writing: {}", quoted_path(held.path))));
    auto written = file::replace(*held.folder, held.name, text_to_save(*this), kSaveOptions);
    if (written) return {};
    return save_failed(written.error(), held.path);
}

Status KnownHosts::save(const ServerIdentityConfig& settings) const {
    if (settings.known_hosts_hold) return save(*settings.known_hosts_hold);
    return save(settings.known_hosts_file);
}

// Returns null for an unknown key. The pointer refers into `servers` and dangles once the entry is
// erased or the record destroyed.
const ServerIdentity* KnownHosts::lookup(std::string_view key) const {
    auto it = servers.find(std::string(key));
    return it == servers.end() ? nullptr : &it->second;
}

// A new key gets the same `now` for both times. For a known key first_seen is copied out before
// the assignment overwrites the whole entry.
void KnownHosts::trust_new(const std::string& key, const std::string& fingerprint) {
    std::string now = rfc3339_utc_now();
    auto it = servers.find(key);
    std::string first_seen = it == servers.end() ? now : it->second.first_seen;
    servers[key] = ServerIdentity{fingerprint, first_seen, now};
}

// An unknown key is ignored, so this can't create an entry without a fingerprint.
void KnownHosts::touch(const std::string& key) {
    auto it = servers.find(key);
    if (it != servers.end()) it->second.last_verified = rfc3339_utc_now();
}

Status persist_known_hosts(const KnownHosts& hosts, const ServerIdentityConfig& settings,
                           const IdentityVerdict& verdict, bool accepted) {
    auto saved = hosts.save(settings);
    if (saved) return {};
    // Without its pin on disk the server would be met as new again next time, so this error goes
    // up. In the other cases no newly accepted pin is lost, and a warning is enough.
    if (verdict.kind == IdentityVerdict::Kind::NewIdentity && accepted)
        return fail(std::move(saved).error().context("Failed to persist new server identity pin"));
    NOLT_LOG_AT(kIdentityTarget, spdlog::level::warn, "Failed to persist known_hosts.json: {}",
                       saved.error().one_line());
    return {};
}

}  // namespace nolt::client
