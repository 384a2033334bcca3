#include "common/boringssl.hpp"

#include "support/server_keys.hpp"

#include <openssl/curve25519.h>
#include <openssl/mem.h>

#include "core/crypto/x3dh.hpp"

namespace nolt::testing {

ServerKeys::ServerKeys() {
    std::uint8_t pub[32], priv[64];
    ED25519_keypair_from_seed(pub, priv, identity.secret_bytes().data());
    ED25519_sign(prekey_signature.data(), signed_prekey.public_key.data(), 32, priv);
    identity_x25519 = core::identity_x25519_public(identity);
    auto msg = core::identity_x25519_binding_message(identity_x25519);
    ED25519_sign(identity_x25519_signature.data(), msg.data(), msg.size(), priv);
    OPENSSL_cleanse(priv, sizeof priv);
}

core::X3DHPublicBundle ServerKeys::bundle() const {
    core::X3DHPublicBundle b;
    b.identity_key = identity.verifying_key();
    b.identity_x25519_key = identity_x25519;
    b.identity_x25519_signature = identity_x25519_signature;
    b.signed_prekey = signed_prekey.public_key;
    b.prekey_signature = prekey_signature;
    b.capabilities = core::kCapabilityRatchetV2;
    return b;
}

core::ServerHello ServerKeys::hello() const {
    core::ServerHello sh;
    auto eph = core::X25519KeyPair::generate();
    sh.ephemeral_key.assign(eph.public_key.begin(), eph.public_key.end());
    sh.signed_prekey.assign(signed_prekey.public_key.begin(), signed_prekey.public_key.end());
    sh.prekey_signature.assign(prekey_signature.begin(), prekey_signature.end());
    sh.identity_key.assign(identity.verifying_key().begin(), identity.verifying_key().end());
    sh.identity_x25519_key = core::ByteString(identity_x25519.begin(), identity_x25519.end());
    sh.identity_x25519_signature = core::ByteString(identity_x25519_signature.begin(), identity_x25519_signature.end());
    sh.capabilities = core::kCapabilityRatchetV2;
    return sh;
}

}  // namespace nolt::testing
