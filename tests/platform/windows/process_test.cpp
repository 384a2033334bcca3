// Processes on Windows: starting one, the tasklist query, process and token queries.
#include "platform/known_folders.hpp"
#include "platform/process_list.hpp"
#include "platform/process_query.hpp"
#include "platform/process_run.hpp"
#include "platform/token.hpp"
#include "platform/windows/win32.hpp"

#include "support/config_test_util.hpp"

#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace nolt::platform {
namespace {

constexpr std::uint32_t kNoSuchPid = 0xFFFFFFF0u;  // a multiple of 4, as PIDs are, but never given

std::filesystem::path own_program() {
    wchar_t path[MAX_PATH] = {};
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::filesystem::path(std::wstring(path, n));
}

// Run by ProcessRun.ArgumentsAndEnvironmentArriveExactly as its child: prints the
// arguments as the C runtime split them, one per line, and the environment to stderr.
TEST(ProcessRunChild, EchoesWhatItGot) {
    if (!std::getenv("NOLT_ECHO_CHILD")) GTEST_SKIP() << "run as a child only";
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    std::string out;
    for (int i = 2; i < argc; ++i) out += "[" + narrow_path(std::u16string(argv[i], argv[i] + std::wcslen(argv[i]))) + "]\n";
    ::LocalFree(argv);
    // Written as bytes, past the C runtime's text mode, between marks that set it apart
    // from the test framework's own lines.
    auto put = [](DWORD which, const std::string& text) {
        const std::string marked = "<<" + text + ">>";
        DWORD written = 0;
        ::WriteFile(::GetStdHandle(which), marked.data(), static_cast<DWORD>(marked.size()), &written, nullptr);
    };
    std::fflush(nullptr);
    put(STD_OUTPUT_HANDLE, out);
    wchar_t echo[64] = {};
    const DWORD n = ::GetEnvironmentVariableW(L"NOLT_ECHO_CHILD", echo, 64);
    put(STD_ERROR_HANDLE, "echo=" + narrow_path(std::u16string(echo, echo + n)) + " path=" +
                              (::GetEnvironmentVariableW(L"PATH", nullptr, 0) ? "set" : "unset"));
    std::_Exit(7);
}

TEST(ProcessRun, ArgumentsAndEnvironmentArriveExactly) {
    const std::vector<std::string> args = {"--gtest_filter=ProcessRunChild.EchoesWhatItGot",
                                           "plain",
                                           "two words",
                                           "",
                                           "say \"hi\"",
                                           "tail\\",
                                           "C:\\dir with space\\",
                                           "\xC3\xA9t\xC3\xA9"};
    const std::vector<std::string> env = {"NOLT_ECHO_CHILD=yes \xE2\x82\xAC", "SystemRoot=C:\\windows"};
    auto ran = run_process(own_program(), args, env);
    ASSERT_TRUE(ran.ok()) << ran.error().text();
    EXPECT_EQ(ran->exit_code, 7u);
    EXPECT_NE(ran->out.find("<<[plain]\n[two words]\n[]\n[say \"hi\"]\n[tail\\]\n[C:\\dir with space\\]\n"
                            "[\xC3\xA9t\xC3\xA9]\n>>"),
              std::string::npos)
        << ran->out;
    EXPECT_NE(ran->err.find("<<echo=yes \xE2\x82\xAC path=unset>>"), std::string::npos)
        << "exactly the given environment, nothing inherited: " << ran->err;
}

TEST(ProcessRun, AProgramThatCannotStart) {
    auto missing = run_process(own_program().parent_path() / "no-such-program.exe", {}, {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, kErrorFileNotFound);
}

// Writes text to a file whole: under a temporary name first, so a reader never sees half.
void write_whole(const std::wstring& path, const std::string& text) {
    const std::wstring part = path + L".part";
    win32::Handle file(::CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    DWORD written = 0;
    ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    file.reset();
    ::MoveFileExW(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

std::wstring environment_value(const wchar_t* name) {
    wchar_t value[MAX_PATH] = {};
    const DWORD n = ::GetEnvironmentVariableW(name, value, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::wstring(value, n) : std::wstring();
}

// Run by ProcessRun.TheChildEndsWithItsParent as the child of the process in the middle:
// writes its pid to the file NOLT_LINGER_CHILD names, then lingers a minute.
TEST(ProcessRunChild, Lingers) {
    const std::wstring file = environment_value(L"NOLT_LINGER_CHILD");
    if (file.empty()) GTEST_SKIP() << "run as a child only";
    write_whole(file, std::to_string(::GetCurrentProcessId()) + "\n");
    ::Sleep(60000);
    std::_Exit(0);
}

// Run by ProcessRun.TheChildEndsWithItsParent as the process in the middle: starts the
// lingering child through run_process and waits for it, as nolt waits for PowerShell.
TEST(ProcessRunMiddle, StartsALingeringChild) {
    const std::wstring file = environment_value(L"NOLT_MIDDLE_CHILD");
    if (file.empty()) GTEST_SKIP() << "run as a middle process only";
    const std::vector<std::string> args = {"--gtest_filter=ProcessRunChild.Lingers"};
    const std::vector<std::string> env = {"NOLT_LINGER_CHILD=" + narrow_path(win32::u16(file)),
                                          "SystemRoot=" + narrow_path(win32::u16(environment_value(L"SystemRoot")))};
    auto ran = run_process(own_program(), args, env);
    std::_Exit(ran.ok() ? 0 : 3);
}

// Ends a process on every way out of the test.
struct EndedAtExit {
    HANDLE process;
    ~EndedAtExit() {
        if (process) ::TerminateProcess(process, 9);
    }
};

TEST(ProcessRun, TheChildEndsWithItsParent) {
    using namespace std::chrono_literals;
    nolt::testing::ScratchDir dir;
    const std::wstring file = (dir.path() / "child.txt").wstring();
    std::wstring command =
        L"\"" + own_program().wstring() + L"\" --gtest_filter=ProcessRunMiddle.StartsALingeringChild";
    STARTUPINFOW start{};
    start.cb = sizeof start;
    PROCESS_INFORMATION started{};
    ::SetEnvironmentVariableW(L"NOLT_MIDDLE_CHILD", file.c_str());
    const BOOL ok = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                                     nullptr, &start, &started);
    ::SetEnvironmentVariableW(L"NOLT_MIDDLE_CHILD", nullptr);
    ASSERT_TRUE(ok) << ::GetLastError();
    win32::Handle middle(started.hProcess);
    win32::Handle middle_thread(started.hThread);
    EndedAtExit middle_ends{middle.get()};

    // The child's pid, once it runs; the middle process ending first is a failure.
    std::string report;
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         report.empty() && std::chrono::steady_clock::now() < until;) {
        report = nolt::testing::read_file(dir.path() / "child.txt");
        if (!report.empty()) break;
        DWORD code = 0;
        ASSERT_TRUE(::GetExitCodeProcess(middle.get(), &code) && code == STILL_ACTIVE)
            << "the middle process ended with " << code << " before its child came up";
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(report.empty()) << "the middle process's child never came up in 60 s";
    const auto pid = static_cast<DWORD>(std::stoul(report));
    win32::Handle child(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION, FALSE, pid));
    ASSERT_TRUE(child) << "pid " << pid << ": " << ::GetLastError();
    EndedAtExit child_ends{child.get()};
    // In a job; which kind shows in its end below (Wine answers a job's limits with zeros).
    BOOL in_job = FALSE;
    ASSERT_TRUE(::IsProcessInJob(child.get(), nullptr, &in_job)) << ::GetLastError();
    EXPECT_TRUE(in_job) << "the child runs in no job";

    ASSERT_TRUE(::TerminateProcess(middle.get(), 9));
    ASSERT_EQ(::WaitForSingleObject(middle.get(), 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    middle_ends.process = nullptr;
    const DWORD ended = ::WaitForSingleObject(child.get(), 10000);
    EXPECT_EQ(ended, static_cast<DWORD>(WAIT_OBJECT_0))
        << "the child run_process started (pid " << pid << ") still ran 10 s after the process that started it ended";
}

std::string tasklist_for(std::uint32_t pid) {
    auto r = run_tasklist(tasklist_pid_filter_args(pid));
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : std::string();
}

// Whether Windows' own tasklist answers or (under Wine, whose tasklist prints nothing)
// the system's process list in its place, a running process is found and a gone one is not.
TEST(ProcessList, TheStatusQueryFindsARunningProcessOnly) {
    const std::string me = std::to_string(::GetCurrentProcessId());
    const std::string out = tasklist_for(::GetCurrentProcessId());
    EXPECT_NE(out.find(" " + me + " "), std::string::npos) << out;
    EXPECT_NE(out.find("test_platform.exe"), std::string::npos) << out;
    EXPECT_EQ(out.find("Image Name"), std::string::npos) << "no header with /NH";
    EXPECT_EQ(tasklist_for(kNoSuchPid), "INFO: No tasks are running which match the specified criteria.\r\n");
}

TEST(ProcessQuery, OwnImageAndAProcessThatDoesNotExist) {
    EXPECT_TRUE(open_process_query_limited(::GetCurrentProcessId()).ok());
    auto image = query_full_process_image_name(::GetCurrentProcessId());
    ASSERT_TRUE(image.ok()) << image.error().text();
    EXPECT_EQ(path_from_wide(*image), own_program());
    EXPECT_EQ(open_process_query_limited(kNoSuchPid).error().code, kErrorInvalidParameter);
    EXPECT_EQ(query_full_process_image_name(kNoSuchPid).error().code, kErrorInvalidParameter);
}

TEST(Token, TheUserOfThisProcessAndItsPrivileges) {
    EXPECT_EQ(current_process_id(), ::GetCurrentProcessId());
    auto token = open_process_token(current_process_id());
    ASSERT_TRUE(token.ok()) << token.error().text();
    std::uint32_t needed = 0;
    std::vector<std::uint8_t> small(4);
    ASSERT_EQ(get_token_user(*token, small, needed), static_cast<std::uint32_t>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<std::uint8_t> sid(needed);
    ASSERT_EQ(get_token_user(*token, sid, needed), 0u);
    ASSERT_TRUE(::IsValidSid(sid.data()));
    EXPECT_EQ(::GetLengthSid(sid.data()), needed);
    EXPECT_EQ(sid[0], 1) << "revision";

    auto luid = lookup_privilege_value(u"SeTakeOwnershipPrivilege");
    ASSERT_TRUE(luid.ok()) << luid.error().text();
    EXPECT_EQ(*luid, (Luid{9, 0}));
    EXPECT_EQ(lookup_privilege_value(u"SeNoSuchPrivilege").error().code, 1313u);  // ERROR_NO_SUCH_PRIVILEGE
    EXPECT_EQ(open_process_token(kNoSuchPid).error().code, kErrorInvalidParameter);
}

TEST(KnownFolders, EachIsAnExistingFolderOfTheSystem) {
    for (const auto folder : {KnownFolder::RoamingAppData, KnownFolder::ProgramData, KnownFolder::Windows}) {
        auto path = system_known_folders().get_path(folder);
        ASSERT_TRUE(path.ok()) << path.error().text();
        const auto p = path_from_wide(*path);
        EXPECT_TRUE(p.is_absolute()) << p;
        EXPECT_TRUE(std::filesystem::is_directory(p)) << p;
    }
    auto windows = get_known_folder_path(KnownFolder::Windows);
    EXPECT_TRUE(std::filesystem::is_directory(path_from_wide(*windows) / "System32"));
}

}  // namespace
}  // namespace nolt::platform
