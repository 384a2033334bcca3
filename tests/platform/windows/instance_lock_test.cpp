// The lock outlives no holder: a process ended with TerminateProcess gives it up.
#include "platform/instance_lock.hpp"

#include "support/folder_lock.hpp"

#include "support/config_test_util.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <optional>
#include <cstdlib>
#include <string>
#include <thread>

namespace nolt::platform {
namespace {

using nolt::testing::take_instance_lock_at;

std::filesystem::path lock_test_program() {
    wchar_t path[MAX_PATH] = {};
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::filesystem::path(std::wstring(path, n));
}

// Run by InstanceLockHolder.AHolderEndedHardFreesTheLock as its child: takes the lock,
// says whether it holds it, and keeps it until it is ended from outside.
TEST(InstanceLockChild, HoldsTheLockUntilEnded) {
    wchar_t path[MAX_PATH] = {};
    const DWORD n = ::GetEnvironmentVariableW(L"NOLT_LOCK_CHILD", path, MAX_PATH);
    if (n == 0) GTEST_SKIP() << "run as a child only";
    auto lock = take_instance_lock_at(std::filesystem::path(std::wstring(path, n)));
    std::fflush(nullptr);
    const std::string answer = lock ? "<<held>>" : "<<refused>>";
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), answer.data(), static_cast<DWORD>(answer.size()), &written, nullptr);
    for (;;) ::Sleep(INFINITE);
}

TEST(InstanceLockHolder, AHolderEndedHardFreesTheLock) {
    nolt::testing::ScratchDir dir;
    const auto path = dir.path() / "run.lock";

    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read = nullptr;
    HANDLE out_write = nullptr;
    ASSERT_TRUE(::CreatePipe(&out_read, &out_write, &inherited, 0));
    ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdOutput = out_write;
    start.hStdError = out_write;
    std::wstring command =
        L"\"" + lock_test_program().wstring() + L"\" --gtest_filter=InstanceLockChild.HoldsTheLockUntilEnded";
    PROCESS_INFORMATION child{};
    ::SetEnvironmentVariableW(L"NOLT_LOCK_CHILD", path.c_str());
    const BOOL started =
        ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &child);
    ::SetEnvironmentVariableW(L"NOLT_LOCK_CHILD", nullptr);
    ::CloseHandle(out_write);
    ASSERT_TRUE(started) << ::GetLastError();

    // The child's answer, or the end of the pipe when it died first.
    std::string out;
    char chunk[512];
    DWORD n = 0;
    while (out.find("<<held>>") == std::string::npos && out.find("<<refused>>") == std::string::npos &&
           ::ReadFile(out_read, chunk, sizeof chunk, &n, nullptr) && n > 0) {
        out.append(chunk, n);
    }
    ::CloseHandle(out_read);
    const bool held = out.find("<<held>>") != std::string::npos;
    std::optional<InstanceLockRefusal> refusal;
    if (held) {
        auto refused = take_instance_lock_at(path);
        if (!refused.ok()) refusal = refused.error();
    }
    ::TerminateProcess(child.hProcess, 9);
    ::WaitForSingleObject(child.hProcess, INFINITE);
    ::CloseHandle(child.hThread);
    ::CloseHandle(child.hProcess);
    ASSERT_TRUE(held) << "the child never took the lock: " << out;
    ASSERT_TRUE(refusal.has_value()) << "taken while the child held it";
    EXPECT_EQ(refusal->error.code, kErrorLockViolation);
    EXPECT_EQ(refusal->holder, child.dwProcessId);

    // Windows drops a dead process's locks when it gets to them, not always by the time the
    // process reads as ended: the lock comes free within a bounded wait.
    bool taken = false;
    for (int i = 0; i < 1000 && !taken; ++i) {
        taken = take_instance_lock_at(path).ok();
        if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(taken) << "the lock stayed held 10 s after its holder ended";
}

// A holder that is writing its process id holds the text's bytes locked: a refused taker
// then names nobody rather than a mix of the old id's digits and the new one's.
TEST(InstanceLockWindows, ATakerReadsNoHolderWhileTheTextIsBeingWritten) {
    nolt::testing::ScratchDir dir;
    const auto path = dir.path() / "run.lock";
    auto held = take_instance_lock_at(path);
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(take_instance_lock_at(path).error().holder, ::GetCurrentProcessId());

    // The holder's lock of the text, as it is while it writes.
    const HANDLE writer = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    OVERLAPPED text{};
    ASSERT_TRUE(::LockFileEx(writer, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                             static_cast<DWORD>(detail::kHolderTextMax), 0, &text));
    auto refused = take_instance_lock_at(path);
    ::UnlockFileEx(writer, 0, static_cast<DWORD>(detail::kHolderTextMax), 0, &text);
    ::CloseHandle(writer);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().error.code, kErrorLockViolation);
    EXPECT_EQ(refused.error().holder, std::nullopt);
    EXPECT_EQ(take_instance_lock_at(path).error().holder, ::GetCurrentProcessId());
}

}  // namespace
}  // namespace nolt::platform
