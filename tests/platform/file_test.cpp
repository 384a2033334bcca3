#include "platform/file.hpp"

#include "platform/file_fixture.hpp"
#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace nolt::file {
namespace {

namespace fs = std::filesystem;

TEST_F(FileTest, ReplacementWritesTheTextAndLeavesNoTemporaryFile) {
    const fs::path path = dir_ / "f";
    for (const char* text : {"first", "", "second, longer than the first"}) {
        auto r = replace(path, text);
        ASSERT_TRUE(r) << r.error().code.message();
        EXPECT_EQ(slurp(path), text);
        EXPECT_EQ(entries(), 1u) << "no temporary file is left beside it";
    }
    // A name that is not ASCII reaches the system as the same text.
    const fs::path named = dir_ / platform::path_from_utf8("\xC3\xA9t\xC3\xA9-\xE2\x82\xAC.json");
    ASSERT_TRUE(replace(named, "x"));
    EXPECT_EQ(slurp(named), "x");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(platform::path_to_utf8(e.path().filename()));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"f", "\xC3\xA9t\xC3\xA9-\xE2\x82\xAC.json"}));
}

TEST_F(FileTest, FailuresNameTheirStepAndLeaveNothingBehind) {
    auto missing = replace(dir_ / "no" / "f", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().step, WriteStep::Open);
    EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);

    // A folder in the file's place cannot be replaced.
    fs::create_directories(dir_ / "taken" / "inside");
    auto taken = replace(dir_ / "taken", "x");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().step, WriteStep::Replace);
    EXPECT_EQ(entries(), 1u);
    EXPECT_TRUE(fs::is_directory(dir_ / "taken"));
}

// A fixed temporary name is never taken over: whatever is there already (a crash's
// leftover, a link planted by someone) fails the write and stays as it was.
TEST_F(FileTest, AFixedTemporaryNameIsCreatedExclusively) {
    const fs::path target = dir_ / "state.json", temp = dir_ / "state.json.tmp";
    ASSERT_TRUE(replace(target, "one", {.temp_name = temp.filename()}));
    EXPECT_EQ(slurp(target), "one");
    EXPECT_FALSE(fs::exists(temp));
    put(temp, "leftover");
    auto refused = replace(target, "two", {.temp_name = temp.filename()});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().step, WriteStep::Open);
    EXPECT_EQ(slurp(target), "one");
    EXPECT_EQ(slurp(temp), "leftover");
}

// The sweep at start-up takes exactly the names replace() gives its temporary files;
// what else is ours and what a write still holds is the systems' own business (see
// the tests of each half).
TEST_F(FileTest, StaleTemporaryFilesAreThoseNamedLikeOurs) {
    const fs::path target = dir_ / "nolt.pid";
    put(target, "42");
    struct Entry {
        const char* name;
        bool removed;
    };
    const Entry files[] = {
        {".nolt.pid.0123456789abcdef.tmp", true},
        {".nolt.pid.ffffffffffffffff.tmp", true},
        {".nolt.pid.0123456789abcde.tmp", false},       // one digit short
        {".nolt.pid.0123456789abcdef0.tmp", false},     // one digit long
        {".nolt.pid.0123456789abcdeg.tmp", false},      // not hexadecimal
        {".nolt.pid.0123456789abcdef.tmp.bak", false},  // something else's
        {"nolt.pid.0123456789abcdef.tmp", false},       // no leading dot
        {".nolt.pidx0123456789abcdef.tmp", false},
        {".nolt.pi.0123456789abcdef.tmp", false},       // another file's
        {".xnolt.pid.0123456789abcdef.tmp", false},
    };
    for (const auto& f : files) put(dir_ / f.name, "partial");
    fs::create_directory(dir_ / ".nolt.pid.2222222222222222.tmp");

    auto removed = remove_stale_temps(target);
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<fs::path>{dir_ / ".nolt.pid.0123456789abcdef.tmp",
                                              dir_ / ".nolt.pid.ffffffffffffffff.tmp"}));
    for (const auto& f : files) EXPECT_EQ(fs::exists(dir_ / f.name), !f.removed) << f.name;
    EXPECT_TRUE(fs::is_directory(dir_ / ".nolt.pid.2222222222222222.tmp"));
    EXPECT_EQ(slurp(target), "42");
    // A target in the current folder is looked for there.
    EXPECT_TRUE(remove_stale_temps("no-such-file-here").empty());
}

// A file that could not be read is kept for a person to look at: moved to a name of its
// own beside it, past every name an earlier keep took, never over anything.
TEST_F(FileTest, ADamagedFileIsKeptAsideUnderANameOfItsOwn) {
    const fs::path path = dir_ / "nolt_stats.json";
    constexpr std::int64_t kWhen = 1781681544;  // 2026-06-17 07:32:24 UTC
    EXPECT_EQ(damaged_name(path, kWhen, 1), dir_ / "nolt_stats.damaged-20260617T073224Z.json");
    EXPECT_EQ(damaged_name(path, kWhen, 3), dir_ / "nolt_stats.damaged-20260617T073224Z-3.json");
    put(damaged_name(path, kWhen, 1), "earlier");
    fs::create_directory(damaged_name(path, kWhen, 2));
    put(path, "{\"entries\": [");
    auto kept = keep_aside(path, kWhen);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(*kept, damaged_name(path, kWhen, 3));
    EXPECT_EQ(slurp(*kept), "{\"entries\": [");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(slurp(damaged_name(path, kWhen, 1)), "earlier");
    EXPECT_TRUE(fs::is_directory(damaged_name(path, kWhen, 2)));

    auto nothing = keep_aside(path, kWhen);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), std::errc::no_such_file_or_directory);

    put(dir_ / "a", "A");
    auto refused = rename_no_replace(dir_ / "a", *kept);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is_already_exists(refused.error())) << refused.error().message();
    EXPECT_EQ(slurp(dir_ / "a"), "A");
    EXPECT_EQ(slurp(*kept), "{\"entries\": [");
}

TEST_F(FileTest, ReadsWholeFilesAndReportsTheSystemsError) {
    std::string big(300000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    put(dir_ / "big", big);
    auto r = read_all(dir_ / "big");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, big);
    EXPECT_EQ(read_all(dir_ / "none").error(), std::errc::no_such_file_or_directory);

    put(dir_ / "latin1", "caf\xe9");
    EXPECT_TRUE(read_all(dir_ / "latin1")) << "read_all does not look at the text";
    auto text = read_utf8(dir_ / "latin1");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), not_utf8_error());
    EXPECT_EQ(text.error().message(), "stream did not contain valid UTF-8");
}

TEST_F(FileTest, ReadsAtMostWhatIsAskedWithoutFollowingALink) {
    put(dir_ / "pid", "12345");
    auto three = read_no_follow(dir_ / "pid", 3);
    auto all = read_no_follow(dir_ / "pid", 64);
    ASSERT_TRUE(three && all);
    EXPECT_EQ(*three, "123");
    EXPECT_EQ(*all, "12345");
    EXPECT_EQ(read_no_follow(dir_ / "none", 64).error(), std::errc::no_such_file_or_directory);
}

// ENOENT and ERROR_FILE_NOT_FOUND are both 2.
TEST_F(FileTest, ErrorsAreShownWithTheSystemsMessageAndNumber) {
    const std::string text = error_text(read_all(dir_ / "none").error());
    EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_GT(text.size(), std::string(" (os error 2)").size()) << "a message comes first";
    EXPECT_EQ(error_text(not_utf8_error()), "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace nolt::file
