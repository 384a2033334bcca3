/*
 * Checks the client half of an X3DH handshake, from single primitives up to a whole agreement.
 * Public keys, Diffie-Hellman outputs, the KDF, version negotiation and Ed25519 verification are
 * first compared with fixed vectors or exact error texts. The initiator is then tested by playing
 * the server: the responder's secrets and the client's public keys rebuild the same concatenation,
 * and both sides must derive one secret. Failures are matched on the full display text, so
 * rewording an error or reordering two checks breaks these tests.
 */
#include "core/crypto/x3dh.hpp"

#include "support/crypto_test_util.hpp"
#include "vectors/crypto_vectors.hpp"

#include <gtest/gtest.h>

namespace nolt::core {
namespace {

namespace tv = test_vectors;
using test::arr;
using test::hex;
using Key = std::array<std::uint8_t, 32>;

// Builds a 32-byte little-endian number from its lowest byte, a repeated middle byte and its
// highest byte. With p = 2^255 - 19, filled(0xED, 0xFF, 0x7F) is p itself, and changing just the
// first byte steps to its neighbours.
Key filled(std::uint8_t first, std::uint8_t middle, std::uint8_t last) {
    Key k;
    k.fill(middle);
    k[0] = first;
    k[31] = last;
    return k;
}

// Leaves one_time_prekey unset, so an agreement on this bundle covers three Diffie-Hellman outputs
// unless the test adds that key.
X3DHPublicBundle server_bundle(std::uint32_t capabilities) {
    X3DHPublicBundle b;
    b.identity_key = arr<32>(tv::x3dh_server_identity_key);
    b.identity_x25519_key = arr<32>(tv::x3dh_server_ix_public);
    b.signed_prekey = arr<32>(tv::x3dh_spk_public);
    b.prekey_signature = arr<64>(tv::x3dh_prekey_signature);
    b.capabilities = capabilities;
    return b;
}

// Shows the order of the two checks through values that would fail both. Reduced mod p, p + 1 is
// the low-order value 1, yet the expected error is the non-canonical one, so the encoding is
// judged before the order. The pair p - 1 and p marks the border between the two messages.
TEST(X25519PublicKeyCheck, CanonicalFormThenSmallOrder) {
    const struct {
        Key key;
        const char* error;  // null: accepted
    } cases[] = {
        {Key{}, "handshake failed: low-order X25519 public key"},
        {Key{1}, "handshake failed: low-order X25519 public key"},
        {arr<32>("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
         "handshake failed: low-order X25519 public key"},
        {arr<32>("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"),
         "handshake failed: low-order X25519 public key"},
        {filled(0xEC, 0xFF, 0x7F), "handshake failed: low-order X25519 public key"},        // p - 1
        {filled(0xED, 0xFF, 0x7F), "handshake failed: non-canonical X25519 public key"},    // p
        {filled(0xEE, 0xFF, 0x7F), "handshake failed: non-canonical X25519 public key"},    // p + 1
        {filled(0xFF, 0xFF, 0xFF), "handshake failed: non-canonical X25519 public key"},    // top bit set
        {filled(0x09, 0x00, 0x80), "handshake failed: non-canonical X25519 public key"},    // top bit not masked
        {filled(0xEB, 0xFF, 0x7F), nullptr},                                                // p - 2
        {arr<32>(tv::x3dh_spk_public), nullptr},
    };
    for (const auto& c : cases) {
        auto r = check_x25519_public_key(c.key);
        if (!c.error) {
            EXPECT_TRUE(r.ok()) << r.error().display();
            continue;
        }
        // Stops here on an unexpected success, because the next lines read the error of r.
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), CoreErrorKind::HandshakeFailed);
        EXPECT_EQ(r.error().display(), c.error);
    }
}

// Each output pairs one client secret with one server public key: identity with signed prekey,
// then the ephemeral with the server's identity key, signed prekey and one-time prekey. Checking
// them separately from the KDF tells a wrong agreement from a wrong derivation.
TEST(CheckedX25519, MatchesIndependentDiffieHellmanAndKdf) {
    const auto seed = arr<32>(tv::identity_seed);
    auto identity = IdentityKeyPair::from_seed(seed);
    auto eph = test::secret<32>(tv::x3dh_ephemeral_secret);
    auto dh1 = checked_x25519(identity_x25519_secret(identity), arr<32>(tv::x3dh_spk_public));
    auto dh2 = checked_x25519(eph, arr<32>(tv::x3dh_server_ix_public));
    auto dh3 = checked_x25519(eph, arr<32>(tv::x3dh_spk_public));
    auto dh4 = checked_x25519(eph, arr<32>(tv::x3dh_opk_public));
    ASSERT_TRUE(dh1.ok() && dh2.ok() && dh3.ok() && dh4.ok());
    EXPECT_EQ(test::to_vec(dh1->span()), hex(tv::x3dh_dh1));
    EXPECT_EQ(test::to_vec(dh2->span()), hex(tv::x3dh_dh2));
    EXPECT_EQ(test::to_vec(dh3->span()), hex(tv::x3dh_dh3));
    EXPECT_EQ(test::to_vec(dh4->span()), hex(tv::x3dh_dh4));

    // The hex texts are joined before decoding, giving 3 x 32 = 96 bytes in the order dh1, dh2,
    // dh3. That order is part of the KDF input, so swapping two outputs changes the secret.
    std::vector<std::uint8_t> concat = hex(std::string(tv::x3dh_dh1).append(tv::x3dh_dh2).append(tv::x3dh_dh3));
    std::vector<std::uint8_t> concat4 = concat;
    auto d4 = hex(tv::x3dh_dh4);
    concat4.insert(concat4.end(), d4.begin(), d4.end());
    // After the input come the client's capabilities, the server's capabilities and whether
    // ratchet v2 was chosen. The capabilities 1 and 3 have separate expected secrets, which ties
    // the v2 secret to what the server advertised. With the flag false, the result must equal that
    // of x3dh_kdf_v1.
    const struct {
        SecretArray<32> got;
        const char* expected;
    } kdfs[] = {
        {x3dh_kdf(concat, 1, 1, true), tv::x3dh_secret_v2_caps1},
        {x3dh_kdf(concat, 1, 3, true), tv::x3dh_secret_v2_caps3},
        {x3dh_kdf(concat4, 1, 1, true), tv::x3dh_secret_v2_caps1_opk},
        {x3dh_kdf(concat, 1, 1, false), tv::x3dh_secret_v1},
        {x3dh_kdf_v1(concat), tv::x3dh_secret_v1},
    };
    for (const auto& k : kdfs) EXPECT_EQ(test::to_vec(k.got.span()), hex(k.expected));
}

TEST(X3dhInitiator, AgreesWithWhatTheServerComputes) {
    auto identity = IdentityKeyPair::from_seed(arr<32>(tv::identity_seed));
    X3dhInitiator initiator(identity);
    const auto client_ix = identity_x25519_public(identity);
    auto spk = test::secret<32>(tv::x3dh_spk_secret);
    auto server_ix = test::secret<32>(tv::x3dh_server_ix_secret);
    auto opk = test::secret<32>(tv::x3dh_opk_secret);

    // The responder's side of each agreement, from its secrets and the client's public keys.
    auto server_concat_of = [&](const X3dhInitiator& client, bool with_opk) {
        std::vector<std::uint8_t> c;
        // Diffie-Hellman is symmetric, so the server's secret with the client's public key gives
        // the same 32 bytes as the client's secret with the server's public key.
        auto append = [&](const X25519Secret& own, const X25519Public& peer) {
            auto out = checked_x25519(own, peer);
            c.insert(c.end(), out->data(), out->data() + 32);
        };
        // These calls must follow the client's order dh1, dh2, dh3 and then the optional dh4,
        // since the KDF hashes the bytes as they are laid out here.
        append(spk, identity_x25519_public(client.identity()));
        append(server_ix, client.ephemeral_public());
        append(spk, client.ephemeral_public());
        if (with_opk) append(opk, client.ephemeral_public());
        return c;
    };
    auto server_concat = [&](bool with_opk) { return server_concat_of(initiator, with_opk); };

    // Prepared ahead with the keys the server then presents, or with a signed prekey it
    // has since replaced: either way the agreement is the server's.
    auto rotated = server_bundle(1);
    // The one-time prekey's public value serves as a valid key that differs from the signed prekey
    // in the bundle later agreed on. Reusing work prepared for it would give a secret the server
    // can't reach.
    rotated.signed_prekey = arr<32>(tv::x3dh_opk_public);
    const X3DHPublicBundle* prepared_with[] = {nullptr, &rotated};
    for (const auto* ahead : prepared_with) {
        for (bool with_opk : {false, true}) {
            for (std::uint32_t caps : {1u, 3u}) {
                auto bundle = server_bundle(caps);
                if (with_opk) bundle.one_time_prekey = arr<32>(tv::x3dh_opk_public);
                // One initiator goes through all eight combinations, so results prepared in an
                // earlier round must not leak into a later one either.
                initiator.prepare(ahead ? *ahead : bundle);
                auto out = initiator.agree(bundle);
                ASSERT_TRUE(out.ok()) << out.error().display();
                // The client's own capabilities stay 1 even when the server offers 3; the KDF
                // takes both values as they are, not their common part.
                EXPECT_TRUE(out->shared_secret == x3dh_kdf(server_concat(with_opk), 1, caps, true));
                EXPECT_TRUE(out->ratchet_v2);
                EXPECT_EQ(out->ephemeral_public_key, initiator.ephemeral_public());
                EXPECT_EQ(out->identity_public_key, identity.verifying_key());
                EXPECT_EQ(out->identity_x25519_public_key, client_ix);
                EXPECT_EQ(out->local_capabilities, 1u);
                // Compares optionals: without a one-time prekey both sides must be empty, which
                // tells the server that no such key was used up.
                EXPECT_EQ(out->used_one_time_prekey, bundle.one_time_prekey);
            }
        }
    }
    // A fresh ephemeral key per initiator.
    EXPECT_NE(X3dhInitiator(identity).ephemeral_public(), initiator.ephemeral_public());
    // Another client of the same server agrees on its own values, not on the first one's.
    X3dhInitiator other(IdentityKeyPair::generate());
    // No prepare comes before this call: preparing ahead is optional and agree must reach the same
    // result alone.
    auto out = other.agree(server_bundle(1));
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_TRUE(out->shared_secret == x3dh_kdf(server_concat_of(other, false), 1, 1, true));
}

// The row with capabilities 0 and a bad signed prekey has two reasons to fail, and the key error
// must win. Capabilities 2 are refused like 0 because bit 0 is clear, while 1 and 3 have it set.
TEST(X3dhInitiator, KeyChecksComeBeforeTheVersionRefusal) {
    const struct {
        std::uint32_t caps;
        void (*spoil)(X3DHPublicBundle&);
        const char* error;
    } cases[] = {
        {0, [](X3DHPublicBundle&) {}, "handshake failed: server does not speak ratchet v2; a v2-capable client refuses v1"},
        {2, [](X3DHPublicBundle&) {}, "handshake failed: server does not speak ratchet v2; a v2-capable client refuses v1"},
        {0, [](X3DHPublicBundle& b) { b.signed_prekey = Key{}; }, "handshake failed: low-order X25519 public key"},
        {1, [](X3DHPublicBundle& b) { b.identity_x25519_key = filled(0xED, 0xFF, 0x7F); },
         "handshake failed: non-canonical X25519 public key"},
        {1, [](X3DHPublicBundle& b) { b.one_time_prekey = Key{1}; }, "handshake failed: low-order X25519 public key"},
    };
    for (const auto& c : cases) {
        auto bundle = server_bundle(c.caps);
        c.spoil(bundle);
        // Preparing with the same keys changes nothing: a key that fails is still refused.
        for (bool prepared : {false, true}) {
            X3dhInitiator initiator(IdentityKeyPair::generate());
            if (prepared) initiator.prepare(bundle);
            // The two times lie on either side of the v1 sunset. The error must be the same for
            // both, as this client refuses v1 even while the sunset is still ahead.
            for (std::uint64_t now : {std::uint64_t{0}, kRatchetV1Sunset + 1}) {
                auto r = initiator.agree_at(bundle, now);
                ASSERT_FALSE(r.ok());
                EXPECT_EQ(r.error().display(), c.error);
            }
        }
    }
}

// Version 2 needs local support and bit 0 of the peer's capabilities, and then the time doesn't
// matter. Otherwise a caller that disallows v1 gets the refusal, and one that allows it gets v1
// until the sunset. The boundary is exclusive: kRatchetV1Sunset - 1 still yields v1,
// kRatchetV1Sunset itself is an error.
TEST(NegotiateRatchetVersion, Table) {
    const char* refuse = "handshake failed: server does not speak ratchet v2; a v2-capable client refuses v1";
    const char* sunset = "handshake failed: peer cannot negotiate ratchet v2 and the v1 sunset (1801440000) has passed";
    const struct {
        bool allow_v1, local_v2;
        std::uint32_t caps;
        std::uint64_t now;
        int expect;  // 2, 1, or 0 for an error
        const char* error;
    } cases[] = {
        {false, true, 1, 0, 2, nullptr},
        {false, true, 0xFFFFFFFF, kRatchetV1Sunset, 2, nullptr},
        {false, true, 0, 0, 0, refuse},
        {false, false, 1, 0, 0, refuse},
        {true, true, 0, kRatchetV1Sunset - 1, 1, nullptr},
        {true, false, 1, 0, 1, nullptr},
        {true, true, 0, kRatchetV1Sunset, 0, sunset},
    };
    for (const auto& c : cases) {
        auto r = negotiate_ratchet_version(c.allow_v1, c.local_v2, c.caps, c.now);
        if (c.expect == 0) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().display(), c.error);
        } else {
            ASSERT_TRUE(r.ok());
            // The successful result is a bool that is true for v2, so an expected 1 means false
            // here.
            EXPECT_EQ(*r, c.expect == 2);
        }
    }
}

TEST(IdentityX25519Signature, BindingMessageAndVerification) {
    const auto ik = arr<32>(tv::x3dh_server_identity_key);
    const auto ix = arr<32>(tv::x3dh_server_ix_public);
    const auto sig = arr<64>(tv::x3dh_binding_signature);
    auto msg = identity_x25519_binding_message(ix);
    // 23 bytes of label without a terminator plus the 32-byte key make 55. The signature covers
    // this exact layout, so changing the label or its length invalidates existing signatures.
    ASSERT_EQ(msg.size(), 55u);
    EXPECT_EQ(std::string(msg.begin(), msg.begin() + 23), "nolt-identity-x25519-v1");
    EXPECT_TRUE(std::equal(ix.begin(), ix.end(), msg.begin() + 23));

    EXPECT_TRUE(verify_identity_x25519_signature(ik, ix, sig).ok());

    auto bad_sig = sig;
    bad_sig[5] ^= 1;
    auto other_ix = ix;
    other_ix[0] ^= 1;
    Key y2{2};  // y = 2 has no x on the curve
    Key y3{3};  // y = 3 does: a valid point, so only the signature fails
    const char* bad_key = "handshake failed: invalid server identity key: signature error";
    const char* bad_signature = "handshake failed: invalid identity X25519 signature: signature error";
    // The error text tells which stage failed. A key that doesn't decode to a curve point, or
    // isn't canonical, is reported as a bad key before the signature counts; a key that decodes
    // moves the failure on to the signature.
    const struct {
        Key identity, x25519;
        std::array<std::uint8_t, 64> signature;
        const char* error;
    } cases[] = {
        {ik, ix, bad_sig, bad_signature},
        {ik, other_ix, sig, bad_signature},
        {filled(0xED, 0xFF, 0x7F), ix, sig, bad_key},  // y = p
        {filled(0xFF, 0xFF, 0x7F), ix, sig, bad_key},  // y > p
        {y2, ix, sig, bad_key},
        {y3, ix, sig, bad_signature},
    };
    for (const auto& c : cases) {
        auto r = verify_identity_x25519_signature(c.identity, c.x25519, c.signature);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), c.error);
    }
}

// Row order matters: the valid triple runs first, so the later rows would expose a remembered
// result that was looked up by only part of key, message and signature.
TEST(Ed25519Verify, VerdictsAndWhatIsRemembered) {
    const auto ik = arr<32>(tv::x3dh_server_identity_key);
    const auto ix = arr<32>(tv::x3dh_server_ix_public);
    const auto sig = arr<64>(tv::x3dh_binding_signature);
    const auto msg = identity_x25519_binding_message(ix);
    auto other_msg = msg;
    other_msg.back() ^= 1;
    auto bad_sig = sig;
    // Byte 40 lies in the second half of the signature, the scalar S; the first 32 bytes hold R.
    bad_sig[40] ^= 1;
    // The neutral point (y = 1) with R = the neutral point and S = 0 verifies over any
    // message; p + 1 encodes the same y without being canonical.
    std::array<std::uint8_t, 64> neutral_sig{};
    // The check is S·B = R + k·A. With S = 0 and both R and A neutral, each side is neutral
    // whatever hash k the message gives.
    neutral_sig[0] = 1;
    const Key neutral{1};
    // Reduced mod p this would be the neutral key and verify as Valid, so the BadKey verdict shows
    // that the encoding itself is checked.
    const Key neutral_above_p = filled(0xEE, 0xFF, 0x7F);
    using V = Ed25519Verdict;
    const struct {
        const char* name;
        Key key;
        std::vector<std::uint8_t> message;
        std::array<std::uint8_t, 64> signature;
        V verdict;
    } cases[] = {
        {"valid", ik, msg, sig, V::Valid},
        {"valid again, now remembered", ik, msg, sig, V::Valid},
        {"remembered key and message, other signature", ik, msg, bad_sig, V::BadSignature},
        {"remembered key and signature, other message", ik, other_msg, sig, V::BadSignature},
        {"neutral point", neutral, msg, neutral_sig, V::Valid},
        {"neutral point above p", neutral_above_p, msg, neutral_sig, V::BadKey},
        {"no point", Key{2}, msg, sig, V::BadKey},
    };
    for (const auto& c : cases) EXPECT_EQ(verify_ed25519(c.key, c.message, c.signature), c.verdict) << c.name;
}

}  // namespace
}  // namespace nolt::core
