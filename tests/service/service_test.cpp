// The program's modes and the status reports the Service Control Manager sees.
#include "service/service.hpp"
#include "service/pipe.hpp"
#include "service/service_test_util.hpp"
#include "service/wfp.hpp"

#include "platform/service_control.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace nolt::service {
namespace {

using namespace std::chrono_literals;
using platform::ServiceStatus;

ServiceStatus report(std::uint32_t state, std::uint32_t accepted = 0, std::uint32_t exit = 0, std::uint32_t specific = 0) {
    return {platform::kServiceWin32OwnProcess, state, accepted, exit, specific, 0, 0};
}

class ServiceRun : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("NOLT_PIPE_DIR", (dir_.path() / "pipe").c_str(), 1);
        ::setenv("NOLT_REGISTRY_DIR", (dir_.path() / "registry").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("NOLT_PIPE_DIR");
        ::unsetenv("NOLT_REGISTRY_DIR");
    }
    testing::TempStateDir dir_;
};

TEST_F(ServiceRun, StatusSequenceUnderTheScm) {
    platform::ScmModel scm(kServiceName);
    Status result;
    std::thread dispatcher([&] { result = run_service_dispatcher(); });
    ASSERT_TRUE(scm.wait_for_state(platform::kServiceRunning, 20s));
    scm.send_control(platform::kServiceControlInterrogate);
    scm.send_control(platform::kServiceControlStop);
    dispatcher.join();
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(scm.reports(), (std::vector<ServiceStatus>{report(platform::kServiceRunning, platform::kServiceAcceptStop),
                                                         report(platform::kServiceStopPending),
                                                         report(platform::kServiceStopped)}));
}

TEST_F(ServiceRun, PipeNameTakenStopsWithServiceSpecificCode) {
    auto taken = create_control_pipe();
    ASSERT_TRUE(taken.ok());
    platform::ScmModel scm(kServiceName);
    ASSERT_TRUE(run_service_dispatcher().ok());
    EXPECT_EQ(scm.reports(), (std::vector<ServiceStatus>{report(platform::kServiceStopped, 0,
                                                                platform::kErrorServiceSpecificError, 1)}));
}

TEST_F(ServiceRun, NoHandlerNoReports) {
    platform::ScmModel scm(kServiceName);
    scm.refuse_handler_registration();
    ASSERT_TRUE(run_service_dispatcher().ok());
    EXPECT_TRUE(scm.reports().empty());
}

TEST_F(ServiceRun, ModesFromTheCommandLine) {
    // No SCM: the dispatcher cannot connect.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(program_main({"nolt_service", "--consol"}), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Error: StartServiceCtrlDispatcherW failed: The service process could not connect to the service "
              "controller. (os error 1063) (not started by the SCM?)\n");
    // --reset-filters wins over --console.
    ASSERT_TRUE(install_session_blocks({203, 0, 113, 10}, 443, production_session_block_ops()).ok());
    for (const char* expected : {"deleted 31 Nolt WFP filter(s)\n", "deleted 0 Nolt WFP filter(s)\n"}) {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(program_main({"nolt_service", "--console", "--reset-filters"}), 0);
        // The log lines share standard output; the count is the last line.
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(out.ends_with(std::string("\n") + expected)) << out;
    }
}

}  // namespace
}  // namespace nolt::service
