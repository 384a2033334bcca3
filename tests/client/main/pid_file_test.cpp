#include "client/main/pid_file.hpp"

#include "support/config_test_util.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace nolt::client {
namespace {

namespace fs = std::filesystem;

// The pid file's folder is data_dir, which the configuration, AppData's folder or
// XDG_CONFIG_HOME names: its path reaches the log escaped, so that a line break in it forges
// no line of its own and a control sequence reaches no terminal, and cut short when it is
// long. The file itself is written where the name says.
TEST(PidFile, ItsPathReachesTheLogEscapedAndBounded) {
    nolt::testing::ScratchDir dir;
    const std::string base = dir.path().string();
    const char sep = static_cast<char>(fs::path::preferred_separator);
    struct Case {
        fs::path data_dir;
        std::string shown;  // how "Saved PID to {}" names the pid file
    };
    std::vector<Case> cases = {
        // NEL and the line separator: a line break to many viewers; a name Windows takes.
        {dir.path() / fs::path(u8"a\u2028b\u0085c"), base + sep + "a\\xe2\\x80\\xa8b\\xc2\\x85c" + sep + "nolt.pid"},
    };
#ifndef _WIN32
    cases.push_back({dir.path() / "d\n2026-01-01T00:00:00Z ERROR forged",
                     base + sep + "d\\x0a2026-01-01T00:00:00Z ERROR forged" + sep + "nolt.pid"});
    cases.push_back({dir.path() / "\x1b]0;owned\x07", base + sep + "\\x1b]0;owned\\x07" + sep + "nolt.pid"});
#endif
    // Five names of 240 bytes: far over the bound of a path in a line.
    fs::path deep = dir.path();
    for (char c : std::string("vwxyz")) deep /= std::string(240, c);
    const std::string deep_text = (deep / "nolt.pid").string();
    cases.push_back({deep, deep_text.substr(0, 1024) + "\u2026 (" + std::to_string(deep_text.size()) + " bytes in all)"});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        nolt::testing::LogCapture log;
        auto written = write_pid_file(c.data_dir);
        ASSERT_TRUE(written) << written.error().one_line();
        EXPECT_TRUE(fs::is_regular_file(c.data_dir / "nolt.pid"));
        EXPECT_EQ(log.lines(), std::vector<std::string>{"Saved PID to " + c.shown});
    }
}

}  // namespace
}  // namespace nolt::client
