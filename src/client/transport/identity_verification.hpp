#pragma once
// Whether the identity key a server presents is the one the client expects: a pinned
// fingerprint decides alone, else the known-hosts entry, else trust on first use. Also
// the check binding the server's X25519 identity key to its Ed25519 identity, and the
// canonical and display forms of pins.
#include "client/config/sections.hpp"
#include "client/transport/known_hosts.hpp"
#include "common/result.hpp"
#include "core/crypto/bundle.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nolt::client {

inline constexpr std::string_view kIdentityVerificationTarget = "nolt::identity_verification";

struct IdentityVerdict {
    enum class Kind : std::uint8_t { Verified, NewIdentity, Mismatch };
    Kind kind = Kind::Verified;
    // Mismatch only: the expected pin (canonical where one can be formed), the pin of the
    // presented key, and whether the expectation was the configured fingerprint.
    std::string expected;
    std::string got;
    bool pinned = false;

    // A mismatch against a configured fingerprint is always refused.
    bool should_reject(bool reject_mismatch) const {
        return kind == Kind::Mismatch && pinned ? true : reject_mismatch;
    }
    bool operator==(const IdentityVerdict&) const = default;
};

struct IdentityCheck {
    IdentityVerdict verdict;
    bool accepted = false;  // Verified, or a new identity trusted on first use
    bool operator==(const IdentityCheck&) const = default;
};

// The decision for one connection; may change `known_hosts` (one trust_new or touch).
IdentityCheck verify_server_identity(std::string_view key, const core::X3DHPublicBundle& bundle,
                                     KnownHosts& known_hosts, const std::optional<std::string>& fingerprint,
                                     bool trust_on_first_use, bool reject_new_identity);

// The identity decision of one handshake against the known-hosts file of `settings`:
// load, `verify_server_identity`, save, as one step on the file worker (the caller's
// thread never waits on the disk). A newly accepted identity is saved and synced before
// this returns and its failed save fails the decision; any other save (it only
// refreshes `last_verified`) finishes in the background, a failure being a WARN. Errors:
// the load's, or "Failed to persist new server identity pin".
boost::asio::awaitable<Result<IdentityCheck>> decide_server_identity(std::string key, core::X3DHPublicBundle bundle,
                                                                     ServerIdentityConfig settings);

// The record a decision on the settings' known-hosts file starts from, read on the file
// worker ahead of the decision, while the server's answer is on its way.
struct KnownHostsReadAhead;
std::shared_ptr<KnownHostsReadAhead> read_known_hosts_ahead(const ServerIdentityConfig& settings);

// The same decision, taken on the caller's thread when `ahead` (of the same file) has
// been read, nothing a decision starts from has changed since, and the server is not met
// for the first time (a pin configured or stored). Any other case (no `ahead`, not read
// yet, stale, failed, a first contact) leaves the whole step to the worker.
boost::asio::awaitable<Result<IdentityCheck>> decide_server_identity(std::string key, core::X3DHPublicBundle bundle,
                                                                     ServerIdentityConfig settings,
                                                                     std::shared_ptr<KnownHostsReadAhead> ahead);

struct X25519Proof {
    std::array<std::uint8_t, 32> key{};
    std::optional<std::array<std::uint8_t, 64>> signature;
};

// The X25519 identity key the agreement may use: the server's signed one, or the
// pre-loaded bundle's when the server sent neither field.
Result<X25519Proof> check_identity_x25519_proof(std::span<const std::uint8_t> identity_key,
                                                const std::optional<std::vector<std::uint8_t>>& x25519_key,
                                                const std::optional<std::vector<std::uint8_t>>& x25519_signature,
                                                const core::X3DHPublicBundle& bundle);

std::string pin_for_identity_key(const core::X3DHPublicBundle& bundle);
std::string canonical_pin_of_stored(std::string_view pin);
std::string shorten_pin_for_display(std::string_view pin);

}  // namespace nolt::client
