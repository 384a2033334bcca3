#include "core/crypto/bundle.hpp"

#include "common/codec.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace nolt::core {
namespace {

std::string b64(std::size_t n, std::uint8_t fill) { return base64_encode(std::vector<std::uint8_t>(n, fill)); }

const std::string K1 = b64(32, 1), K2 = b64(32, 2), K3 = b64(32, 3), K4 = b64(32, 4);
const std::string S1 = b64(64, 5), S2 = b64(64, 6), S3 = b64(64, 7);

std::string object(const std::string& extra_members = "", const std::string& otp = "null") {
    return fmt::format(R"({{"identity_key":"{}","identity_x25519_key":"{}","signed_prekey":"{}",)"
                       R"("prekey_signature":"{}","one_time_prekey":{}{}}})",
                       K1, K2, K3, S1, otp, extra_members);
}

TEST(PrekeyBundle, ReadsObjectAndPositionalForms) {
    auto minimal = read_prekey_bundle(object());
    ASSERT_TRUE(minimal.ok()) << minimal.error().message();
    EXPECT_EQ(base64_encode(minimal->identity_key), K1);
    EXPECT_EQ(base64_encode(minimal->identity_x25519_key), K2);
    EXPECT_EQ(minimal->signed_prekey[0], 3);
    EXPECT_EQ(minimal->prekey_signature[63], 5);
    EXPECT_FALSE(minimal->one_time_prekey);
    EXPECT_FALSE(minimal->identity_x25519_signature);
    EXPECT_FALSE(minimal->rotation_signature);
    EXPECT_EQ(minimal->identity_key_version, 1u);
    EXPECT_EQ(minimal->capabilities, 0u);

    auto full = read_prekey_bundle(object(fmt::format(R"(,"identity_x25519_signature":"{}","identity_key_version":7,)"
                                                      R"("rotation_signature":"{}","capabilities":3,"comment":[1,{{}}])",
                                                      S2, S3),
                                              "\"" + K4 + "\""));
    ASSERT_TRUE(full.ok()) << full.error().message();
    EXPECT_EQ((*full->one_time_prekey)[0], 4);
    EXPECT_EQ((*full->identity_x25519_signature)[0], 6);
    EXPECT_EQ((*full->rotation_signature)[0], 7);
    EXPECT_EQ(full->identity_key_version, 7u);
    EXPECT_EQ(full->capabilities, 3u);

    auto six = read_prekey_bundle(fmt::format(R"(["{}","{}",null,"{}","{}",null])", K1, K2, K3, S1));
    ASSERT_TRUE(six.ok()) << six.error().message();
    EXPECT_EQ(*six, *minimal);
    auto nine = read_prekey_bundle(fmt::format(R"(["{}","{}","{}","{}","{}","{}",7,"{}",3])", K1, K2, S2, K3, S1, K4, S3));
    ASSERT_TRUE(nine.ok()) << nine.error().message();
    EXPECT_EQ(*nine, *full);
}

TEST(PrekeyBundle, RefusesWithTheReadersMessages) {
    const std::string k43 = K1.substr(0, 43);
    const struct {
        std::string text;
        std::string message;  // the start of the error message
    } cases[] = {
        {object(R"(,"identity_key":")" + K1 + "\""), "duplicate field `identity_key`"},
        {R"({"identity_key":")" + k43 + R"("})", "Invalid padding"},
        {R"({"identity_key":")" + b64(31, 1) + R"("})", "Invalid byte array length"},
        {R"({"identity_key":")" + b64(33, 1) + R"("})", "Invalid byte array length"},
        {R"({"identity_key":")" + b64(48, 1) + R"("})", "Invalid byte array length"},
        {R"({"identity_key":""})", "Invalid byte array length"},
        {R"({"prekey_signature":")" + b64(32, 1) + R"("})", "Invalid byte array length"},
        {R"({"identity_key":"-_-_"})", "Invalid byte 45, offset 0."},
        {R"({"identity_key":5})", "invalid type: integer `5`, expected a string"},
        {R"({"one_time_prekey":"AAAA","identity_key":"x"})", "Invalid byte array length"},  // first bad value decides
        {object().substr(0, object().find(",\"one_time_prekey\"")) + "}", "missing field `one_time_prekey`"},
        {R"({"identity_x25519_key":")" + K2 + R"(","prekey_signature":")" + S1 + R"(","one_time_prekey":null})",
         "missing field `identity_key`"},
        {object(R"(,"capabilities":-1)"), "invalid value: integer `-1`, expected u32"},
        {object(R"(,"capabilities":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
        {fmt::format(R"(["{}","{}",null,"{}","{}"])", K1, K2, K3, S1),
         "invalid length 5, expected struct X3DHPublicBundle with 9 elements"},
        {fmt::format(R"(["{}","{}"])", K1, K2), "invalid length 3, expected struct X3DHPublicBundle with 9 elements"},
        {object() + " {}", "trailing characters"},
        {"5", "invalid type: integer `5`, expected struct X3DHPublicBundle"},
    };
    for (const auto& c : cases) {
        auto r = read_prekey_bundle(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_TRUE(r.error().message().starts_with(c.message)) << c.text << "\n  gave: " << r.error().message();
    }
    // More than nine elements is the reader's own error.
    EXPECT_FALSE(read_prekey_bundle(fmt::format(R"(["{}","{}",null,"{}","{}",null,1,null,1,0])", K1, K2, K3, S1)).ok());
}

}  // namespace
}  // namespace nolt::core
