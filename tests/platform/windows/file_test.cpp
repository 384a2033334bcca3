// The file layer's Windows half: DACLs and byte-range locks.
#include "platform/file.hpp"

#include "platform/file_fixture.hpp"
#include "platform/windows/replace_security.hpp"
#include "platform/windows/win32.hpp"
#include "support/windows/dacl.hpp"

#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>

#include <chrono>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace nolt::file {
namespace {

namespace fs = std::filesystem;
using nolt::testing::dacl_of;
using nolt::testing::set_dacl;
using nolt::testing::user_sid;

// An owner-only mode takes everyone else's access away, from a new file or an existing
// one. (Wine keeps DACLs only as far as Unix mode bits carry them, so that is what this
// can see; an existing file's DACL kept under another mode is beyond it.)
TEST_F(FileTest, AnOwnerOnlyFileGrantsNobodyElse) {
    const std::wstring user = user_sid();
    const std::wstring readable_dacl = L"D:P(A;;FA;;;" + user + L")(A;;FR;;;WD)";
    struct Case {
        const char* name;
        const std::wstring* existing;
        mode_t requested;
    };
    const Case cases[] = {
        {"new secret", nullptr, 0600},
        {"secret over a readable file", &readable_dacl, 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_ / "f";
        fs::remove(path);
        if (c.existing) {
            put(path, "old");
            set_dacl(path, *c.existing);
            ASSERT_NE(dacl_of(path).find(L";;;WD)"), std::wstring::npos);
        }
        auto r = replace(path, "new text", {.mode = c.requested});
        ASSERT_TRUE(r) << r.error().code.message();
        EXPECT_EQ(slurp(path), "new text");
        const std::wstring dacl = dacl_of(path);
        EXPECT_NE(dacl.find(L"(A;;FA;;;" + user + L")"), std::wstring::npos) << "the user keeps full access";
        EXPECT_EQ(dacl.find(L";;;WD)"), std::wstring::npos) << "everyone else reads nothing";
        EXPECT_EQ(entries(), 1u);
    }
}

// What a replacement asks the system to protect its temporary file with. Wine keeps no
// descriptor a file is created with, so the request itself is what is read here: a file
// protected as its folder is created with no descriptor at all (the folder's inheritable
// entries) and takes nothing from the file it replaces, whatever the mode says.
TEST(TempFileSecurity, AFolderProtectedFileAsksForNoDescriptorOfItsOwn) {
    const std::wstring owner_only = L"D:P(A;;FA;;;" + user_sid() + L")";
    struct Case {
        const char* name;
        ReplaceOptions options;
        bool target_is_regular_file;
        const wchar_t* exact;  // the descriptor handed to CreateFileW, or none
        bool keep_target_dacl;
    };
    const Case cases[] = {
        {"folder's, over a file", {.mode = 0600, .inherit_folder_security = true}, true, nullptr, false},
        {"folder's, shared mode", {.mode = 0644, .inherit_folder_security = true}, true, nullptr, false},
        {"secret", {.mode = 0600}, true, owner_only.c_str(), false},
        {"shared, over a file", {.mode = 0644}, true, nullptr, true},
        {"shared, new", {.mode = 0644}, false, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        detail::TempFileSecurity asked;
        ASSERT_EQ(detail::temp_file_security(c.options, c.target_is_regular_file, asked), 0u);
        EXPECT_EQ(asked.keep_target_dacl, c.keep_target_dacl);
        ASSERT_EQ(asked.use_exact, c.exact != nullptr);
        if (!c.exact) continue;
        platform::win32::LocalPtr<LPWSTR> text;
        ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(asked.exact.get(), SDDL_REVISION_1,
                                                                          DACL_SECURITY_INFORMATION, &text.p, nullptr));
        EXPECT_EQ(std::wstring(text.p), c.exact);
    }
}

// A replaced file hands its DACL to the new one, read into a buffer the system allocated.
// That buffer has one owner: it once passed by copy, so it was freed before the DACL in it
// was applied and twice more after, freeing blocks the process heap had since handed to
// others (a thread's fiber-local data, read back as garbage at exit). Wine refuses a
// second free of a block still free, so only the ownership itself can be checked here.
TEST(LocalPtr, MovesHandTheBufferOverAndNeverCopy) {
    using Sd = platform::win32::LocalPtr<PSECURITY_DESCRIPTOR>;
    static_assert(!std::is_copy_constructible_v<Sd> && !std::is_copy_assignable_v<Sd>);
    Sd a;
    a.p = ::LocalAlloc(LMEM_FIXED, 64);
    ASSERT_NE(a.p, nullptr);
    const void* held = a.p;
    Sd b(std::move(a));
    EXPECT_EQ(a.p, nullptr);
    EXPECT_EQ(b.p, held);
    Sd c;
    c = std::move(b);
    EXPECT_EQ(b.p, nullptr);
    EXPECT_EQ(c.p, held);
}

// Never one a write still holds: its lock says so. (Wine makes no reparse points, so the
// links of the Linux half's test have no counterpart here.)
TEST_F(FileTest, AStaleTemporaryFileAWriteHoldsStays) {
    const fs::path target = dir_ / "nolt.pid";
    put(target, "42");
    const fs::path busy = dir_ / ".nolt.pid.3333333333333333.tmp";
    put(busy, "being written");
    HANDLE writer = ::CreateFileW(busy.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    OVERLAPPED at{};
    ASSERT_TRUE(::LockFileEx(writer, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at));

    EXPECT_TRUE(remove_stale_temps(target).empty());
    EXPECT_TRUE(fs::exists(busy));

    // Once its writer has gone, the held one is a leftover like the others.
    ::CloseHandle(writer);
    EXPECT_EQ(remove_stale_temps(target), std::vector<fs::path>{busy});
    EXPECT_FALSE(fs::exists(busy));
}

// A reader of the old content holds the name for a moment; a replace waits that out, and
// reports a hold that lasts without losing the old content or leaving its temporary file.
TEST_F(FileTest, AReplaceWaitsOutABriefReaderAndReportsALastingOne) {
    const fs::path target = dir_ / "nolt_stats.json";
    put(target, "old");
    auto open_reader = [&] {
        return ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    };

    HANDLE brief = open_reader();
    ASSERT_NE(brief, INVALID_HANDLE_VALUE);
    std::thread closer([brief] {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        ::CloseHandle(brief);
    });
    const auto replaced = replace(target, "new");
    closer.join();
    EXPECT_TRUE(replaced) << replaced.error().code.message();
    EXPECT_EQ(slurp(target), "new");

    HANDLE lasting = open_reader();
    ASSERT_NE(lasting, INVALID_HANDLE_VALUE);
    const auto refused = replace(target, "newer");
    ::CloseHandle(lasting);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().step, WriteStep::Replace);
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(FileTest, AFolderIsNotAFileToRead) {
    EXPECT_EQ(read_all(dir_).error().value(), ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace nolt::file
