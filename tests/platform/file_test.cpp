#include "platform/file.hpp"

#include "platform/file_detail.hpp"
#include "platform/file_fixture.hpp"
#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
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

    // A folder in the file's place cannot be replaced: it is named at once, before anything
    // is made (on Windows the rename would be refused, again and again, as "Access is denied").
    fs::create_directories(dir_ / "taken" / "inside");
    auto taken = replace(dir_ / "taken", "x");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().step, WriteStep::Replace);
    EXPECT_EQ(taken.error().code, not_a_file_error(NotAFile::Folder)) << taken.error().code.message();
    EXPECT_EQ(error_text(taken.error().code), "it is a folder, not a regular file");
    EXPECT_EQ(entries(), 1u);
    EXPECT_TRUE(fs::is_directory(dir_ / "taken"));
}

// A link to a folder (a junction's likeness) is no file to replace either; the link stays,
// and so does all it leads to.
TEST_F(FileTest, ALinkToAFolderIsNamedNotReplaced) {
    fs::create_directory(dir_ / "real");
    std::error_code ec;
    fs::create_directory_symlink(dir_ / "real", dir_ / "link", ec);
    if (ec) GTEST_SKIP() << "no folder links here: " << ec.message();
    auto refused = replace(dir_ / "link", "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().step, WriteStep::Replace);
    EXPECT_EQ(refused.error().code, not_a_file_error(NotAFile::FolderLink)) << refused.error().code.message();
    EXPECT_EQ(error_text(refused.error().code), "it is a link to a folder (a junction), not a regular file");
    EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
    EXPECT_TRUE(fs::is_empty(dir_ / "real"));
    EXPECT_EQ(entries(), 2u) << "no temporary file is left";
}

// Only the permission bits of a file of the process's own user carry over to its
// replacement: never set-user-id, set-group-id or sticky, and nothing of a stranger's file.
TEST(NewFileMode, OnlyTheOwnFilesPermissionBitsCarryOver) {
    struct Case {
        const char* name;
        mode_t requested;
        std::optional<mode_t> own_existing;
        mode_t mode;
        bool exact;
    };
    const Case cases[] = {
        {"new, shared", 0644, std::nullopt, 0644, false},
        {"new, secret", 0600, std::nullopt, 0600, true},
        {"own file", 0644, 0640, 0640, true},
        {"own file with every bit", 0644, 06777, 0777, true},
        {"own sticky file", 0644, 01755, 0755, true},
        {"own file, secret", 0600, 06777, 0700, true},
        {"a stranger's file (given as none)", 0644, std::nullopt, 0644, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto chosen = detail::new_file_mode({.mode = c.requested}, c.own_existing);
        EXPECT_EQ(chosen.mode, c.mode);
        EXPECT_EQ(chosen.exact, c.exact);
    }
}

// A file is the process's own when its owner is the user the process runs as or the owner
// the system gives what the process makes: an elevated Windows run's files are owned by
// Administrators, its token's default owner, and must count as its own. Names stand for
// the SIDs (user ids here, where both are the effective user).
TEST(IsOwnFile, TheUserOrTheDefaultOwnerMakesAFileOnesOwn) {
    struct Case {
        const char* name;
        std::string owner, user, default_owner;
        bool own;
    };
    const Case cases[] = {
        {"the user's, a plain run", "alice", "alice", "alice", true},
        {"a stranger's, a plain run", "bob", "alice", "alice", false},
        {"an elevated run's own file", "Administrators", "alice", "Administrators", true},
        {"the user's, an elevated run", "alice", "alice", "Administrators", true},
        {"a stranger's, an elevated run", "SYSTEM", "alice", "Administrators", false},
        {"Administrators', a plain run", "Administrators", "alice", "alice", false},
        {"neither could be read", "alice", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detail::is_own_file(c.owner, c.user, c.default_owner), c.own);
    }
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
    auto r = read_all(dir_ / "big", 300000);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, big);
    EXPECT_EQ(read_all(dir_ / "none", 64).error(), std::errc::no_such_file_or_directory);

    put(dir_ / "latin1", "caf\xe9");
    EXPECT_TRUE(read_all(dir_ / "latin1", 64)) << "read_all does not look at the text";
    auto text = read_utf8(dir_ / "latin1", 64);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), not_utf8_error());
    EXPECT_EQ(text.error().message(), "stream did not contain valid UTF-8");
}

TEST(FileSizes, CapsAreWrittenInTheirLargestWholeUnit) {
    EXPECT_EQ(size_text(0), "0 bytes");
    EXPECT_EQ(size_text(1), "1 byte");
    EXPECT_EQ(size_text(64), "64 bytes");
    EXPECT_EQ(size_text(1000), "1000 bytes");
    EXPECT_EQ(size_text(64 * kKiB), "64 KiB");
    EXPECT_EQ(size_text(1536 * kKiB), "1536 KiB");
    EXPECT_EQ(size_text(kMiB), "1 MiB");
    EXPECT_EQ(size_text(64 * kMiB), "64 MiB");
    EXPECT_EQ(read_error_text(too_large_error(), kMiB, "a configuration file"),
              "it is larger than the 1 MiB a configuration file may be");
    EXPECT_EQ(read_error_text(not_a_file_error(NotAFile::Pipe), kMiB, "a configuration file"),
              "it is a pipe, not a regular file");
    EXPECT_TRUE(read_error_text(read_all("no-such-file-here", 64).error(), 64, "x").ends_with(" (os error 2)"));
    // The message form: the cap the same, a system error without its number.
    EXPECT_EQ(read_error_message(too_large_error(), kMiB, "a configuration file"),
              "it is larger than the 1 MiB a configuration file may be");
    const auto missing = read_all("no-such-file-here", 64).error();
    EXPECT_EQ(read_error_message(missing, 64, "x"), missing.message());
}

// What the read loop asks of the system, whatever the file says of itself: an endless or
// growing file is read to one byte beyond the cap and no further, and a claimed size beyond
// the cap is refused before anything is allocated or read.
TEST(ReadBounded, NeverReadsMoreThanOneByteBeyondTheCap) {
    struct Case {
        const char* name;
        std::size_t claimed;  // the size the file says it has
        std::size_t holds;    // what it gives; kEndless: no end
        std::size_t cap;
        bool too_large;
    };
    constexpr std::size_t kEndless = static_cast<std::size_t>(-1);
    const Case cases[] = {
        {"endless, claims nothing (a device, /proc)", 0, kEndless, 100000, true},
        {"grows past its claim", 10, kEndless, 5000, true},
        {"claims a sparse 100 GB", std::size_t{100} << 30, kEndless, kMiB, true},
        {"exactly the cap", 4096, 4096, 4096, false},
        {"shrank below its claim", 4096, 10, 4096, false},
        {"claims less than it holds, within the cap", 0, 70000, 100000, false},
        {"empty, cap 0", 0, 0, 0, false},
        {"one byte, cap 0", 0, 1, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t given = 0, calls = 0;
        auto read_some = [&](char* into, std::size_t want) -> Result<std::size_t, std::error_code> {
            ++calls;
            const std::size_t n = std::min(want, c.holds - given);
            std::fill(into, into + n, 'z');
            given += n;
            return n;
        };
        auto r = detail::read_bounded(c.claimed, c.cap, read_some);
        EXPECT_LE(given, c.cap + 1);
        if (c.too_large) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(is_too_large(r.error()));
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->size(), c.holds);
        }
        if (c.claimed > c.cap) {
            EXPECT_EQ(calls, 0u) << "refused on the claim alone";
        }
    }
}

// Each form of the whole-file read holds a file of its cap, and refuses one byte more.
TEST_F(FileTest, AFileLargerThanItsCapIsRefused) {
    put(dir_ / "f", std::string(1000, 'a'));
    EXPECT_EQ(read_all(dir_ / "f", 1000).value().size(), 1000u);
    EXPECT_EQ(read_utf8(dir_ / "f", 1000).value().size(), 1000u);
    EXPECT_EQ(read_no_follow(dir_ / "f", 1000).value().size(), 1000u);
    for (auto r : {read_all(dir_ / "f", 999), read_utf8(dir_ / "f", 999), read_no_follow(dir_ / "f", 999),
                   read_all(dir_ / "f", 0)}) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(is_too_large(r.error())) << r.error().message();
    }
}

// A sparse file that claims 100 GB is refused at once, never allocated or read.
TEST_F(FileTest, ASparseFileIsRefusedAtOnce) {
    const fs::path path = dir_ / "nolt_stats.json";
    put(path, "{");
    std::error_code ec;
    fs::resize_file(path, std::uintmax_t{100} << 30, ec);
    if (ec) GTEST_SKIP() << "no sparse file here: " << ec.message();
    const auto start = std::chrono::steady_clock::now();
    for (auto r : {read_all(path, 16 * kMiB), read_utf8(path, 16 * kMiB), read_no_follow(path, 16 * kMiB)}) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(is_too_large(r.error())) << r.error().message();
        EXPECT_EQ(read_error_text(r.error(), 16 * kMiB, "a statistics history"),
                  "it is larger than the 16 MiB a statistics history may be");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A folder is named as what it is, by every form of the read.
TEST_F(FileTest, AFolderIsNotReadAsAFile) {
    fs::create_directory(dir_ / "folder");
    for (auto r : {read_all(dir_ / "folder", 64), read_utf8(dir_ / "folder", 64),
                   read_no_follow(dir_ / "folder", 64)}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), not_a_file_error(NotAFile::Folder)) << r.error().message();
        EXPECT_TRUE(is_not_a_file(r.error()));
        EXPECT_EQ(error_text(r.error()), "it is a folder, not a regular file");
    }
}

TEST_F(FileTest, ReadsUpToItsCapWithoutFollowingALink) {
    put(dir_ / "pid", "12345");
    auto three = read_no_follow(dir_ / "pid", 3);
    auto exact = read_no_follow(dir_ / "pid", 5);
    auto all = read_no_follow(dir_ / "pid", 64);
    ASSERT_TRUE(exact && all);
    ASSERT_FALSE(three);
    EXPECT_TRUE(is_too_large(three.error())) << three.error().message();
    EXPECT_EQ(*exact, "12345");
    EXPECT_EQ(*all, "12345");
    EXPECT_EQ(read_no_follow(dir_ / "none", 64).error(), std::errc::no_such_file_or_directory);
}

// ENOENT and ERROR_FILE_NOT_FOUND are both 2.
TEST_F(FileTest, ErrorsAreShownWithTheSystemsMessageAndNumber) {
    const std::string text = error_text(read_all(dir_ / "none", 64).error());
    EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_GT(text.size(), std::string(" (os error 2)").size()) << "a message comes first";
    EXPECT_EQ(error_text(not_utf8_error()), "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace nolt::file
