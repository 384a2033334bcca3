#include "common/boringssl.hpp"

#include "core/crypto/x25519.hpp"

#include "core/crypto/primitives.hpp"

#include <openssl/curve25519.h>

namespace nolt::core {

X25519KeyPair X25519KeyPair::generate() {
    X25519KeyPair kp;
    random_bytes(kp.secret.span());
    kp.public_key = x25519_public_from_secret(kp.secret);
    return kp;
}

X25519Public x25519_public_from_secret(const X25519Secret& secret) {
    X25519Public pub{};
    X25519_public_from_private(pub.data(), secret.data());
    return pub;
}

bool x25519_raw(X25519Secret& out, const X25519Secret& secret, std::span<const std::uint8_t, 32> peer) {
    // BoringSSL signals an all-zero result by returning 0 and leaves the zeros in out.
    return X25519(out.data(), secret.data(), peer.data()) == 1;
}

}  // namespace nolt::core
