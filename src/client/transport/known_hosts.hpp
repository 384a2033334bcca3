#pragma once
// The known-hosts file: the identity pin of every server the client has accepted, keyed
// by "host:port", so a later connection notices a changed identity.
//
// Every handshake that decides on a server's identity runs load → decide → save as one
// step on the transport's file worker (`decide_server_identity`), so two handshakes
// cannot lose each other's first-use pins; the file is replaced through a temporary file
// and a rename, so a crash mid-save leaves the old file whole.
//
// A file read is bounded (kKnownHostsMaxBytes) and never waits: anything but a regular file
// at the name is refused at once. Proxy mode reaches the file by its path, following a link
// the user made. A full-tunnel run is elevated, and the file's folder (by default the one
// nolt starts in) may be writable by others: it walks that folder once at its start without
// following a link and holds it, and every read and write goes through the hold, a link at
// the file's name never followed (`KnownHostsHold`).
#include "client/config/sections.hpp"
#include "common/record.hpp"
#include "common/result.hpp"

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace nolt::platform {
class Folder;
}

namespace nolt::client {

struct IdentityVerdict;

// The largest known-hosts file read: some 25,000 servers' entries. A larger one is refused
// ("it is larger than the 4 MiB a known hosts file may be"), whatever size it claims.
inline constexpr std::size_t kKnownHostsMaxBytes = 4 * 1024 * 1024;

// The known-hosts file as a full-tunnel run reaches it: its folder, walked from the root
// without following a link and held open, and the file's name in it.
struct KnownHostsHold {
    std::filesystem::path path;  // as configured, for messages only
    // Null when no folder was at the path at the start: nothing is known, and a save fails
    // as it would by the path. No folder is ever made for the file.
    std::shared_ptr<const platform::Folder> folder;
    std::string absent;  // without the folder: where the walk found nothing, and the system's error
    std::filesystem::path name;
};

// The hold of the file `file` names. A link on the way to its folder, or at its own name,
// ends the start (the run never follows one, and working around it would still write where
// somebody else chose): "Failed to read known hosts file: {}" (quoted path) over "{the link}
// is a symbolic link or junction, which a full-tunnel run never follows: ...". Any other
// failure to walk there has the same context over "{element}: {the system's error}".
Result<std::shared_ptr<const KnownHostsHold>> hold_known_hosts_folder(const std::filesystem::path& file);

struct ServerIdentity {
    std::string fingerprint;
    std::string first_seen;
    std::string last_verified;
    bool operator==(const ServerIdentity&) const = default;
};

struct KnownHosts {
    std::map<std::string, ServerIdentity> servers;

    // A missing file is an empty record. Errors: "Failed to read known hosts file: {}",
    // "Failed to parse known hosts file: {}" (quoted path) over the cause.
    static Result<KnownHosts> load(const std::filesystem::path& path);
    // Through the hold; a link at the name is refused, naming it.
    static Result<KnownHosts> load(const KnownHostsHold& held);
    // Through the settings' hold when they have one, else by their path.
    static Result<KnownHosts> load(const ServerIdentityConfig& settings);
    // Written within kKnownHostsMaxBytes (render_known_hosts_within; WARN "Left {} known hosts
    // entries verified least recently out of the file, ..." when some were left out).
    // Errors: "Failed to open known hosts file for writing: {}", "Failed to write known
    // hosts file content: {}", "Failed to sync known hosts file: {}", "Failed to replace
    // known hosts file: {}" (quoted path) over the system's error.
    Status save(const std::filesystem::path& path) const;
    // The same through the hold (what stands at the name is replaced, never followed), or
    // through the settings' hold when they have one.
    Status save(const KnownHostsHold& held) const;
    Status save(const ServerIdentityConfig& settings) const;

    const ServerIdentity* lookup(std::string_view key) const;
    // Inserts or replaces the entry; first_seen survives a replacement.
    void trust_new(const std::string& key, const std::string& fingerprint);
    // Moves last_verified of an existing entry to now.
    void touch(const std::string& key);

    bool operator==(const KnownHosts&) const = default;
};

// The written form: two-space indentation, entries in key order, no final line break.
std::string render_known_hosts(const KnownHosts& hosts);
// The written form within `max_bytes`, which a save keeps to kKnownHostsMaxBytes so that
// the next load never refuses what it wrote (a file read whole, written compact by hand or
// by another tool, grows by its indentation): when the whole record does not fit, the
// entries verified least recently are left out until it does, and `dropped` says how many.
// The entry just decided on was verified last, so it stays, and no connection is refused
// for the file's size; a server left out is met as new again.
std::string render_known_hosts_within(const KnownHosts& hosts, std::size_t max_bytes, std::size_t& dropped);

// Saves after a decision. A failed save is fatal only for an identity just trusted on
// first use ("Failed to persist new server identity pin"); otherwise WARN and success.
Status persist_known_hosts(const KnownHosts& hosts, const ServerIdentityConfig& settings,
                           const IdentityVerdict& verdict, bool accepted);

// A path as the error texts show it: in double quotes, backslashes doubled, quotes and
// control characters escaped.
std::string quoted_path(const std::filesystem::path& path);

// The current UTC time as RFC 3339 with offset +00:00 and 0, 3, 6 or 9 fraction digits.
std::string rfc3339_utc_now();
std::string rfc3339_utc(std::int64_t unix_seconds, std::uint32_t nanos);

inline auto describe_record(record::type_tag<ServerIdentity>) {
    using T = ServerIdentity;
    using namespace record;
    return define_record<T>("ServerIdentity", field("fingerprint", &T::fingerprint, required),
                            field("first_seen", &T::first_seen, required),
                            field("last_verified", &T::last_verified, required));
}
inline auto describe_record(record::type_tag<KnownHosts>) {
    using T = KnownHosts;
    using namespace record;
    return define_record<T>("KnownHosts", field("servers", &T::servers, required));
}

}  // namespace nolt::client
