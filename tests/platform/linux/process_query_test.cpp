// Whether a process runs, as the model answers it: an ended child that nobody has reaped yet
// (a zombie) runs no more, though /proc still lists it.
#include "platform/process_query.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace nolt::platform {
namespace {

constexpr std::uint32_t kNoSuchPid = 0xFFFFFFF0u;  // past the largest process id Linux gives

bool is_zombie(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(ProcessRunning, OnlyAProcessThatHasNotEnded) {
    EXPECT_TRUE(process_is_running(static_cast<std::uint32_t>(::getpid())));
    EXPECT_FALSE(process_is_running(kNoSuchPid));
    EXPECT_FALSE(process_is_running(0));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    bool zombie = false;
    for (int i = 0; i < 1000 && !(zombie = is_zombie(child)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(zombie) << "the child never ended";
    EXPECT_FALSE(process_is_running(static_cast<std::uint32_t>(child)));
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(process_is_running(static_cast<std::uint32_t>(child)));
}

}  // namespace
}  // namespace nolt::platform
