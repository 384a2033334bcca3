#include "core/crypto/ratchet.hpp"

#include "core/crypto/cipher.hpp"
#include "support/crypto_test_util.hpp"
#include "vectors/crypto_vectors.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>

namespace nolt::core {
namespace {

namespace tv = test_vectors;
using test::arr;
using test::hex;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// The responding end as a server runs it: it receives with the first half of the
// initial key material and sends with the second, under a ratchet key that it may
// replace once (rotate), as the client's ratchet step expects.
class ServerEnd {
public:
    ServerEnd(std::span<const std::uint8_t, 32> sk, bool v2)
        : root_(sk), key_(X25519KeyPair::generate()), v2_(v2) {
        auto [client_send, client_recv] = ratchet_kdf::init(sk);
        recv_chain_ = client_send;
        send_chain_ = client_recv;
    }

    RatchetMessage send(std::string_view plaintext, bool with_key = true, std::uint8_t type = kPayloadData) {
        auto [mk, next] = ratchet_kdf::chain_step(send_chain_);
        send_chain_ = next;
        RatchetMessage m;
        if (with_key) m.header.dh_public = key_.public_key;
        m.header.message_number = send_n_++;
        m.header.previous_chain_length = prev_n_;
        m.header.payload_type = type;
        m.nonce = random_nonce();
        m.ciphertext = *ChaChaCipher(mk.span()).seal(m.nonce, ratchet_aad(v2_, m.header), bytes(plaintext));
        return m;
    }

    // In-order or ahead; an older message is opened with the key kept when it was passed.
    std::optional<std::string> receive(const RatchetMessage& m) {
        const auto& h = m.header;
        if (h.dh_public && h.dh_public != client_key_) {
            if (client_key_) {  // the client stepped: its new sending chain
                X25519Secret dh;
                x25519_raw(dh, key_.secret, *h.dh_public);
                std::tie(root_, recv_chain_) = ratchet_kdf::root_step(root_, dh.span());
                recv_n_ = 0;
            }
            client_key_ = h.dh_public;
        }
        while (recv_n_ <= h.message_number) {
            auto [mk, next] = ratchet_kdf::chain_step(recv_chain_);
            ahead_.insert_or_assign(recv_n_++, mk);
            recv_chain_ = next;
        }
        auto it = ahead_.find(h.message_number);
        if (it == ahead_.end()) return std::nullopt;
        auto plain = ChaChaCipher(it->second.span()).open(m.nonce, ratchet_aad(v2_, h), m.ciphertext);
        if (!plain) return std::nullopt;
        ahead_.erase(it);
        return text(*plain);
    }

    // A new ratchet key; the next message sent makes the client step. Needs the
    // client's key, known from a message received.
    void rotate() {
        ASSERT_TRUE(client_key_.has_value());
        X25519Secret dh;
        x25519_raw(dh, key_.secret, *client_key_);
        std::tie(root_, send_chain_) = ratchet_kdf::root_step(root_, dh.span());
        prev_n_ = send_n_;
        send_n_ = 0;
        key_ = X25519KeyPair::generate();
    }

    const X25519Public& key() const { return key_.public_key; }

private:
    ChainKey root_, send_chain_, recv_chain_;
    X25519KeyPair key_;
    bool v2_;
    std::optional<X25519Public> client_key_;
    std::uint32_t send_n_ = 0, prev_n_ = 0, recv_n_ = 0;
    std::map<std::uint32_t, MessageKey> ahead_;
};

// What a failed call must leave untouched.
struct Snapshot {
    std::uint32_t send, recv, prev;
    X25519Public self;
    std::optional<X25519Public> remote, prev_remote;
    std::vector<SkippedKeyStore::Id> skipped;
    explicit Snapshot(const RatchetState& s)
        : send(s.send_count()), recv(s.recv_count()), prev(s.prev_send_count()), self(s.dh_public()),
          remote(s.dh_remote()), prev_remote(s.prev_dh_remote()), skipped(s.skipped_keys().ids()) {}
    bool operator==(const Snapshot&) const = default;
};

class Ratchet : public ::testing::Test {
protected:
    std::array<std::uint8_t, 32> sk = arr<32>(tv::ratchet_sk);
    RatchetState client{sk, true};
    ServerEnd server{sk, true};

    void expect_failure(const RatchetMessage& m, const std::string& display) {
        Snapshot before(client);
        const RatchetState whole_before = client;
        auto r = client.decrypt(m);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), CoreErrorKind::DecryptionFailed);
        EXPECT_EQ(r.error().display(), display);
        EXPECT_TRUE(Snapshot(client) == before) << display;
        EXPECT_TRUE(client.same_state(whole_before)) << display;  // the keys too
    }
    void expect_plain(const RatchetMessage& m, std::string_view plain) {
        auto r = client.decrypt(m);
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(text(*r), plain);
    }
    static std::string too_old(std::uint32_t n, std::uint32_t current) {
        return fmt::format("decryption failed: Message too old: target={}, current={}", n, current);
    }
};

TEST(RatchetKdf, MatchesIndependentVectors) {
    auto [send, recv] = ratchet_kdf::init(arr<32>(tv::ratchet_sk));
    EXPECT_EQ(test::to_vec(send.span()), hex(tv::ratchet_init_send_chain));
    EXPECT_EQ(test::to_vec(recv.span()), hex(tv::ratchet_init_recv_chain));
    const char* send_mks[] = {tv::ratchet_send_mk0, tv::ratchet_send_mk1, tv::ratchet_send_mk2};
    const char* recv_mks[] = {tv::ratchet_recv_mk0, tv::ratchet_recv_mk1, tv::ratchet_recv_mk2};
    for (int i = 0; i < 3; ++i) {
        auto [smk, snext] = ratchet_kdf::chain_step(send);
        auto [rmk, rnext] = ratchet_kdf::chain_step(recv);
        EXPECT_EQ(test::to_vec(smk.span()), hex(send_mks[i]));
        EXPECT_EQ(test::to_vec(rmk.span()), hex(recv_mks[i]));
        send = snext;
        recv = rnext;
    }
    EXPECT_EQ(test::to_vec(send.span()), hex(tv::ratchet_send_ck3));
    EXPECT_EQ(test::to_vec(recv.span()), hex(tv::ratchet_recv_ck3));
    auto [root, chain] = ratchet_kdf::root_step(test::secret<32>(tv::ratchet_rk_root), arr<32>(tv::ratchet_rk_dh));
    EXPECT_EQ(test::to_vec(root.span()), hex(tv::ratchet_rk_new_root));
    EXPECT_EQ(test::to_vec(chain.span()), hex(tv::ratchet_rk_chain));
}

TEST_F(Ratchet, FirstMessagesUseTheIndependentlyDerivedKeys) {
    for (std::uint32_t n : {0u, 1u}) {
        auto m = client.encrypt(bytes("hello"), kPayloadControl);
        ASSERT_TRUE(m.ok());
        EXPECT_EQ(m->header.dh_public, client.dh_public());
        EXPECT_EQ(m->header.message_number, n);
        EXPECT_EQ(m->header.previous_chain_length, 0u);
        EXPECT_EQ(m->header.payload_type, kPayloadControl);
        auto mk = arr<32>(n == 0 ? tv::ratchet_send_mk0 : tv::ratchet_send_mk1);
        auto plain = ChaChaCipher(mk).open(m->nonce, ratchet_aad_v2(m->header), m->ciphertext);
        ASSERT_TRUE(plain.ok());
        EXPECT_EQ(text(*plain), "hello");
    }
    EXPECT_EQ(client.send_count(), 2u);
}

TEST_F(Ratchet, ConversationInOrderWithoutARatchetStep) {
    const auto own_key = client.dh_public();
    for (int i = 0; i < 5; ++i) {
        auto up = client.encrypt(bytes("up " + std::to_string(i)), kPayloadData);
        ASSERT_TRUE(up.ok());
        EXPECT_EQ(server.receive(*up), "up " + std::to_string(i));
        expect_plain(server.send("down " + std::to_string(i)), "down " + std::to_string(i));
        EXPECT_EQ(client.dh_remote(), server.key());  // set by the first message, never stepped
    }
    EXPECT_EQ(client.dh_public(), own_key);
    EXPECT_EQ(client.recv_count(), 5u);
    EXPECT_EQ(client.send_count(), 5u);
    EXPECT_FALSE(client.prev_dh_remote());
}

TEST_F(Ratchet, OutOfOrderUsesStoredKeysOnce) {
    std::vector<RatchetMessage> m;
    for (int i = 0; i < 5; ++i) m.push_back(server.send(fmt::format("m{}", i)));
    expect_plain(m[0], "m0");
    expect_plain(m[4], "m4");  // N = recv_count + 3
    EXPECT_EQ(client.recv_count(), 5u);
    EXPECT_EQ(client.skipped_keys().size(), 3u);
    for (std::uint32_t n : {1u, 2u, 3u}) {
        EXPECT_TRUE(client.skipped_keys().contains({server.key(), true, n}));
    }
    expect_plain(m[2], "m2");
    EXPECT_EQ(client.skipped_keys().size(), 2u);
    expect_failure(m[2], too_old(2, 5));  // its key left the store
    expect_failure(m[4], too_old(4, 5));
    expect_plain(m[1], "m1");
    expect_plain(m[3], "m3");
    EXPECT_EQ(client.skipped_keys().size(), 0u);
}

TEST_F(Ratchet, FailuresLeaveTheStateAsItWas) {
    auto m0 = server.send("m0");
    auto tampered = m0;
    tampered.ciphertext[3] ^= 0x40;
    expect_failure(tampered, "decryption failed: decryption failed: aead::Error");
    EXPECT_FALSE(client.dh_remote());  // not even the remote key was taken
    expect_plain(m0, "m0");

    auto m1 = server.send("m1");
    auto m2 = server.send("m2");
    auto m3 = server.send("m3");
    auto bad_skip = m3;
    bad_skip.ciphertext.back() ^= 1;
    expect_failure(bad_skip, "decryption failed: decryption failed: aead::Error");  // nothing stored
    auto short_ct = m3;
    short_ct.ciphertext.resize(15);
    expect_failure(short_ct, "decryption failed: decryption failed: ciphertext too short");
    expect_plain(m3, "m3");

    // With a stored key the AEAD's error comes back as it is, and the key stays stored.
    auto stored_short = m1;
    stored_short.ciphertext.resize(10);
    expect_failure(stored_short, "decryption failed: ciphertext too short");
    auto stored_bad = m2;
    stored_bad.ciphertext[0] ^= 1;
    expect_failure(stored_bad, "decryption failed: aead::Error");
    expect_plain(m1, "m1");
    expect_plain(m2, "m2");
}

TEST_F(Ratchet, SizeAndSkipLimits) {
    auto big = server.send("x");
    big.ciphertext.resize(kMaxRatchetCiphertext + 1);
    expect_failure(big, "decryption failed: Message too large: 1048577 bytes (max 1048576)");
    big.ciphertext.resize(kMaxRatchetCiphertext);  // passes the size test, fails the tag
    expect_failure(big, "decryption failed: decryption failed: aead::Error");
    // That was N = 0; skip to N = 1001, the first message past the limit.
    for (int i = 1; i < 1001; ++i) server.send("skipped");
    auto distant = server.send("far");
    expect_failure(distant, "decryption failed: Too many skipped messages");
    EXPECT_EQ(distant.header.message_number, 1001u);
    distant.header.message_number = UINT32_MAX;  // the last number is past the limit like any other
    expect_failure(distant, "decryption failed: Too many skipped messages");

    RatchetState fresh(sk, true);
    ServerEnd peer(sk, true);
    for (int i = 0; i < 1000; ++i) peer.send("skipped");
    auto at_limit = peer.send("at limit");  // N = 1000: stores keys 0..999
    auto r = fresh.decrypt(at_limit);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(fresh.skipped_keys().size(), 1000u);
    EXPECT_EQ(fresh.recv_count(), 1001u);
}

TEST_F(Ratchet, NewRemoteKeyStepsTheRatchet) {
    auto a0 = server.send("a0");
    auto a1 = server.send("a1");
    auto a2 = server.send("a2");
    expect_plain(a0, "a0");
    auto before = client.encrypt(bytes("before"), kPayloadData);
    ASSERT_TRUE(before.ok());
    ASSERT_EQ(server.receive(*before), "before");  // the server learns the client's key
    const auto old_self = client.dh_public();
    const auto old_remote = server.key();

    server.rotate();
    auto b0 = server.send("b0");
    auto b1 = server.send("b1");
    EXPECT_EQ(b1.header.previous_chain_length, 3u);
    // The new key's first message is below the receive count: refused before any step.
    expect_failure(b0, too_old(0, 1));
    // b1 steps: a1 and a2 (up to PN = 3) are stored under the old key, b0 under the new.
    expect_plain(b1, "b1");
    EXPECT_EQ(client.dh_remote(), server.key());
    EXPECT_EQ(client.prev_dh_remote(), old_remote);
    EXPECT_NE(client.dh_public(), old_self);
    EXPECT_EQ(client.recv_count(), 2u);
    EXPECT_EQ(client.send_count(), 0u);
    EXPECT_EQ(client.prev_send_count(), 1u);
    EXPECT_EQ(client.skipped_keys().ids(),
              (std::vector<SkippedKeyStore::Id>{{old_remote, true, 1}, {old_remote, true, 2}, {server.key(), true, 0}}));
    expect_plain(b0, "b0");
    expect_plain(a2, "a2");
    expect_plain(a1, "a1");

    auto up = client.encrypt(bytes("after"), kPayloadData);
    ASSERT_TRUE(up.ok());
    EXPECT_EQ(up->header.dh_public, client.dh_public());
    EXPECT_EQ(up->header.message_number, 0u);
    EXPECT_EQ(up->header.previous_chain_length, 1u);
    EXPECT_EQ(server.receive(*up), "after");
    expect_plain(server.send("b2"), "b2");
}

TEST_F(Ratchet, ALowOrderRemoteKeyIsRefusedWithoutATrace) {
    expect_plain(server.send("a0"), "a0");
    X25519Public one{};
    one[0] = 1;
    for (const X25519Public& low : {X25519Public{}, one}) {
        auto m = server.send("evil");
        m.header.dh_public = low;
        expect_failure(m, "decryption failed: non-contributory X25519 output");
    }
    // The server's own chain goes on: the refused messages only used up numbers.
    expect_plain(server.send("a3"), "a3");
}

TEST_F(Ratchet, NewRemoteKeyBelowTheReceiveCountIsTooOld) {
    for (int i = 0; i < 5; ++i) expect_plain(server.send("a"), "a");
    ServerEnd other(sk, true);  // a different ratchet key, N = 0
    expect_failure(other.send("x"), too_old(0, 5));
}

TEST_F(Ratchet, HeaderWithoutKeyUsesTheCurrentChain) {
    expect_plain(server.send("no key", false), "no key");
    EXPECT_FALSE(client.dh_remote());
    expect_plain(server.send("key"), "key");
    EXPECT_EQ(client.dh_remote(), server.key());
    expect_plain(server.send("no key again", false), "no key again");
    EXPECT_EQ(client.dh_remote(), server.key());
}

TEST(RatchetVersions, VersionOneAuthenticatesOnlyThePayloadType) {
    const auto sk = arr<32>(tv::ratchet_sk);
    for (bool v2 : {false, true}) {
        RatchetState client(sk, v2);
        ServerEnd server(sk, v2);
        auto m = server.send("data");
        m.header.previous_chain_length = 9;  // altered in transit
        auto r = client.decrypt(m);
        EXPECT_EQ(r.ok(), !v2);
        auto typed = server.send("data");
        typed.header.payload_type = kPayloadDnsQuery;
        EXPECT_FALSE(client.decrypt(typed).ok());
        EXPECT_EQ(client.ratchet_v2(), v2);
    }
}

TEST_F(Ratchet, CopiesAreIndependent) {
    auto m0 = server.send("m0");
    auto m2 = (server.send("m1"), server.send("m2"));
    expect_plain(m2, "m2");
    RatchetState copy = client;
    EXPECT_EQ(copy.skipped_keys().ids(), client.skipped_keys().ids());
    auto r = copy.decrypt(m0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(copy.skipped_keys().size(), 1u);
    EXPECT_EQ(client.skipped_keys().size(), 2u);
    expect_plain(m0, "m0");
}

// Each change a message or a send makes is seen, the keys' included.
TEST_F(Ratchet, SameStateSeesEveryChange) {
    auto m0 = server.send("m0");
    auto m2 = (server.send("m1"), server.send("m2"));
    expect_plain(m2, "m2");  // keys 0 and 1 stored
    auto m3 = server.send("m3");
    const struct {
        const char* what;
        std::function<void(RatchetState&)> change;
    } cases[] = {
        {"send chain and count", [](RatchetState& s) { ASSERT_TRUE(s.encrypt(bytes("x"), kPayloadData).ok()); }},
        {"receive chain and count", [&](RatchetState& s) { ASSERT_TRUE(s.decrypt(m3).ok()); }},
        {"a stored key taken", [&](RatchetState& s) { ASSERT_TRUE(s.decrypt(m0).ok()); }},
        {"another state from the same secret", [&](RatchetState& s) { s = RatchetState(sk, true); }},
    };
    EXPECT_TRUE(client.same_state(client));
    for (const auto& c : cases) {
        RatchetState copy = client;
        EXPECT_TRUE(copy.same_state(client)) << c.what;
        c.change(copy);
        EXPECT_FALSE(copy.same_state(client)) << c.what;
        EXPECT_FALSE(client.same_state(copy)) << c.what;
    }
}

TEST(SkippedKeyStore, EvictsTheOldestAndDoesNotRefreshOnLookup) {
    SkippedKeyStore store;
    MessageKey key;
    auto id = [](std::uint32_t n) { return SkippedKeyStore::Id{{}, false, n}; };
    for (std::uint32_t n = 0; n < kSkippedKeyCapacity; ++n) store.insert(id(n), key);
    ASSERT_NE(store.find(id(0)), nullptr);  // a lookup, which must not keep it
    store.insert(id(5000), key);
    EXPECT_EQ(store.size(), kSkippedKeyCapacity);
    EXPECT_FALSE(store.contains(id(0)));
    EXPECT_TRUE(store.contains(id(1)));
    EXPECT_EQ(store.ids().front(), id(1));
    EXPECT_EQ(store.ids().back(), id(5000));
    store.erase(id(1));
    EXPECT_EQ(store.ids().front(), id(2));

    SkippedKeyStore copy = store;
    EXPECT_EQ(copy.ids(), store.ids());
    copy.erase(id(2));
    EXPECT_TRUE(store.contains(id(2)));
}

// A server talking to the client over a network that drops, reorders, duplicates and
// corrupts messages; the client answers now and then. Every message the client accepts
// must be exactly what was sent, every first delivery must open, and every repeat must be
// refused.
TEST(RatchetInteraction, SeededRandomNetwork) {
    const auto sk = arr<32>(tv::ratchet_sk);
    RatchetState client(sk, true);
    ServerEnd server(sk, true);
    std::mt19937 rng(20261214);
    auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };

    struct InFlight {
        RatchetMessage message;
        std::string plain;
        bool repeat;
    };
    std::vector<InFlight> network;
    std::map<std::uint32_t, bool> delivered;
    int opened = 0, refused_repeats = 0, corrupt_refused = 0;

    for (int step = 0; step < 600; ++step) {
        if (chance(60)) {
            std::string plain = "msg " + std::to_string(step) + std::string(step % 37, '*');
            auto m = server.send(plain);
            if (!chance(15)) network.push_back({m, plain, false});          // else dropped
            if (chance(10)) network.push_back({m, plain, true});            // duplicated
        }
        if (chance(15)) {
            std::string up = "up " + std::to_string(step);
            auto m = client.encrypt(bytes(up), kPayloadData);
            ASSERT_TRUE(m.ok());
            ASSERT_EQ(server.receive(*m), up);
        }
        if (network.empty() || !chance(55)) continue;
        // Deliver one of the oldest few: a bounded reordering.
        std::size_t pick = std::uniform_int_distribution<std::size_t>(0, std::min<std::size_t>(network.size(), 6) - 1)(rng);
        InFlight f = network[pick];
        network.erase(network.begin() + static_cast<std::ptrdiff_t>(pick));
        const std::uint32_t n = f.message.header.message_number;
        const bool first = !delivered[n];

        if (first && chance(10)) {  // corrupted on the way: refused, state kept, the intact copy still opens
            auto bad = f.message;
            bad.ciphertext[std::uniform_int_distribution<std::size_t>(0, bad.ciphertext.size() - 1)(rng)] ^= 0x08;
            Snapshot before(client);
            ASSERT_FALSE(client.decrypt(bad).ok());
            ASSERT_TRUE(Snapshot(client) == before);
            ++corrupt_refused;
        }
        auto r = client.decrypt(f.message);
        if (first) {
            ASSERT_TRUE(r.ok()) << "N=" << n << ": " << r.error().display();
            ASSERT_EQ(text(*r), f.plain);
            delivered[n] = true;
            ++opened;
        } else {
            ASSERT_FALSE(r.ok()) << "a repeat of N=" << n << " opened";
            ++refused_repeats;
        }
    }
    EXPECT_GT(opened, 200);
    EXPECT_GT(refused_repeats, 5);
    EXPECT_GT(corrupt_refused, 5);
}

// Sealing in one buffer: the buffer ends up as the serialised message (its header
// fields the chain's, PN included after a step), opens at the server, and room reserved
// up front means the storage never moves.
TEST_F(Ratchet, SealingInPlaceLaysOutTheWireMessage) {
    auto seal = [&](const std::string& plain, std::uint32_t n, std::uint32_t pn) {
        SCOPED_TRACE(plain.size());
        std::vector<std::uint8_t> buf;
        buf.reserve(kSealedHeaderSize + plain.size() + kAeadTagLen);
        buf.resize(kSealedHeaderSize);
        buf.insert(buf.end(), plain.begin(), plain.end());
        const auto* storage = buf.data();
        ASSERT_TRUE(client.seal_in_place(buf, kPayloadControl).ok());
        EXPECT_EQ(buf.data(), storage);
        ASSERT_EQ(buf.size(), kSealedHeaderSize + plain.size() + kAeadTagLen);
        auto m = RatchetMessage::from_bytes(buf);
        ASSERT_TRUE(m.ok());
        EXPECT_EQ(m->to_bytes().value(), buf);
        EXPECT_EQ(m->header.dh_public, client.dh_public());
        EXPECT_EQ(m->header.message_number, n);
        EXPECT_EQ(m->header.previous_chain_length, pn);
        EXPECT_EQ(m->header.payload_type, kPayloadControl);
        EXPECT_EQ(server.receive(*m), plain);
    };
    expect_plain(server.send("hello"), "hello");  // the client learns the server's key
    seal("", 0, 0);
    seal("x", 1, 0);
    seal(std::string(9000, 'p'), 2, 0);
    server.rotate();
    (void)server.send("unread");  // N = 0 of the new key is below the receive count
    expect_plain(server.send("turn"), "turn");  // the client steps: PN = 3
    seal("after the step", 0, 3);
    seal("and on", 1, 3);
    EXPECT_EQ(client.send_count(), 2u);

    std::vector<std::uint8_t> no_room(kSealedHeaderSize - 1);
    const RatchetState before = client;
    auto r = client.seal_in_place(no_room, kPayloadData);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), CoreErrorKind::EncryptionFailed);
    EXPECT_TRUE(client.same_state(before));
}

// Opening in place takes every path the copying decrypt takes, with the same outcome
// and the same state after each message; the plaintext is part of the bytes received.
TEST_F(Ratchet, OpeningInPlaceAgreesWithDecrypt) {
    RatchetState in_place = client;
    std::vector<RatchetMessage> a;
    for (int i = 0; i < 4; ++i) a.push_back(server.send(fmt::format("a{}", i)));
    auto tampered = a[2];
    tampered.ciphertext[1] ^= 4;
    auto short_ct = a[3];
    short_ct.ciphertext.resize(15);
    auto big = a[3];
    big.ciphertext.resize(kMaxRatchetCiphertext + 1);
    struct Step {
        const char* name;
        RatchetMessage m;
    };
    std::vector<Step> steps = {
        {"in order", a[0]},          {"skips one", a[3]},           {"stored key", a[1]},
        {"used key", a[1]},          {"tampered, stored", tampered}, {"stored again", a[2]},
        {"too short", short_ct},     {"too large", big},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.name);
        auto copied = client.decrypt(st.m);
        auto wire = st.m.to_bytes().value();
        auto view = RatchetMessage::view(wire);
        ASSERT_TRUE(view.ok());
        auto opened = in_place.open_in_place(*view);
        ASSERT_EQ(copied.ok(), opened.ok());
        if (copied.ok()) {
            EXPECT_EQ(std::vector<std::uint8_t>(opened->begin(), opened->end()), *copied);
            EXPECT_EQ(opened->data(), view->ciphertext.data());
        } else {
            EXPECT_EQ(opened.error().display(), copied.error().display());
        }
        EXPECT_TRUE(client.same_state(in_place));
    }
    // A ratchet step, with keys of the old chain stored on the way.
    auto up = client.encrypt(bytes("up"), kPayloadData);
    ASSERT_TRUE(up.ok());
    ASSERT_TRUE(in_place.encrypt(bytes("up"), kPayloadData).ok());
    ASSERT_EQ(server.receive(*up), "up");
    auto late = server.send("late");
    server.rotate();
    std::vector<RatchetMessage> b;
    for (int i = 0; i < 5; ++i) b.push_back(server.send(fmt::format("b{}", i)));
    // b[4] steps (b[0..3] stored under the new key, `late` under the old), then stored keys.
    for (const auto* m : {&b[4], &late, &b[0], &b[3]}) {
        auto copied = client.decrypt(*m);
        auto wire = m->to_bytes().value();
        auto opened = in_place.open_in_place(RatchetMessage::view(wire).value());
        ASSERT_TRUE(copied.ok()) << copied.error().display();
        ASSERT_TRUE(opened.ok()) << opened.error().display();
        EXPECT_EQ(std::vector<std::uint8_t>(opened->begin(), opened->end()), *copied);
        // Each step drew a fresh key pair of its own: all but that must agree.
        EXPECT_EQ(client.recv_count(), in_place.recv_count());
        EXPECT_EQ(client.prev_send_count(), in_place.prev_send_count());
        EXPECT_EQ(client.dh_remote(), in_place.dh_remote());
        EXPECT_EQ(client.prev_dh_remote(), in_place.prev_dh_remote());
        EXPECT_EQ(client.skipped_keys().ids(), in_place.skipped_keys().ids());
    }
}

}  // namespace
}  // namespace nolt::core
