#include "client/transport/known_hosts.hpp"

#include "common/log.hpp"

#include "client/config/file_text.hpp"
#include "client/transport/identity_verification.hpp"
#include "common/debug_text.hpp"
#include "platform/file.hpp"
#include "common/time.hpp"

#include <memory>
#include <unordered_map>

namespace nolt::client {

inline constexpr std::string_view kIdentityTarget = "nolt::identity_verification";

std::string quoted_path(const std::filesystem::path& path) { return debug_quoted(path.string()); }

std::string rfc3339_utc(std::int64_t unix_seconds, std::uint32_t nanos) {
    return format_rfc3339(UtcTime{unix_seconds, nanos}, "+00:00");
}

std::string rfc3339_utc_now() { return format_rfc3339(UtcTime::now(), "+00:00"); }

Result<KnownHosts> KnownHosts::load(const std::filesystem::path& path) {
    auto text = file::read_utf8(path);
    if (!text) {
        // No file yet, or a link to nowhere: no host is known.
        if (file::is_not_found(text.error())) return KnownHosts{};
        return fail(os_error(text.error()).context(fmt::format("Failed to read known hosts file: {}", quoted_path(path))));
    }
    auto parsed = record::from_json<KnownHosts>(*text);
    if (!parsed)
        return fail(std::move(parsed).error().context(
            fmt::format("Failed to parse known hosts file: {}", quoted_path(path))));
    return std::move(parsed).value();
}

std::string render_known_hosts(const KnownHosts& hosts) { return record::to_json_pretty(hosts, 2); }

Status KnownHosts::save(const std::filesystem::path& path) const {
    const std::string text = render_known_hosts(*this);
    const std::string qp = quoted_path(path);
    // A file the user made read-only is refused as an in-place write would be; a
    // replaced file keeps its mode, so a user's 0600 file stays private.
    auto written = file::replace(path, text, {.mode = 0644, .require_writable = true});
    if (written) return {};
    const char* what = "Failed to open known hosts file for writing";
    switch (written.error().step) {
        case file::WriteStep::Open: break;
        case file::WriteStep::Write: what = "Failed to write known hosts file content"; break;
        case file::WriteStep::Sync: what = "Failed to sync known hosts file"; break;
        case file::WriteStep::Replace: what = "Failed to replace known hosts file"; break;
    }
    return fail(os_error(written.error().code).context(fmt::format("{}: {}", what, qp)));
}

const ServerIdentity* KnownHosts::lookup(std::string_view key) const {
    auto it = servers.find(std::string(key));
    return it == servers.end() ? nullptr : &it->second;
}

void KnownHosts::trust_new(const std::string& key, const std::string& fingerprint) {
    std::string now = rfc3339_utc_now();
    auto it = servers.find(key);
    std::string first_seen = it == servers.end() ? now : it->second.first_seen;
    servers[key] = ServerIdentity{fingerprint, first_seen, now};
}

void KnownHosts::touch(const std::string& key) {
    auto it = servers.find(key);
    if (it != servers.end()) it->second.last_verified = rfc3339_utc_now();
}

Status persist_known_hosts(const KnownHosts& hosts, const std::filesystem::path& path,
                           const IdentityVerdict& verdict, bool accepted) {
    auto saved = hosts.save(path);
    if (saved) return {};
    if (verdict.kind == IdentityVerdict::Kind::NewIdentity && accepted)
        return fail(std::move(saved).error().context("Failed to persist new server identity pin"));
    NOLT_LOG_AT(kIdentityTarget, spdlog::level::warn, "Failed to persist known_hosts.json: {}",
                       saved.error().one_line());
    return {};
}

}  // namespace nolt::client
