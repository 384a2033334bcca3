// The errors of the files a start writes and `status` reads name the file: the system's
// reason alone ("Is a directory") does not tell a user which one. Both targets run these.
#include "client/main/pid_file.hpp"
#include "client/main/status.hpp"
#include "support/config_test_util.hpp"
#include "support/file_errors.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace nolt::client {
namespace {

namespace fs = std::filesystem;
using nolt::testing::ScratchDir;

TEST(StartFileErrors, PidFileAndDataDirectoryFailuresNameThePath) {
    ScratchDir dir;
    dir.write("plain", "x");
    const fs::path blocked = dir.path() / "plain" / "data";
    auto no_dir = write_pid_file(blocked);
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error().message(), "Failed to create the data directory " + blocked.string());
    EXPECT_EQ(no_dir.error().causes().size(), 1u) << no_dir.error().one_line();

    const fs::path data = dir.path() / "data";
    fs::create_directories(data / "nolt.pid" / "inside");
    auto no_file = write_pid_file(data);
    ASSERT_FALSE(no_file);
    EXPECT_EQ(no_file.error().message(), "Failed to write the pid file " + (data / "nolt.pid").string());
    EXPECT_EQ(no_file.error().causes().size(), 1u) << no_file.error().one_line();
    EXPECT_TRUE(fs::is_directory(data / "nolt.pid" / "inside"));
}

TEST(StartFileErrors, StatusNamesTheFileItCouldNotUse) {
    ScratchDir dir;
    const fs::path pid = dir.path() / "nolt.pid";
    auto never = [](std::uint32_t) -> std::optional<std::string> { return std::nullopt; };
    struct Case {
        const char* what;
        std::function<void()> make;
        std::vector<std::string> chain;
    };
    const Case cases[] = {
        {"no number", [&] { dir.write("nolt.pid", "abc"); },
         {"Failed to parse the pid file " + pid.string(), "invalid digit found in string"}},
        {"a folder", [&] { fs::create_directories(pid / "inside"); },
         {"Failed to read the pid file " + pid.string(), nolt::testing::folder_read().text}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(pid);
        c.make();
        std::ostringstream out;
        auto shown = show_status(dir.path(), 5, out, never, false);
        ASSERT_FALSE(shown);
        EXPECT_EQ(shown.error().chain(), c.chain);
        EXPECT_EQ(out.str(), "");
    }
    fs::remove_all(pid);

    dir.write("nolt_stats.json", "");
    std::ostringstream out;
    ASSERT_TRUE(show_status(dir.path(), 5, out, never, false));
    EXPECT_NE(out.str().find("\u2551  Error loading stats: Failed to parse " + (dir.path() / "nolt_stats.json").string() +
                             ": EOF while parsing"),
              std::string::npos)
        << out.str();
}

}  // namespace
}  // namespace nolt::client
