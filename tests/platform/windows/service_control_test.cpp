// The dispatcher from a console, and a service of this test program's own installed in
// the system's Service Control Manager, started, queried, stopped and deleted.
#include "platform/service_control.hpp"

#include <gtest/gtest.h>

#include <windows.h>
#include <winsvc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace nolt::platform {
namespace {

using namespace std::chrono_literals;

// Reached only if the dispatcher took the start of a service being started elsewhere in
// the prefix (Wine hands that start to any process that asks). Wine's dispatcher then ends
// the process with exit code 0, which would read as a pass: this ends it first, failed.
void console_main(std::uint32_t, char16_t**) {
    std::fputs("a service's main function ran in a program started from a console\n", stderr);
    std::_Exit(1);
}

TEST(ServiceControlWindows, FromAConsoleNothingRuns) {
    const ServiceTableEntry one[] = {{u"nolt-service", console_main}, {nullptr, nullptr}};
    const ServiceTableEntry no_main[] = {{u"nolt-service", nullptr}, {nullptr, nullptr}};
    const ServiceTableEntry five[] = {{u"a", console_main}, {u"b", console_main}, {u"c", console_main},
                                      {u"d", console_main}, {u"e", console_main}, {nullptr, nullptr}};
    struct Case {
        const char* what;
        const ServiceTableEntry* table;
        std::uint32_t code;
    };
    for (const Case& c : {Case{"one entry", one, kErrorFailedServiceControllerConnect},
                          Case{"an entry without its function", no_main, ERROR_INVALID_PARAMETER},
                          Case{"more entries than the trampolines", five, ERROR_INVALID_PARAMETER}})
        EXPECT_EQ(start_service_ctrl_dispatcher(c.table), c.code) << c.what;
    // Outside a service there is no status to set.
    EXPECT_FALSE(set_service_status(0, ServiceStatus{kServiceWin32OwnProcess, kServiceRunning}));
}

// The installed service: this program, run by the SCM with only the test below.
constexpr std::uint32_t kStoppedCodeBase = 100;
int g_handler_context = 0;
std::mutex g_hosted_mutex;
std::condition_variable g_hosted_stop;
std::optional<std::uint32_t> g_hosted_control;
std::atomic<ServiceStatusHandle> g_hosted_handle{0};

std::uint32_t hosted_handler(std::uint32_t control, std::uint32_t, void*, void* context) {
    // Only a control that reached the handler with its own context stops the service.
    if (context != &g_handler_context || control != kServiceControlStop) return 0;
    (void)set_service_status(g_hosted_handle.load(),
                             ServiceStatus{kServiceWin32OwnProcess, kServiceStopPending, 0, 0, 0, 1, 2000});
    std::lock_guard lock(g_hosted_mutex);
    g_hosted_control = control;
    g_hosted_stop.notify_all();
    return 0;
}

void hosted_main(std::uint32_t argc, char16_t** argv) {
    if (argc < 1) return;
    const auto handle = register_service_ctrl_handler_ex(argv[0], hosted_handler, &g_handler_context);
    if (handle == 0) return;
    g_hosted_handle.store(handle);
    (void)set_service_status(handle, ServiceStatus{kServiceWin32OwnProcess, kServiceRunning, kServiceAcceptStop});
    std::unique_lock lock(g_hosted_mutex);
    g_hosted_stop.wait_for(lock, 60s, [] { return g_hosted_control.has_value(); });
    // The stop's control code, in a code the SCM keeps for whoever queries the service.
    const std::uint32_t specific = kStoppedCodeBase + g_hosted_control.value_or(0);
    (void)set_service_status(handle,
                             ServiceStatus{kServiceWin32OwnProcess, kServiceStopped, 0, kErrorServiceSpecificError, specific});
}

TEST(ScmHostedService, DISABLED_Serve) {
    const ServiceTableEntry table[] = {{u"nolt-scm-test", hosted_main}, {nullptr, nullptr}};
    EXPECT_EQ(start_service_ctrl_dispatcher(table), 0u);
}

struct ServiceHandle {
    SC_HANDLE h = nullptr;
    ~ServiceHandle() {
        if (h) ::CloseServiceHandle(h);
    }
};

SERVICE_STATUS_PROCESS query(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s, &needed))
        ADD_FAILURE() << "QueryServiceStatusEx: " << ::GetLastError();
    return s;
}

// Polls the service's state until it is `state`, for at most `limit`.
std::optional<SERVICE_STATUS_PROCESS> wait_for_state(SC_HANDLE service, DWORD state, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto s = query(service);
        if (s.dwCurrentState == state) return s;
        if (std::chrono::steady_clock::now() > end) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

TEST(ServiceControlWindows, InstalledServiceRunsReportsAndStops) {
    wchar_t self[MAX_PATH];
    ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    const std::wstring name = L"nolt-scm-test-" + std::to_wstring(::GetCurrentProcessId());
    const std::wstring command = L"\"" + std::wstring(self) +
                                 L"\" --gtest_also_run_disabled_tests --gtest_filter=ScmHostedService.DISABLED_Serve";

    ServiceHandle scm{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
    ASSERT_TRUE(scm.h) << ::GetLastError();
    ServiceHandle service{::CreateServiceW(scm.h, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                                           command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr)};
    ASSERT_TRUE(service.h) << ::GetLastError();
    struct Removal {
        SC_HANDLE h;
        ~Removal() {
            SERVICE_STATUS s{};
            ::ControlService(h, SERVICE_CONTROL_STOP, &s);
            ::DeleteService(h);
        }
    } removal{service.h};

    ASSERT_TRUE(::StartServiceW(service.h, 0, nullptr)) << ::GetLastError();
    const auto running = wait_for_state(service.h, SERVICE_RUNNING, 30s);
    ASSERT_TRUE(running) << "the service never reported RUNNING";
    EXPECT_EQ(running->dwServiceType, kServiceWin32OwnProcess);
    EXPECT_EQ(running->dwControlsAccepted, kServiceAcceptStop);
    EXPECT_EQ(running->dwWin32ExitCode, 0u);
    EXPECT_NE(running->dwProcessId, 0u);
    EXPECT_NE(running->dwProcessId, ::GetCurrentProcessId());

    SERVICE_STATUS after_stop{};
    ASSERT_TRUE(::ControlService(service.h, SERVICE_CONTROL_STOP, &after_stop)) << ::GetLastError();
    const auto stopped = wait_for_state(service.h, SERVICE_STOPPED, 30s);
    ASSERT_TRUE(stopped) << "the service never reported STOPPED";
    EXPECT_EQ(stopped->dwWin32ExitCode, kErrorServiceSpecificError);
    EXPECT_EQ(stopped->dwServiceSpecificExitCode, kStoppedCodeBase + kServiceControlStop);
    EXPECT_TRUE(::DeleteService(service.h)) << ::GetLastError();
}

}  // namespace
}  // namespace nolt::platform
