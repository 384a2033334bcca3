#include "core/crypto/identity.hpp"

#include "common/codec.hpp"
#include "platform/file.hpp"
#include "support/crypto_test_util.hpp"
#include "vectors/crypto_vectors.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace nolt::core {
namespace {

namespace tv = test_vectors;
using test::hex;

TEST(IdentityKeyPair, KeysDeriveFromTheSeedAsIndependentlyComputed) {
    const auto seed = test::arr<32>(tv::identity_seed);
    auto kp = IdentityKeyPair::from_seed(seed);
    EXPECT_EQ(test::to_vec(kp.verifying_key()), hex(tv::identity_ed25519_public));
    EXPECT_EQ(test::to_vec(identity_x25519_public(kp)), hex(tv::identity_x25519_public));
    EXPECT_EQ(test::to_vec(kp.secret_bytes().span()), hex(tv::identity_seed));
    auto clamped = identity_x25519_secret(kp);
    EXPECT_EQ(clamped[0] & 7, 0);
    EXPECT_EQ(clamped[31] & 0xC0, 0x40);

    auto fresh = IdentityKeyPair::generate();
    EXPECT_FALSE(fresh.secret_bytes() == kp.secret_bytes());
    EXPECT_EQ(IdentityKeyPair::from_seed(fresh.secret_bytes().span()).verifying_key(), fresh.verifying_key());
}

class IdentityKeyFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("nolt_identity_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path write(const std::string& name, const std::string& content) {
        auto p = dir_ / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    std::filesystem::path dir_;
};

TEST_F(IdentityKeyFile, LayoutsAndTheirFailures) {
    auto kp = IdentityKeyPair::from_seed(test::arr<32>(tv::identity_seed));
    const std::string pub = base64_encode(kp.verifying_key());
    const std::string seed = base64_encode(kp.secret_bytes().span());
    const std::string tag = "N-OLT-IDENTITY-v1";
    const std::vector<std::uint8_t> s31(31, 1), s33(33, 1);
    const std::string unpadded = seed.substr(0, seed.size() - 1);
    const std::string spaced = seed.substr(0, 10) + " " + seed.substr(10);

    const struct {
        const char* what;
        std::string content;
        const char* error;  // null: loads the seed
    } cases[] = {
        {"keygen layout", tag + "\n" + pub + "\n" + seed + "\n", nullptr},
        {"CRLF line ends", tag + "\r\n" + pub + "\r\n" + seed + "\r\n", nullptr},
        {"no final line break", tag + "\n" + pub + "\n" + seed, nullptr},
        {"line 2 not read", tag + "\nnot base64 at all!\n" + seed + "\n", nullptr},
        {"tagged layout", tag + "\ned25519:" + pub + "\nanything\n" + seed + "\n", nullptr},
        {"tagged, bad public", tag + "\ned25519:" + pub + "!\nanything\n" + seed + "\n",
         "invalid key format: Invalid byte 33, offset 44."},
        {"3 lines with a tag read as keygen", tag + "\ned25519:???\n" + seed + "\n", nullptr},
        {"blanks around the seed", tag + "\n" + pub + "\n \t" + seed + "\t \n", nullptr},
        {"blank inside the seed", tag + "\n" + pub + "\n" + spaced + "\n",
         "invalid key format: Encoded text cannot have a 6-bit remainder."},
        {"31-byte seed", tag + "\n" + pub + "\n" + base64_encode(s31) + "\n",
         "invalid key format: Invalid signing key length"},
        {"33-byte seed", tag + "\n" + pub + "\n" + base64_encode(s33) + "\n",
         "invalid key format: Invalid signing key length"},
        {"seed without padding", tag + "\n" + pub + "\n" + unpadded + "\n", "invalid key format: Invalid padding"},
        {"byte-order mark", "\xEF\xBB\xBF" + tag + "\n" + pub + "\n" + seed + "\n",
         "invalid key format: Invalid identity key file format"},
        {"blank after the tag", tag + " \n" + pub + "\n" + seed + "\n",
         "invalid key format: Invalid identity key file format"},
        {"empty file", "", "invalid key format: Invalid identity key file format"},
        {"two lines", tag + "\n" + pub + "\n", "invalid key format: Invalid identity key file: too few lines"},
        {"not UTF-8", tag + "\n\xFF\n" + seed + "\n", "invalid key format: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        auto r = parse_identity_key_file(
            std::span(reinterpret_cast<const std::uint8_t*>(c.content.data()), c.content.size()));
        if (!c.error) {
            ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().display();
            EXPECT_EQ(r->verifying_key(), kp.verifying_key()) << c.what;
            EXPECT_TRUE(r->secret_bytes() == kp.secret_bytes()) << c.what;
        } else {
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.error().kind(), CoreErrorKind::InvalidKey);
            EXPECT_EQ(r.error().display(), c.error) << c.what;
        }
    }
}

// What the file holds is parsed as above; a file that cannot be read is a read failure
// with the system's message, never an invalid key.
TEST_F(IdentityKeyFile, LoadingReadsThenParses) {
    auto kp = IdentityKeyPair::from_seed(test::arr<32>(tv::identity_seed));
    const std::string good = "N-OLT-IDENTITY-v1\n" + base64_encode(kp.verifying_key()) + "\n" +
                             base64_encode(kp.secret_bytes().span()) + "\n";
    auto loaded = load_identity_key_file(write("good.key", good));
    ASSERT_TRUE(loaded.ok()) << loaded.error().format_chain();
    EXPECT_EQ(loaded->verifying_key(), kp.verifying_key());

    // The system's own words for what went wrong: on Linux "No such file or directory"
    // and "Is a directory"; Windows has its own.
    auto system_words = [](const std::filesystem::path& p) { return file::read_all(p, 64).error().message(); };
    EXPECT_EQ(file::read_all(dir_ / "absent.key", 64).error(), std::errc::no_such_file_or_directory);
    const std::pair<std::filesystem::path, std::vector<std::string>> cases[] = {
        {write("short.key", "N-OLT-IDENTITY-v1\n"), {"invalid key format: Invalid identity key file: too few lines"}},
        {dir_ / "absent.key", {"Failed to read the key file", system_words(dir_ / "absent.key")}},
        {dir_, {"Failed to read the key file", system_words(dir_)}},
    };
    for (const auto& [path, chain] : cases) {
        auto r = load_identity_key_file(path);
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_EQ(r.error().chain(), chain) << path;
    }
}

}  // namespace
}  // namespace nolt::core
