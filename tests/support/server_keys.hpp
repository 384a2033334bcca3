#pragma once
// A server's key set as the tests and the test server play it: an Ed25519 identity, its
// signed X25519 twin, and a signed prekey, with the bundle and the ServerHello they give.
#include "core/crypto/bundle.hpp"
#include "core/crypto/identity.hpp"
#include "core/crypto/x25519.hpp"
#include "core/protocol/message.hpp"

#include <array>
#include <cstdint>

namespace nolt::testing {

struct ServerKeys {
    core::IdentityKeyPair identity = core::IdentityKeyPair::generate();
    core::X25519KeyPair signed_prekey = core::X25519KeyPair::generate();
    std::array<std::uint8_t, 64> prekey_signature{};
    core::X25519Public identity_x25519{};
    std::array<std::uint8_t, 64> identity_x25519_signature{};

    ServerKeys();

    // The pre-loaded bundle a client would hold for this server.
    core::X3DHPublicBundle bundle() const;
    // A ServerHello with a fresh ephemeral key and every signed field present.
    core::ServerHello hello() const;
};

}  // namespace nolt::testing
