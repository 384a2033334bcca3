// The file layer's Windows half: DACLs and byte-range locks.
#include "platform/file.hpp"

#include "platform/file_fixture.hpp"
#include "platform/windows/replace_security.hpp"
#include "platform/windows/win32.hpp"
#include "support/windows/dacl.hpp"

#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>
#include <winioctl.h>
#include <aclapi.h>

#include <chrono>
#include <cstdint>
#include <cwchar>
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
// entries) and takes nothing from the file it replaces, whatever the mode says. Nor does a
// file of another owner hand its access list on: a stranger who may write the folder put it
// there.
TEST(TempFileSecurity, AFolderProtectedFileAsksForNoDescriptorOfItsOwn) {
    const std::wstring owner_only = L"D:P(A;;FA;;;" + user_sid() + L")";
    struct Case {
        const char* name;
        ReplaceOptions options;
        bool target_is_regular_file;
        bool target_is_own;
        const wchar_t* exact;  // the descriptor handed to CreateFileW, or none
        bool keep_target_dacl;
    };
    const Case cases[] = {
        {"folder's, over a file", {.mode = 0600, .inherit_folder_security = true}, true, true, nullptr, false},
        {"folder's, shared mode", {.mode = 0644, .inherit_folder_security = true}, true, true, nullptr, false},
        {"secret", {.mode = 0600}, true, true, owner_only.c_str(), false},
        {"secret, over a stranger's file", {.mode = 0600}, true, false, owner_only.c_str(), false},
        {"shared, over a file", {.mode = 0644}, true, true, nullptr, true},
        {"shared, over a stranger's file", {.mode = 0644}, true, false, nullptr, false},
        {"shared, new", {.mode = 0644}, false, false, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        detail::TempFileSecurity asked;
        ASSERT_EQ(detail::temp_file_security(c.options, c.target_is_regular_file, c.target_is_own, asked), 0u);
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
    EXPECT_EQ(read_all(dir_, 64).error(), not_a_file_error(NotAFile::Folder));
}

// A named pipe reached by a path is never read: its server would choose when, if ever, the
// read ends. The open passes SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION (which only a
// Windows machine can show being honoured), and the type is checked on the handle at once.
TEST_F(FileTest, ANamedPipeIsRefusedAtOnce) {
    const std::wstring name = L"\\\\.\\pipe\\nolt-file-test-" + std::to_wstring(::GetCurrentProcessId());
    // One instance for each open below: a connected instance takes no second client.
    platform::win32::Handle servers[2];
    for (auto& server : servers) {
        server = platform::win32::Handle(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND,
                                                            PIPE_TYPE_BYTE | PIPE_WAIT, 2, 4096, 4096, 0, nullptr));
        ASSERT_TRUE(server) << ::GetLastError();
    }
    const auto start = std::chrono::steady_clock::now();
    auto r = read_all(fs::path(name), kMiB);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), not_a_file_error(NotAFile::Pipe)) << r.error().message();
    auto text = read_utf8(fs::path(name), kMiB);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), not_a_file_error(NotAFile::Pipe)) << text.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A sparse file that claims 100 GB is refused on its claim, never allocated or read.
TEST_F(FileTest, ASparseFileIsRefusedOnItsClaim) {
    const fs::path path = dir_ / "nolt_stats.json";
    {
        platform::win32::Handle f(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
        ASSERT_TRUE(f);
        DWORD returned = 0;
        (void)::DeviceIoControl(f.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
        LARGE_INTEGER end{};
        end.QuadPart = std::int64_t{100} << 30;
        if (!::SetFilePointerEx(f.get(), end, nullptr, FILE_BEGIN) || !::SetEndOfFile(f.get()))
            GTEST_SKIP() << "no sparse file here: " << ::GetLastError();
    }
    for (auto r : {read_all(path, 16 * kMiB), read_no_follow(path, 16 * kMiB)}) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(is_too_large(r.error())) << r.error().message();
    }
}

// A folder's link (what a junction is to a replacement) at the target is named at once,
// never retried as a refused rename; the link stays, and what it leads to is untouched.
TEST_F(FileTest, AFolderLinkAtTheTargetIsNamedAtOnce) {
    fs::create_directory(dir_ / "real");
    const fs::path link = dir_ / "nolt.pid";
    if (!::CreateSymbolicLinkW(link.c_str(), (dir_ / "real").c_str(),
                               SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        GTEST_SKIP() << "no folder link here: " << ::GetLastError();
    // Wine answers the call but makes no link a later open can see.
    const DWORD attributes = ::GetFileAttributesW(link.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        GTEST_SKIP() << "the folder link made is not there";
    auto refused = replace(link, "42");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().step, WriteStep::Replace);
    EXPECT_EQ(refused.error().code, not_a_file_error(NotAFile::FolderLink)) << refused.error().code.message();
    EXPECT_TRUE(fs::is_empty(dir_ / "real"));
    EXPECT_EQ(entries(), 2u) << "no temporary file is left";
}

// The owners a replacement counts as the process's own: its token's user, and its token's
// default owner, which owns what an elevated run makes (Administrators); anyone else is a
// stranger.
TEST(IsCurrentOwner, TheTokensUserAndDefaultOwnerAreOnesOwn) {
    auto user = platform::win32::current_user_sid();
    auto default_owner = platform::win32::current_default_owner_sid();
    ASSERT_FALSE(user.empty());
    ASSERT_FALSE(default_owner.empty());
    EXPECT_TRUE(detail::is_current_owner(user.data()));
    EXPECT_TRUE(detail::is_current_owner(default_owner.data()));
    for (const wchar_t* text : {L"S-1-5-18", L"S-1-5-32-544", L"S-1-1-0"}) {
        SCOPED_TRACE(::testing::Message() << std::string(text, text + std::wcslen(text)));
        PSID other = nullptr;
        ASSERT_TRUE(::ConvertStringSidToSidW(text, &other));
        const bool is_either = ::EqualSid(other, user.data()) || ::EqualSid(other, default_owner.data());
        EXPECT_EQ(detail::is_current_owner(other), is_either);
        ::LocalFree(other);
    }
    EXPECT_FALSE(detail::is_current_owner(nullptr));
}

// A device (NUL here: it ends at once, but CON or another would not) is not read either.
TEST_F(FileTest, ADeviceIsRefused) {
    auto r = read_all(fs::path(L"NUL"), kMiB);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_not_a_file(r.error())) << r.error().message();
    EXPECT_EQ(r.error(), not_a_file_error(NotAFile::Device)) << r.error().message();
}

// The owner a replacement compares with the process's own user, read through the handle.
TEST_F(FileTest, AFileOfOnesOwnIsToldFromAStrangers) {
    const fs::path path = dir_ / "f";
    put(path, "x");
    auto owned = [&] {
        platform::win32::Handle f(::CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                OPEN_EXISTING, 0, nullptr));
        EXPECT_TRUE(f);
        return detail::owned_by_current_user(f.get());
    };
    EXPECT_TRUE(owned());
    // Given to LocalSystem, where the system lets the owner be set (Wine keeps it when its
    // prefix's file system holds extended attributes).
    PSID system = nullptr;
    ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-5-18", &system));
    const DWORD set = ::SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT,
                                              OWNER_SECURITY_INFORMATION, system, nullptr, nullptr, nullptr);
    ::LocalFree(system);
    if (set != ERROR_SUCCESS) GTEST_SKIP() << "the owner could not be set here: " << set;
    PSID owner = nullptr;
    platform::win32::LocalPtr<PSECURITY_DESCRIPTOR> sd;
    ASSERT_EQ(::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                      nullptr, nullptr, &sd.p),
              static_cast<DWORD>(ERROR_SUCCESS));
    LPWSTR owner_text = nullptr;
    ASSERT_TRUE(::ConvertSidToStringSidW(owner, &owner_text));
    const std::wstring now = owner_text;
    ::LocalFree(owner_text);
    if (now != L"S-1-5-18") GTEST_SKIP() << "the owner set is not kept here";
    EXPECT_FALSE(owned());
}

}  // namespace
}  // namespace nolt::file
