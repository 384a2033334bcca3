/*
 * Derives the shared secret of a connection from the client's identity, one ephemeral key pair and
 * a server's prekey bundle. agree_at gathers three or four X25519 outputs, settles the ratchet
 * version and feeds both into HKDF; prepare can do the three fixed agreements beforehand, and
 * agree_at takes them over when the bundle carries the same two keys. Peer keys pass a canonical
 * and low-order check before their output is used. Ed25519 verification of signed messages stands
 * beside this path. Two memos, each behind its own shared mutex, let all initiators in the process
 * reuse verified signatures and static agreements.
 */
#include "common/boringssl.hpp"

#include "core/crypto/x3dh.hpp"

#include "core/crypto/primitives.hpp"

#include <openssl/bn.h>
#include <openssl/curve25519.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string_view>

namespace nolt::core {

namespace {

// The two labels keep the derivations apart: the same agreement bytes give unrelated secrets under
// v1 and v2. A label is part of the HKDF input, so both ends must use identical bytes.
constexpr std::string_view kX3dhInfoV2 = "N-OLT-v2 X3DH";
constexpr std::string_view kX3dhInfoV1 = "N-OLT-v1 X3DH";
constexpr std::string_view kBindingPrefix = "nolt-identity-x25519-v1";
constexpr std::string_view kSignatureError = "signature error";

using Key32 = std::array<std::uint8_t, 32>;

// Index 0 is the least significant byte and index 31 the most significant, so fill_ff(0xED, 0x7F)
// is 2^255 - 19.
constexpr Key32 fill_ff(std::uint8_t first, std::uint8_t last) {
    Key32 k{};
    for (auto& b : k) b = 0xFF;
    k[0] = first;
    k[31] = last;
    return k;
}
// Expects at least 64 lowercase hex digits. Each pair makes one byte, high digit first: "e0" gives
// 14 << 4 | 0 = 0xE0. An uppercase digit would be mapped to a wrong value, not rejected.
constexpr Key32 hex32(const char* h) {
    Key32 k{};
    auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(v(h[2 * i]) << 4 | v(h[2 * i + 1]));
    return k;
}

constexpr Key32 kFieldPrime = fill_ff(0xED, 0x7F);

// The published small-order encodings of Curve25519 points.
constexpr std::array<Key32, 7> kSmallOrder = {
    Key32{},
    Key32{1},
    hex32("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
    hex32("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"),
    fill_ff(0xEC, 0x7F),
    fill_ff(0xED, 0x7F),
    fill_ff(0xEE, 0x7F),
};

CoreError handshake(std::string text) { return CoreError::handshake_failed(std::move(text)); }

// A clock set before 1970 yields 0; a plain cast of the negative count would turn it into a huge
// time.
std::uint64_t wall_clock_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// y (the low 255 bits) below p: the one part of decoding a point that the signature
// check itself does not insist on.
bool ed25519_y_canonical(std::span<const std::uint8_t, 32> encoded) {
    // Compares from the most significant byte down; the first byte that differs decides. The sign
    // bit is masked off, so a key ending in 0xFF compares as 0x7F there. With bytes 1 to 30 all
    // 0xFF, byte 0 settles it: 0xEC passes, 0xEE does not.
    for (int i = 31; i >= 0; --i) {
        const std::uint8_t b = i == 31 ? encoded[i] & 0x7F : encoded[i];
        if (b != kFieldPrime[i]) return b < kFieldPrime[i];
    }
    return false;  // y == p
}

// Signature checks that succeeded, by their exact bytes; a few servers' worth, the oldest
// replaced first. Messages longer than a slot holds are never remembered.
class VerifiedSignatures {
public:
    bool contains(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message,
                  std::span<const std::uint8_t, 64> signature) const {
        // Lookups share the lock and can run side by side; add takes it exclusively, so no reader
        // sees a half-written slot.
        std::shared_lock lock(mu_);
        for (const auto& s : slots_)
            if (s.matches(key, message, signature)) return true;
        return false;
    }
    void add(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message,
             std::span<const std::uint8_t, 64> signature) {
        // The identity binding message is 23 + 32 = 55 bytes and fits the 64 of a slot.
        if (message.size() > Slot{}.message.size()) return;
        std::unique_lock lock(mu_);
        // Slots are filled in a ring: the 17th add overwrites slot 0. Two threads that both missed
        // the same entry may each add it; the duplicate costs a slot but does not change what
        // contains answers.
        Slot& s = slots_[next_++ % slots_.size()];
        std::copy(key.begin(), key.end(), s.key.begin());
        std::copy(signature.begin(), signature.end(), s.signature.begin());
        std::copy(message.begin(), message.end(), s.message.begin());
        // Bytes of an earlier, longer message may remain behind this length; matches compares just
        // the first message_size bytes.
        s.message_size = message.size();
        s.used = true;
    }

private:
    struct Slot {
        Key32 key{};
        std::array<std::uint8_t, 64> signature{};
        std::array<std::uint8_t, 64> message{};
        std::size_t message_size = 0;
        bool used = false;
        bool matches(std::span<const std::uint8_t, 32> k, std::span<const std::uint8_t> m,
                     std::span<const std::uint8_t, 64> sig) const {
            // Without the used flag a blank slot would match an all-zero key and signature with an
            // empty message, and verify_ed25519 would report that as Valid without checking it.
            return used && m.size() == message_size && std::memcmp(k.data(), key.data(), 32) == 0 &&
                   std::memcmp(sig.data(), signature.data(), 64) == 0 &&
                   std::equal(m.begin(), m.end(), message.begin());
        }
    };
    mutable std::shared_mutex mu_;
    std::array<Slot, 16> slots_{};
    std::size_t next_ = 0;
};

// One memo for the whole process, built on first use; the language makes that initialization
// thread-safe.
VerifiedSignatures& verified_signatures() {
    static VerifiedSignatures memo;
    return memo;
}

// The client identity's agreement with a server's signed prekey: both keys are static,
// so the pair gives the same value on every connection until the server replaces its
// prekey. Kept for a few pairs, the oldest replaced first; only successes are kept, and
// the values never leave this process's memory (they wipe themselves when replaced).
class StaticAgreements {
public:
    // Returns a copy of the value, because another thread may overwrite the slot as soon as the
    // lock is released.
    std::optional<X25519Secret> find(const X25519Public& own, std::span<const std::uint8_t, 32> peer) const {
        std::shared_lock lock(mu_);
        for (const auto& s : slots_)
            if (s.used && s.own == own && std::equal(peer.begin(), peer.end(), s.peer.begin())) return s.value;
        return std::nullopt;
    }
    void add(const X25519Public& own, std::span<const std::uint8_t, 32> peer, const X25519Secret& value) {
        std::unique_lock lock(mu_);
        Slot& s = slots_[next_++ % slots_.size()];
        s.own = own;
        std::copy(peer.begin(), peer.end(), s.peer.begin());
        s.value = value;
        s.used = true;
    }

private:
    struct Slot {
        X25519Public own{};
        Key32 peer{};
        X25519Secret value;
        bool used = false;
    };
    mutable std::shared_mutex mu_;
    std::array<Slot, 16> slots_{};
    std::size_t next_ = 0;
};

// DH1 of the agreement, for a signed prekey that passed its checks.
CoreResult<X25519Secret> identity_agreement(const IdentityKeyPair& identity,
                                            std::span<const std::uint8_t, 32> signed_prekey) {
    // Shared by every identity in the process; own is part of the lookup, so two identities with
    // the same server prekey do not receive each other's value.
    static StaticAgreements memo;
    const X25519Public& own = identity_x25519_public(identity);
    if (auto known = memo.find(own, signed_prekey)) return std::move(*known);
    // x25519_contributory refuses nothing but an all-zero output, so callers must have run
    // check_x25519_public_key on the prekey first. A failed agreement is not stored and is
    // computed again next time.
    auto dh1 = x25519_contributory(identity_x25519_secret(identity), signed_prekey);
    if (dh1) memo.add(own, signed_prekey, *dh1);
    return dh1;
}

}  // namespace

// The ephemeral pair is made once per initiator. prepare and agree_at both use it, which is why
// prepared outputs still fit the ephemeral public key that agree_at reports.
X3dhInitiator::X3dhInitiator(const IdentityKeyPair& identity)
    : identity_(identity), ephemeral_(X25519KeyPair::generate()) {}

CoreResult<X3dhOutput> X3dhInitiator::agree(const X3DHPublicBundle& bundle) const {
    return agree_at(bundle, wall_clock_seconds());
}

CoreResult<X3dhOutput> X3dhInitiator::agree_at(const X3DHPublicBundle& bundle, std::uint64_t now) const {
    const X25519Public& identity_public = identity_x25519_public(identity_);

    // Each agreement fills 32 bytes: 3 * 32 = 96, or 4 * 32 = 128 with a one-time prekey. The
    // order DH1, DH2, DH3, DH4 is part of the derivation; the server has to join them the same way
    // to reach the same secret.
    SecretBytes dh_concat(bundle.one_time_prekey ? 128 : 96);
    // Both keys must match byte for byte. prepare has already checked them, so this branch skips
    // the checks; if either differs, all three agreements are computed afresh from the bundle.
    if (prepared_ && prepared_->signed_prekey == bundle.signed_prekey &&
        prepared_->identity_x25519_key == bundle.identity_x25519_key) {
        std::copy_n(prepared_->dh1.data(), 32, dh_concat.data());
        std::copy_n(prepared_->dh2.data(), 32, dh_concat.data() + 32);
        std::copy_n(prepared_->dh3.data(), 32, dh_concat.data() + 64);
    } else {
        // Each of the server's keys is checked once, however many agreements use it.
        if (auto c = check_x25519_public_key(bundle.signed_prekey); !c) return fail(std::move(c).error());
        // The signed prekey goes into DH1 and DH3 and was checked just above, so both use the
        // variant without the key check. The identity key appears once, in DH2, and is checked
        // there.
        auto dh1 = identity_agreement(identity_, bundle.signed_prekey);
        if (!dh1) return fail(std::move(dh1).error());
        auto dh2 = checked_x25519(ephemeral_.secret, bundle.identity_x25519_key);
        if (!dh2) return fail(std::move(dh2).error());
        auto dh3 = x25519_contributory(ephemeral_.secret, bundle.signed_prekey);
        if (!dh3) return fail(std::move(dh3).error());
        std::copy_n(dh1->data(), 32, dh_concat.data());
        std::copy_n(dh2->data(), 32, dh_concat.data() + 32);
        std::copy_n(dh3->data(), 32, dh_concat.data() + 64);
    }
    // prepare does not cover the one-time prekey, so its agreement is done here on either path. A
    // bad one fails the whole call; there is no falling back to three agreements.
    if (bundle.one_time_prekey) {
        auto dh4 = checked_x25519(ephemeral_.secret, *bundle.one_time_prekey);
        if (!dh4) return fail(std::move(dh4).error());
        std::copy_n(dh4->data(), 32, dh_concat.data() + 96);
    }

    // With v1 disallowed the outcome is either true or an error, so the time passed in does not
    // affect it here. This runs after the agreements, so a bad key is reported ahead of a version
    // mismatch.
    auto v2 = negotiate_ratchet_version(false, true, bundle.capabilities, now);
    if (!v2) return fail(std::move(v2).error());

    X3dhOutput out;
    out.shared_secret = x3dh_kdf(dh_concat.span(), kLocalCapabilities, bundle.capabilities, *v2);
    out.ratchet_v2 = *v2;
    out.ephemeral_public_key = ephemeral_.public_key;
    out.identity_public_key = identity_.verifying_key();
    out.identity_x25519_public_key = identity_public;
    out.local_capabilities = kLocalCapabilities;
    out.used_one_time_prekey = bundle.one_time_prekey;
    return out;
}

// Failures are silent: the old result is dropped first, and any early return leaves prepared_
// empty, so agree_at does the full computation and reports the error itself.
void X3dhInitiator::prepare(const X3DHPublicBundle& expected) {
    prepared_.reset();
    if (!check_x25519_public_key(expected.signed_prekey) || !check_x25519_public_key(expected.identity_x25519_key))
        return;
    auto dh1 = identity_agreement(identity_, expected.signed_prekey);
    auto dh2 = x25519_contributory(ephemeral_.secret, expected.identity_x25519_key);
    auto dh3 = x25519_contributory(ephemeral_.secret, expected.signed_prekey);
    if (!dh1 || !dh2 || !dh3) return;
    prepared_.emplace(Prepared{expected.signed_prekey, expected.identity_x25519_key, std::move(*dh1), std::move(*dh2),
                               std::move(*dh3)});
}

// A successful result may hold false, meaning v1, so callers must test for failure and then read
// the value. Bit 0 of the peer's word announces v2: 3 gives true, 2 goes on to the v1 rules. There
// the sunset second itself is already too late: sunset - 1 returns false, sunset fails.
CoreResult<bool> negotiate_ratchet_version(bool allow_v1, bool local_supports_v2, std::uint32_t peer_capabilities,
                                           std::uint64_t now) {
    if (local_supports_v2 && (peer_capabilities & 1u) != 0) return true;
    if (!allow_v1) return fail(handshake("server does not speak ratchet v2; a v2-capable client refuses v1"));
    if (now < kRatchetV1Sunset) return false;
    return fail(handshake(
        fmt::format("peer cannot negotiate ratchet v2 and the v1 sunset ({}) has passed", kRatchetV1Sunset)));
}

// For v2 the capability words are appended to the agreements, so ends that saw different words
// derive different secrets. For v1 they are ignored.
SecretArray<32> x3dh_kdf(std::span<const std::uint8_t> dh_concat, std::uint32_t local_capabilities,
                         std::uint32_t peer_capabilities, bool ratchet_v2) {
    if (!ratchet_v2) return x3dh_kdf_v1(dh_concat);
    SecretBytes ikm(dh_concat.size() + 8);
    std::copy(dh_concat.begin(), dh_concat.end(), ikm.data());
    // Both words are written big-endian, local first. After 96 agreement bytes the local word
    // takes offsets 96 to 99 and the peer's 100 to 103; the value 1 becomes 00 00 00 01. The
    // server must put the client's word first too.
    for (int i = 0; i < 4; ++i) {
        ikm[dh_concat.size() + i] = static_cast<std::uint8_t>(local_capabilities >> (24 - 8 * i));
        ikm[dh_concat.size() + 4 + i] = static_cast<std::uint8_t>(peer_capabilities >> (24 - 8 * i));
    }
    SecretArray<32> out;
    hkdf_sha256_into(out.span(), {}, ikm.span(), label_bytes(kX3dhInfoV2));
    return out;
}

SecretArray<32> x3dh_kdf_v1(std::span<const std::uint8_t> dh_concat) {
    SecretArray<32> out;
    hkdf_sha256_into(out.span(), {}, dh_concat, label_bytes(kX3dhInfoV1));
    return out;
}

CoreResult<void> check_x25519_public_key(std::span<const std::uint8_t, 32> key) {
    // Canonical: below p as a little-endian number, the top bit counted, not masked.
    bool below_p = false;
    // The first differing byte from the top decides. A key with byte 31 at 0x80 exceeds 0x7F and
    // is refused, and a key equal to p runs through the loop with below_p still false.
    for (int i = 31; i >= 0; --i) {
        if (key[i] < kFieldPrime[i]) {
            below_p = true;
            break;
        }
        if (key[i] > kFieldPrime[i]) break;
    }
    if (!below_p) return fail(handshake("non-canonical X25519 public key"));
    // The entries for p and p + 1 were already refused as non-canonical; this loop catches 0, 1, p
    // - 1 and the two long encodings.
    for (const auto& small : kSmallOrder) {
        if (constant_time_eq(key, small)) return fail(handshake("low-order X25519 public key"));
    }
    return {};
}

// For peer keys that have not been checked yet; the check comes first, so a refused key never
// meets the secret.
CoreResult<X25519Secret> checked_x25519(const X25519Secret& secret, std::span<const std::uint8_t, 32> peer_public) {
    auto check = check_x25519_public_key(peer_public);
    if (!check) return fail(std::move(check).error());
    return x25519_contributory(secret, peer_public);
}

CoreResult<X25519Secret> x25519_contributory(const X25519Secret& secret, std::span<const std::uint8_t, 32> peer_public) {
    X25519Secret shared;
    // An all-zero output is refused below whatever X25519 returned.
    (void)x25519_raw(shared, secret, peer_public);
    static const Key32 zero{};
    if (constant_time_eq(shared.span(), zero)) return fail(handshake("non-contributory X25519 output"));
    return shared;
}

// The signed bytes are the 23-byte prefix followed by the raw key. The prefix ties a signature to
// this purpose, and signer and verifier must build it identically.
std::vector<std::uint8_t> identity_x25519_binding_message(std::span<const std::uint8_t, 32> x25519_key) {
    std::vector<std::uint8_t> msg;
    msg.reserve(kBindingPrefix.size() + 32);
    auto prefix = label_bytes(kBindingPrefix);
    msg.insert(msg.end(), prefix.begin(), prefix.end());
    msg.insert(msg.end(), x25519_key.begin(), x25519_key.end());
    return msg;
}

bool ed25519_point_decodes(std::span<const std::uint8_t, 32> encoded) {
    // y is the low 255 bits; x is recoverable when u / v = (y^2 - 1) / (d y^2 + 1) is a
    // square modulo p (zero included). The sign bit always has an x to pick.
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    // Works on a copy, since the top bit carries the sign of x and must be cleared before the
    // bytes are read as y.
    Key32 y_bytes{};
    std::copy(encoded.begin(), encoded.end(), y_bytes.begin());
    y_bytes[31] &= 0x7F;
    Bn p(BN_le2bn(kFieldPrime.data(), 32, nullptr));
    Bn y(BN_le2bn(y_bytes.data(), 32, nullptr));
    if (!ctx || !p || !y) return false;
    if (BN_cmp(y.get(), p.get()) >= 0) return false;

    Bn d(BN_new()), t(BN_new()), y2(BN_new()), u(BN_new()), v(BN_new()), w(BN_new()), e(BN_new());
    // d = -121665 / 121666
    BN_set_word(t.get(), 121666);
    if (!BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get())) return false;
    BN_set_word(t.get(), 121665);
    BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
    BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());

    BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
    BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), ctx.get());
    BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
    BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get());
    // Happens for y = 1 and y = p - 1. It has to return here: zero raised to (p-1)/2 is 0, not 1,
    // so the test below would reject a valid point.
    if (BN_is_zero(u.get())) return true;  // x = 0
    if (!BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get())) return false;  // v is never 0: d is not a square
    BN_mod_mul(w.get(), u.get(), t.get(), p.get(), ctx.get());
    // Euler's criterion: w^((p-1)/2) is 1 for a square.
    BN_copy(e.get(), p.get());
    // p is odd, so p - 1 is even and the shift halves it exactly.
    BN_sub_word(e.get(), 1);
    BN_rshift1(e.get(), e.get());
    BN_mod_exp(t.get(), w.get(), e.get(), p.get(), ctx.get());
    return BN_is_one(t.get()) != 0;
}

CoreResult<void> verify_identity_x25519_signature(std::span<const std::uint8_t, 32> identity_key,
                                                  std::span<const std::uint8_t, 32> x25519_identity_key,
                                                  std::span<const std::uint8_t, 64> signature) {
    auto msg = identity_x25519_binding_message(x25519_identity_key);
    // Valid is the sole way to succeed; the other verdicts differ just in whether the message
    // blames the key or the signature.
    switch (verify_ed25519(identity_key, msg, signature)) {
        case Ed25519Verdict::Valid: return {};
        case Ed25519Verdict::BadKey:
            return fail(handshake(fmt::format("invalid server identity key: {}", kSignatureError)));
        case Ed25519Verdict::BadSignature: break;
    }
    return fail(handshake(fmt::format("invalid identity X25519 signature: {}", kSignatureError)));
}

// Looks in the memo, then verifies, and stores successes alone, so a failing signature is checked
// in full on each call. A signature that verifies under a key whose y is not below p is still
// refused: ed25519_point_decodes rejects that y as well, and the verdict is BadKey.
Ed25519Verdict verify_ed25519(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message,
                              std::span<const std::uint8_t, 64> signature) {
    auto& memo = verified_signatures();
    if (memo.contains(key, message, signature)) return Ed25519Verdict::Valid;
    // The verification decodes the key itself; the slow full decode runs only to name
    // what failed.
    if (ED25519_verify(message.data(), message.size(), signature.data(), key.data()) == 1 &&
        ed25519_y_canonical(key)) {
        memo.add(key, message, signature);
        return Ed25519Verdict::Valid;
    }
    return ed25519_point_decodes(key) ? Ed25519Verdict::BadSignature : Ed25519Verdict::BadKey;
}

}  // namespace nolt::core
