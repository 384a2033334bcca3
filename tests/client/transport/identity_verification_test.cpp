#include "common/boringssl.hpp"

#include "client/transport/identity_verification.hpp"

#include <openssl/curve25519.h>

#include "core/crypto/primitives.hpp"
#include "core/crypto/x3dh.hpp"
#include "core/identity_pin.hpp"

#include <gtest/gtest.h>

#include "client/transport/websocket_test_support.hpp"

namespace nolt::client {
namespace {

using nolt::testing::LogCapture;
using Kind = IdentityVerdict::Kind;

IdentityCheck plain(Kind k, bool accepted) { return {IdentityVerdict{k, "", "", false}, accepted}; }
IdentityCheck mismatch(std::string expected, std::string got, bool pinned) {
    return {IdentityVerdict{Kind::Mismatch, std::move(expected), std::move(got), pinned}, false};
}

std::string hex(std::span<const std::uint8_t> b) {
    std::string s;
    for (auto x : b) s += fmt::format("{:02x}", x);
    return s;
}

struct Keys {
    core::X3DHPublicBundle bundle;
    std::string pin;
    std::string hex64;  // SHA-256 of the key
    std::string hex32;  // first 16 bytes of the key itself
    Keys() {
        for (int i = 0; i < 32; ++i) bundle.identity_key[i] = std::uint8_t(i + 1);
        pin = pin_for_identity_key(bundle);
        hex64 = hex(core::sha256(bundle.identity_key));
        hex32 = hex(std::span<const std::uint8_t>(bundle.identity_key.data(), 16));
    }
};

TEST(IdentityDecision, Table) {
    const Keys k;
    const std::string other = core::identity_pin_for_key(std::array<std::uint8_t, 32>{42}).value();
    const std::string key = "vpn.example:443";
    struct Case {
        const char* name;
        std::optional<std::string> fingerprint;
        std::optional<std::string> stored;  // entry under `key` before the decision
        bool tofu = true, reject_new = false;
        IdentityCheck want;
        std::optional<std::string> stored_after;  // nullopt: no entry
        const char* log;                          // one line the decision must log
    };
    const Case cases[] = {
        {"configured pin matches", k.pin, std::nullopt, true, false, plain(Kind::Verified, true), std::nullopt,
         "info|Server identity verified against configured fingerprint: "},
        {"configured 64 hex matches", k.hex64, std::nullopt, true, false, plain(Kind::Verified, true), std::nullopt, nullptr},
        {"configured pin differs", other, k.pin, true, false, mismatch(other, k.pin, true), k.pin,
         "error|  This could indicate a compromised server or MITM attack!"},
        {"configured 64 hex differs: expected shown canonical",
         std::string(64, 'a'), std::nullopt, true, false,
         mismatch(canonical_pin_of_stored(std::string(64, 'a')), k.pin, true), std::nullopt, nullptr},
        {"empty configured fingerprint", std::string(), std::nullopt, true, false,
         mismatch("", k.pin, true), std::nullopt, "error|Configured server fingerprint is not a valid pin: "},
        {"stored pin matches", std::nullopt, k.pin, true, false, plain(Kind::Verified, true), k.pin,
         "info|Server identity verified: "},
        {"stored legacy 32 hex migrates", std::nullopt, k.hex32, true, false, plain(Kind::Verified, true), k.pin,
         "info|Migrating legacy fingerprint for vpn.example:443 to canonical ik:1: form"},
        {"stored 64 hex kept", std::nullopt, k.hex64, true, false, plain(Kind::Verified, true), k.hex64, nullptr},
        {"stored pin differs", std::nullopt, other, true, false, mismatch(other, k.pin, false), other,
         "error|  To accept the new identity, remove the entry from known_hosts.json"},
        {"stored text unparsable", std::nullopt, std::string("zz"), true, false,
         mismatch("zz", k.pin, false), std::string("zz"),
         "error|Stored fingerprint for vpn.example:443 could not be parsed: "},
        {"first use trusted", std::nullopt, std::nullopt, true, false, plain(Kind::NewIdentity, true), k.pin,
         "warning|  This server will be trusted for future connections."},
        {"first use refused by reject_new_identity", std::nullopt, std::nullopt, true, true,
         plain(Kind::NewIdentity, false), std::nullopt,
         "warning|New server identity detected for vpn.example:443 (reject_new_identity enabled, rejecting)"},
        {"no first use", std::nullopt, std::nullopt, false, true, plain(Kind::NewIdentity, false), std::nullopt,
         "error|  trust_on_first_use is disabled and no fingerprint is configured."},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        KnownHosts hosts;
        if (c.stored) hosts.servers[key] = {*c.stored, "2000-01-01T00:00:00+00:00", "2000-01-01T00:00:00+00:00"};
        auto got = verify_server_identity(key, k.bundle, hosts, c.fingerprint, c.tofu, c.reject_new);
        EXPECT_EQ(got, c.want) << c.name;
        auto* e = hosts.lookup(key);
        EXPECT_EQ(e ? std::optional<std::string>(e->fingerprint) : std::nullopt, c.stored_after) << c.name;
        if (e && c.stored && *c.stored_after == k.pin && *c.stored != k.pin) {
            EXPECT_EQ(e->first_seen, "2000-01-01T00:00:00+00:00") << c.name << ": migration keeps first_seen";
        }
        if (c.log) {
            EXPECT_TRUE(logs.sink().has_prefix(c.log)) << c.name;
        }
    }
}

TEST(IdentityDecision, MismatchBlockIsNineLinesOneEmpty) {
    const Keys k;
    KnownHosts hosts;
    hosts.servers["h:1"] = {core::identity_pin_for_key(std::array<std::uint8_t, 32>{7}).value(), "a", "b"};
    LogCapture logs;
    (void)verify_server_identity("h:1", k.bundle, hosts, std::nullopt, true, false);
    auto lines = logs.sink().lines();
    EXPECT_EQ(lines.size(), 9u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "error|"), 1);
}

// A stored pin is the known-hosts file's text, which others may have written: the lines that
// show it stay one line each, with no control character and a bounded length.
TEST(IdentityDecision, StoredPinIsEscapedAndBoundedInTheLog) {
    Keys k;
    for (const std::string& stored : {std::string("ik:1:\n2099-01-01 ERROR forged\x1b[2J") + std::string(100000, 'a'),
                                      std::string("zz\n\x1b[2J") + std::string(100000, 'b')}) {
        KnownHosts hosts;
        hosts.servers["h:1"] = {stored, "t", "t"};
        LogCapture logs;
        const auto check = verify_server_identity("h:1", k.bundle, hosts, std::nullopt, true, false);
        EXPECT_EQ(check.verdict.kind, Kind::Mismatch);
        int shown = 0;
        for (const auto& line : logs.sink().messages()) {
            EXPECT_EQ(line.find_first_of("\n\x1b"), std::string::npos) << line.substr(0, 80);
            EXPECT_LT(line.size(), 1024u) << line.substr(0, 80);
            shown += line.rfind("  Known fingerprint: ", 0) == 0;
        }
        EXPECT_EQ(shown, 1);
    }
}

TEST(IdentityDecision, ShouldReject) {
    IdentityVerdict pinned = mismatch("a", "b", true).verdict, known = mismatch("a", "b", false).verdict;
    EXPECT_TRUE(pinned.should_reject(false));
    EXPECT_TRUE(known.should_reject(true));
    EXPECT_FALSE(known.should_reject(false));
}

TEST(PinDisplay, Shortening) {
    struct Case { std::string in, out; };
    const std::string rest52 = "abcdefgh" + std::string(36, 'x') + "12345678";
    const Case cases[] = {
        {"ik:1:" + rest52, "ik:1:abcdefgh…12345678"},
        {"ik:1:" + std::string(19, 'q'), "ik:1:" + std::string(19, 'q')},
        {"ik:1:" + std::string(20, 'q'), "ik:1:qqqqqqqq…qqqqqqqq"},
        {std::string(64, 'a'), [] { std::string s = "aa"; for (int i = 1; i < 32; ++i) s += ":aa"; return s; }()},
        {"abc", "ab:c"},
        {"", ""},
        {"a\xff\xfe" "b", "??:??"},
        {"ik:1:" + std::string("é") + std::string(30, 'z'), "ik:1:é" + std::string(7, 'z') + "…" + std::string(8, 'z')},
    };
    for (const auto& c : cases) EXPECT_EQ(shorten_pin_for_display(c.in), c.out) << c.in;
    EXPECT_EQ(shorten_pin_for_display("ik:1:" + rest52).size(), 22u + 2u) << "22 characters, the ellipsis 3 bytes";
}

TEST(X25519Proof, Order) {
    // A real identity so the signature can be checked.
    std::uint8_t seed[32] = {5}, pub[32], priv[64];
    ED25519_keypair_from_seed(pub, priv, seed);
    core::X3DHPublicBundle bundle;
    std::copy_n(pub, 32, bundle.identity_key.begin());
    core::random_bytes(bundle.identity_x25519_key);
    std::vector<std::uint8_t> wire_key(32, 3), sig(64);
    auto msg = core::identity_x25519_binding_message(std::span<const std::uint8_t, 32>(wire_key.data(), 32));
    ED25519_sign(sig.data(), msg.data(), msg.size(), priv);
    std::vector<std::uint8_t> bad_sig = sig;
    bad_sig[0] ^= 1;
    std::vector<std::uint8_t> other_identity(32, 9);
    std::vector<std::uint8_t> identity(pub, pub + 32);
    using V = std::optional<std::vector<std::uint8_t>>;
    struct Case { const char* name; std::vector<std::uint8_t> id; V key, sig; std::string error; };
    const Case cases[] = {
        {"both fields, signed", identity, wire_key, sig, ""},
        {"neither field: the bundle's key", identity, std::nullopt, std::nullopt, ""},
        {"another identity, no fields", other_identity, std::nullopt, std::nullopt,
         "wire identity does not match the pre-loaded bundle's identity; refusing the proof instead of binding X3DH to a new identity"},
        {"short key", identity, std::vector<std::uint8_t>(31), sig, "Server identity X25519 key has invalid length"},
        {"short signature", identity, wire_key, std::vector<std::uint8_t>(63), "Identity X25519 signature has invalid length"},
        {"one field only", identity, wire_key, std::nullopt, "Server supplied only part of the signed identity X25519 proof"},
        {"bad signature", identity, wire_key, bad_sig, "handshake failed: invalid identity X25519 signature"},
    };
    for (const auto& c : cases) {
        auto r = check_identity_x25519_proof(c.id, c.key, c.sig, bundle);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
            EXPECT_EQ(std::vector<std::uint8_t>(r->key.begin(), r->key.end()),
                      c.key ? *c.key : std::vector<std::uint8_t>(bundle.identity_x25519_key.begin(), bundle.identity_x25519_key.end()))
                << c.name;
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << c.name << ": " << r.error().message();
    }
}

}  // namespace
}  // namespace nolt::client
