// A route-state file the start-up repair cannot use: one whose text does not parse is moved
// aside before the new session writes its own, and a folder in its place is named as one.
// Both targets run these.
#include "client/windows/routes_state.hpp"

#include "route_state_sample.hpp"
#include "support/config_test_util.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace nolt::windows {
namespace {

namespace fs = std::filesystem;

std::set<fs::path> entries_of(const fs::path& dir) {
    std::set<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path());
    return out;
}

std::string text_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Nothing is undone from a damaged record: what it listed cannot be told. Each is kept
// whole under a name of its own, also when several are kept within one second, and the
// WARN says where it went and what that means.
TEST(RouteStateDamaged, AnUnparsableRecordIsMovedAsideWhole) {
    nolt::testing::ScratchDir dir;
    const fs::path path = dir.path() / "route_state.json";
    const std::string full = route_state_to_json(test::full_state());
    const std::pair<const char*, std::string> damaged[] = {
        {"cut short", full.substr(0, full.size() / 2)},
        {"emptied", ""},
        {"not JSON", "route_state"},
        {"wrong shape", R"({"routes":{},"dns_servers":[],"interface_metrics":[]})"},
    };
    for (const auto& [what, text] : damaged) {
        SCOPED_TRACE(what);
        std::ofstream(path, std::ios::binary) << text;
        auto parsed = route_state_from_json(text);
        ASSERT_FALSE(parsed);
        const auto before = entries_of(dir.path());
        nolt::testing::LogCapture log;
        keep_damaged_route_state(path, parsed.error());

        EXPECT_FALSE(fs::exists(path));
        auto after = entries_of(dir.path());
        for (const auto& p : before) after.erase(p);
        ASSERT_EQ(after.size(), 1u) << "one new name, every earlier one kept";
        const fs::path kept = *after.begin();
        EXPECT_TRUE(kept.filename().string().starts_with("route_state.damaged-")) << kept;
        EXPECT_EQ(kept.extension(), ".json");
        EXPECT_EQ(text_of(kept), text);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"could not parse route state file (" +
                                                        parsed.error().one_line() + "); moved it to " + kept.string() +
                                                        " for manual inspection: the routes it listed may remain and "
                                                        "must be checked by hand"});
    }
}

TEST(RouteStateDamaged, AFolderInTheFilesPlaceIsNamedAsOne) {
    nolt::testing::ScratchDir dir;
    const fs::path path = dir.path() / "route_state.json";
    fs::create_directories(path / "inside");
    auto opened = open_trusted_state_file(path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().one_line(), path.string() + " is a folder, not a file");
    EXPECT_TRUE(fs::is_directory(path / "inside"));
}

}  // namespace
}  // namespace nolt::windows
