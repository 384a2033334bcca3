#pragma once
// A scratch folder for the tests of folders held open, on either target, and the check that
// the file layer's work goes to the folder held whatever its path names by then.
#include "platform/file.hpp"
#include "platform/file_fixture.hpp"
#include "platform/folder.hpp"
#include "platform/instance_lock.hpp"
#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace nolt::platform {

// Open to everyone, so that the tests' own files can be made and read in what it protects.
inline constexpr SecurityDescriptor kSharedFolder{
    .protected_dacl = true, .allow_system = true, .allow_admins = true, .allow_everyone = true};

inline constexpr std::int64_t kKeptAt = 1781681544;  // 2026-06-17 07:32:24 UTC

// A read's text, or its error in words, so that a failure shows in the comparison.
inline std::string text_or_error(const Result<std::string, std::error_code>& read) {
    return read ? read.value() : "error: " + read.error().message();
}
// The error of a call that should have failed; a default one (no error) where it did not.
template <typename T, typename E>
E failure_of(const Result<T, E>& result) {
    return result ? E{} : result.error();
}
// What a removal did, or its error in words.
inline std::string outcome(const Result<bool, std::error_code>& removal) {
    if (!removal) return "error: " + removal.error().message();
    return removal.value() ? "removed" : "left";
}

class FolderTest : public file::FileTest {
protected:
    static Folder open_at(const std::filesystem::path& path) {
        auto opened = Folder::open(path, Folder::Links::Refuse, false);
        if (!opened) throw std::runtime_error("cannot open " + path.string() + ": " + opened.error().error.text());
        return std::move(opened).value();
    }
    static std::vector<std::string> names_in(const std::filesystem::path& folder) {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder))
            names.push_back(path_to_utf8(e.path().filename()));
        std::sort(names.begin(), names.end());
        return names;
    }

    // The folder "state", made in the scratch folder and held, holding "x" ("mine").
    Folder held_state() const {
        auto made = open_at(dir_).create_folder("state", kSharedFolder);
        if (!made) throw std::runtime_error("cannot make state: " + made.error().text());
        put(dir_ / "state" / "x", "mine");
        return std::move(made).value();
    }

    // Every form of the file layer once through `held`, each of which must land in `lands_in`,
    // the folder `held` was opened on, wherever that is now.
    static void expect_the_work_in(const Folder& held, const std::filesystem::path& lands_in) {
        ASSERT_TRUE(file::replace(held, "f", "one"));
        EXPECT_EQ(slurp(lands_in / "f"), "one");
        EXPECT_EQ(text_or_error(file::read_no_follow(held, "f", 64)), "one");
        EXPECT_EQ(text_or_error(file::read_utf8_no_follow(held, "f", 64)), "one");
        ASSERT_TRUE(file::rename_no_replace(held, "f", "g"));
        auto kept = file::keep_aside(held, "g", kKeptAt);
        ASSERT_TRUE(kept) << kept.error().message();
        EXPECT_EQ(slurp(lands_in / *kept), "one");
        EXPECT_EQ(outcome(file::remove_file(held, *kept)), "removed");

        put(lands_in / ".f.0123456789abcdef.tmp", "partial");
        EXPECT_EQ(file::remove_stale_temps(held, "f"), std::vector<std::filesystem::path>{".f.0123456789abcdef.tmp"});
        put(lands_in / "pid", "42");
        EXPECT_EQ(outcome(file::remove_if_holds(held, "pid", "42")), "removed");
        {
            auto lock = take_instance_lock(held, "run.lock");
            ASSERT_TRUE(lock) << lock.error().error.text();
            EXPECT_EQ(failure_of(probe_instance_lock(held, "run.lock")).error.code, kErrorLockViolation);
        }
        EXPECT_EQ(names_in(lands_in), std::vector<std::string>{"run.lock"});
    }
};

// The current folder for as long as it lives.
class CurrentFolder {
public:
    explicit CurrentFolder(const std::filesystem::path& folder) : before_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~CurrentFolder() { std::filesystem::current_path(before_); }
    CurrentFolder(const CurrentFolder&) = delete;
    CurrentFolder& operator=(const CurrentFolder&) = delete;

private:
    std::filesystem::path before_;
};

}  // namespace nolt::platform
