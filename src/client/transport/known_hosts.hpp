#pragma once
// The known-hosts file: the identity pin of every server the client has accepted, keyed
// by "host:port", so a later connection notices a changed identity.
//
// Every handshake that decides on a server's identity runs load → decide → save as one
// step on the transport's file worker (`decide_server_identity`), so two handshakes
// cannot lose each other's first-use pins; the file is replaced through a temporary file
// and a rename, so a crash mid-save leaves the old file whole.
#include "common/record.hpp"
#include "common/result.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace nolt::client {

struct IdentityVerdict;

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
    // Errors: "Failed to open known hosts file for writing: {}", "Failed to write known
    // hosts file content: {}", "Failed to sync known hosts file: {}", "Failed to replace
    // known hosts file: {}" (quoted path) over the system's error.
    Status save(const std::filesystem::path& path) const;

    const ServerIdentity* lookup(std::string_view key) const;
    // Inserts or replaces the entry; first_seen survives a replacement.
    void trust_new(const std::string& key, const std::string& fingerprint);
    // Moves last_verified of an existing entry to now.
    void touch(const std::string& key);

    bool operator==(const KnownHosts&) const = default;
};

// The written form: two-space indentation, entries in key order, no final line break.
std::string render_known_hosts(const KnownHosts& hosts);

// Saves after a decision. A failed save is fatal only for an identity just trusted on
// first use ("Failed to persist new server identity pin"); otherwise WARN and success.
Status persist_known_hosts(const KnownHosts& hosts, const std::filesystem::path& path,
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
