#include "platform/file_attributes.hpp"
#include "platform/security_descriptor.hpp"

#include "support/test_pki.hpp"

#include <gtest/gtest.h>

namespace nolt::platform {
namespace {

TEST(SidText, RoundTripsAndRefusals) {
    struct Case {
        const char* text;
        const char* back;  // nullptr: refused
    };
    const Case cases[] = {
        {"S-1-5-18", "S-1-5-18"},
        {"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
         "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"},
        {"S-1-0", "S-1-0"},
        {"S-1-4294967296-7", "S-1-0x000100000000-7"},
        {"S-1-5-4294967296", nullptr},
        {"S-2-5-18", nullptr},
        {"S-1-5-", nullptr},
        {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"},
        {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto sid = convert_string_sid_to_sid(widen_path(c.text));
        if (!c.back) {
            ASSERT_FALSE(sid.ok());
            EXPECT_EQ(sid.error().code, kErrorInvalidSid);
            continue;
        }
        ASSERT_TRUE(sid.ok());
        EXPECT_EQ(sid->size(), 8u + 4 * (*sid)[1]);
        EXPECT_EQ(narrow_path(*convert_sid_to_string_sid(*sid)), c.back);
    }
    std::uint32_t size = 0;
    EXPECT_EQ(create_well_known_sid(kWinLocalSystemSid, {}, size), kErrorInsufficientBuffer);
    EXPECT_EQ(size, 12u);
}

TEST(FileAttributes, LinksAndMissingElements) {
    nolt::tls::testing::TempDir dir;
    const auto file = dir.write("file", "x");
    std::filesystem::create_directory(dir.path() / "folder");
    std::filesystem::create_directory_symlink(dir.path() / "folder", dir.path() / "junction");
    std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "dangling");
    struct Case {
        std::filesystem::path path;
        std::uint32_t attributes;  // 0: the error below
        std::uint32_t error;
    };
    const Case cases[] = {
        {file, kFileAttributeNormal, 0},
        {dir.path() / "folder", kFileAttributeDirectory, 0},
        {dir.path() / "junction", kFileAttributeReparsePoint | kFileAttributeDirectory, 0},
        {dir.path() / "dangling", kFileAttributeReparsePoint, 0},
        {dir.path() / "missing", 0, kErrorFileNotFound},
        {dir.path() / "missing" / "below", 0, kErrorPathNotFound},
        {file / "below", 0, kErrorPathNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto got = get_file_attributes(widen_path(c.path.native()));
        if (c.attributes) {
            ASSERT_TRUE(got.ok());
            EXPECT_EQ(*got, c.attributes);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().code, c.error);
        }
    }
}

}  // namespace
}  // namespace nolt::platform
