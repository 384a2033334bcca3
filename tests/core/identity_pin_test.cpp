/*
 * Checks that an identity key and its textual pin agree, in the current ik:1: form and in the hex
 * forms that are also accepted. A full pin holds the SHA-256 of the 32-byte key, while a 32-digit
 * legacy pin holds the first 16 bytes of the key itself. The tests go from key to text, from many
 * spellings back to one fingerprint, through the exact parse errors, and finally to verification.
 * The key and pin come from the shared vectors, so the expected text does not depend on the code
 * under test.
 */
#include "core/identity_pin.hpp"

#include "common/codec.hpp"
#include "core/crypto/primitives.hpp"
#include "support/crypto_test_util.hpp"
#include "vectors/crypto_vectors.hpp"

#include <gtest/gtest.h>

namespace nolt::core {
namespace {

namespace tv = test_vectors;
using test::arr;

const auto kKey = arr<32>(tv::x3dh_server_identity_key);
const std::string kPin = tv::server_identity_pin;
// Cuts off the five characters of ik:1: and leaves the 52 base32 characters. It is built from
// kPin, so it must stay below it: these globals are initialised in order of definition.
const std::string kBody = kPin.substr(5);

std::string upper(std::string s) {
    // The cast to unsigned char matters because std::toupper is undefined for negative values
    // other than EOF.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(IdentityPin, CanonicalFormMatchesIndependentVector) {
    auto pin = identity_pin_for_key(kKey);
    ASSERT_TRUE(pin.ok());
    EXPECT_EQ(*pin, kPin);
    auto parsed = parse_identity_pin(*pin);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->bytes, sha256(kKey));
    EXPECT_TRUE(parsed->full);
    EXPECT_EQ(format_identity_pin(*parsed), kPin);

    std::vector<std::uint8_t> short_key(31);
    EXPECT_EQ(identity_pin_for_key(short_key).error().display(), "invalid key format: identity key must be 32 bytes, got 31");
}

// Surrounding whitespace, letter case, blanks after the prefix, a leading zero or plus sign in the
// version, and colons or a space within hex digits must not change the result. Each form has to
// yield the same 32 bytes and count as a full pin.
TEST(IdentityPin, EquivalentTextsParseToTheSameFingerprint) {
    const std::string hex64 = hex_encode(sha256(kKey));
    std::string colons;
    // The separator goes before each pair except the first, giving AA:BB:CC with 31 colons for 32
    // bytes.
    for (std::size_t i = 0; i < hex64.size(); i += 2) colons.append(i ? ":" : "").append(upper(hex64.substr(i, 2)));
    const std::string forms[] = {
        " \n" + kPin + "\t\r\n",
        "ik:1:" + upper(kBody),
        "ik:1:  " + kBody,
        "ik:01:" + kBody,
        "ik:+1:" + kBody,
        hex64,
        upper(hex64),
        colons,
        hex64.substr(0, 32) + " " + hex64.substr(32),
    };
    for (const auto& text : forms) {
        auto parsed = parse_identity_pin(text);
        ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error().display();
        EXPECT_EQ(parsed->bytes, sha256(kKey)) << text;
        EXPECT_TRUE(parsed->full);
        EXPECT_EQ(*verify_identity_pin(text, kKey), true) << text;
    }
}

TEST(IdentityPin, ParseFailures) {
    const std::string body51 = kBody.substr(0, 51);
    std::string bad_trailing = kBody;
    // 52 characters of 5 bits hold 260 bits, 4 more than the 256 needed. Those spare bits must be
    // zero, or several texts would name the same fingerprint.
    bad_trailing.back() = 'b';  // 'a' carries zero spare bits; 'b' sets the lowest
    // 56 characters are 280 bits, exactly 35 bytes, so this is valid base32 that fails only on the
    // decoded size.
    const std::string body56 = kBody + "aaaa";
    std::string with_g = std::string(64, 'a');
    with_g[10] = 'g';
    const struct {
        std::string text;
        std::string detail;
    } cases[] = {
        {upper(kPin), "pin has unexpected length 55 (want 32 or 64 hex chars, or ik:1:...)"},
        {"ik:1", "pin missing body"},
        {"ik::" + kBody, "invalid pin version cannot parse integer from empty string"},
        {"ik:x:" + kBody, "invalid pin version invalid digit found in string"},
        {"ik:256:" + kBody, "invalid pin version number too large to fit in target type"},
        {"ik:2:" + kBody, "unknown pin version 2, only 1 understood"},
        {"ik:1:" + body51, "pin body is not base32: invalid length at 50"},
        {"ik:1:" + kBody.substr(0, 10) + "=" + kBody.substr(11), "pin body is not base32: invalid symbol at 10"},
        {"ik:1:1" + kBody.substr(1), "pin body is not base32: invalid symbol at 0"},
        {"ik:1:" + bad_trailing, "pin body is not base32: non-zero trailing bits at 51"},
        {"ik:1:" + body56, "pin body decoded to 35 bytes, expected 32"},
        {std::string(40, 'a'), "pin has unexpected length 40 (want 32 or 64 hex chars, or ik:1:...)"},
        {with_g, "pin hex decode: Invalid character 'g' at position 10"},
        {"0123456789abcdef0123456789abcdeX", "legacy pin hex decode: Invalid character 'X' at position 31"},
        {"", "pin has unexpected length 0 (want 32 or 64 hex chars, or ik:1:...)"},
    };
    for (const auto& c : cases) {
        auto r = parse_identity_pin(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().kind(), CoreErrorKind::InvalidKey);
        EXPECT_EQ(r.error().display(), "invalid key format: " + c.detail) << c.text;
        // verify returns the parse error, not false
        auto v = verify_identity_pin(c.text, kKey);
        ASSERT_FALSE(v.ok());
        EXPECT_EQ(v.error(), r.error());
    }
}

// A key that does not match is a successful result holding false, so callers can tell it from a
// pin that cannot be read. This holds for a key of the wrong length too, unlike
// identity_pin_for_key, which returns an error for 31 bytes.
TEST(IdentityPin, VerifyMatchesOnlyTheNamedKey) {
    auto other = kKey;
    other[31] ^= 1;
    // The legacy form encodes raw key bytes, not a hash, so it is built here without sha256.
    const std::string legacy32 = hex_encode(std::span<const std::uint8_t>(kKey).first(16));
    auto legacy = parse_identity_pin(legacy32);
    ASSERT_TRUE(legacy.ok());
    EXPECT_FALSE(legacy->full);
    // The unused upper half of the fingerprint is zero, and the full flag is what marks it as not
    // part of the pin.
    EXPECT_TRUE(std::all_of(legacy->bytes.begin() + 16, legacy->bytes.end(), [](auto b) { return b == 0; }));
    const struct {
        std::string pin;
        std::vector<std::uint8_t> key;
        bool match;
    } cases[] = {
        {kPin, test::to_vec(kKey), true},
        {kPin, test::to_vec(other), false},                   // differs in the last byte
        {kPin, test::to_vec(std::span(kKey).first(31)), false},
        {legacy32, test::to_vec(kKey), true},
        {legacy32, test::to_vec(other), true},                // only the first 16 bytes count
        {legacy32, test::to_vec(std::span(kKey).first(16)), true},
        {legacy32, test::to_vec(std::span(kKey).first(15)), false},
    };
    for (const auto& c : cases) {
        auto r = verify_identity_pin(c.pin, c.key);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, c.match) << c.pin << " / " << c.key.size();
    }
}

}  // namespace
}  // namespace nolt::core
