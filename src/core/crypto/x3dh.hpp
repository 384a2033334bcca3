#pragma once
// The initiator side of the X3DH key agreement, the checks on every X25519 key the
// server supplies, the ratchet version negotiation, and the Ed25519 check that binds a
// server's X25519 identity key to its Ed25519 identity key.
#include "common/secret.hpp"
#include "core/crypto/bundle.hpp"
#include "core/crypto/identity.hpp"
#include "core/crypto/x25519.hpp"
#include "core/error.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace nolt::core {

// Bit 0: the sender speaks ratchet version 2.
inline constexpr std::uint32_t kLocalCapabilities = 1;
// 2027-02-01T00:00:00Z; after it a peer without version 2 cannot be served.
inline constexpr std::uint64_t kRatchetV1Sunset = 1801440000;

struct X3dhOutput {
    SecretArray<32> shared_secret;
    bool ratchet_v2 = false;
    X25519Public ephemeral_public_key{};
    Ed25519Public identity_public_key{};
    X25519Public identity_x25519_public_key{};
    std::uint32_t local_capabilities = kLocalCapabilities;
    std::optional<std::array<std::uint8_t, 32>> used_one_time_prekey;
};

class X3dhInitiator {
public:
    // Keeps its own copy of the identity and makes a fresh ephemeral key pair.
    explicit X3dhInitiator(const IdentityKeyPair& identity);
    explicit X3dhInitiator(const std::shared_ptr<const IdentityKeyPair>& identity) : X3dhInitiator(*identity) {}

    const X25519Public& ephemeral_public() const { return ephemeral_.public_key; }
    const IdentityKeyPair& identity() const { return identity_; }

    // Errors: HandshakeFailed (key checks, then the version negotiation).
    CoreResult<X3dhOutput> agree(const X3DHPublicBundle& bundle) const;

    // The same with the clock reading given (seconds since 1970).
    CoreResult<X3dhOutput> agree_at(const X3DHPublicBundle& bundle, std::uint64_t now) const;

    // Computes the three Diffie-Hellman values with the keys `expected` names (the
    // pre-loaded bundle's) while the server's answer is still on its way. `agree` takes
    // them as they are when its bundle names the same two keys and computes its own
    // otherwise, so the outcome, errors included, is the same either way. Keys that fail
    // a check leave nothing prepared.
    void prepare(const X3DHPublicBundle& expected);

private:
    struct Prepared {
        X25519Public signed_prekey{};
        X25519Public identity_x25519_key{};
        X25519Secret dh1, dh2, dh3;
    };

    IdentityKeyPair identity_;
    X25519KeyPair ephemeral_;
    std::optional<Prepared> prepared_;
};

// Errors: HandshakeFailed "server does not speak ratchet v2; a v2-capable client refuses
// v1" or "peer cannot negotiate ratchet v2 and the v1 sunset (1801440000) has passed".
CoreResult<bool> negotiate_ratchet_version(bool allow_v1, bool local_supports_v2, std::uint32_t peer_capabilities,
                                           std::uint64_t now);

// Version 2: HKDF(dh_concat || local caps BE || peer caps BE, "N-OLT-v2 X3DH").
SecretArray<32> x3dh_kdf(std::span<const std::uint8_t> dh_concat, std::uint32_t local_capabilities,
                         std::uint32_t peer_capabilities, bool ratchet_v2);
SecretArray<32> x3dh_kdf_v1(std::span<const std::uint8_t> dh_concat);

// Errors: HandshakeFailed "non-canonical X25519 public key", "low-order X25519 public key".
CoreResult<void> check_x25519_public_key(std::span<const std::uint8_t, 32> key);
// The key checks, X25519, then the all-zero check ("non-contributory X25519 output").
CoreResult<X25519Secret> checked_x25519(const X25519Secret& secret, std::span<const std::uint8_t, 32> peer_public);
// X25519 and the all-zero check only, for a key `check_x25519_public_key` already passed.
CoreResult<X25519Secret> x25519_contributory(const X25519Secret& secret, std::span<const std::uint8_t, 32> peer_public);

// "nolt-identity-x25519-v1" followed by the key: 55 bytes.
std::vector<std::uint8_t> identity_x25519_binding_message(std::span<const std::uint8_t, 32> x25519_key);

// Errors: HandshakeFailed "invalid server identity key: signature error" (not a point
// encoding) or "invalid identity X25519 signature: signature error".
CoreResult<void> verify_identity_x25519_signature(std::span<const std::uint8_t, 32> identity_key,
                                                  std::span<const std::uint8_t, 32> x25519_identity_key,
                                                  std::span<const std::uint8_t, 64> signature);

// Whether 32 bytes decode to a point of the Ed25519 curve (y below p, x recoverable).
bool ed25519_point_decodes(std::span<const std::uint8_t, 32> encoded);

enum class Ed25519Verdict : std::uint8_t { Valid, BadKey, BadSignature };

// The Ed25519 (RFC 8032, cofactorless) check of `signature` by `key` over `message`,
// telling a key that is no point (BadKey) from a signature that does not verify. A
// server presents the same signed keys on every connection, so each valid triple is
// remembered by its exact bytes and not verified again; only successes are kept.
Ed25519Verdict verify_ed25519(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message,
                              std::span<const std::uint8_t, 64> signature);

}  // namespace nolt::core
