// A route-state file that cannot be used is moved aside before the new session writes its
// own, by the start-up repair and the route setup, and by the leftover check after a failed
// route setup; one that cannot be moved ends the run. Both targets run these.
#include "client/windows/routes.hpp"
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

void write_record(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string text_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A record that is not acted on is never written over: whatever made it unusable (text that
// does not parse, bytes that are not UTF-8, a folder in its place), it is kept whole under a
// name of its own, also when several are kept within one second, and the WARN says where it
// went and what that means. Nothing is undone from it: what it listed cannot be told. The
// leftover check after a failed route setup moves it the same way, and the run goes on.
TEST(RouteStateDamaged, ARecordThatIsNotUsedIsMovedAsideWhole) {
    nolt::testing::ScratchDir dir;
    const fs::path path = dir.path() / "route_state.json";
    const std::string full = route_state_to_json(test::full_state());
    const std::string refused = "refusing to restore from untrusted route state " + path.string() + ": ";
    struct Case {
        const char* what;
        std::optional<std::string> text;  // none: a folder
    };
    const Case cases[] = {
        {"cut short", full.substr(0, full.size() / 2)},
        {"emptied", ""},
        {"not JSON", "route_state"},
        {"wrong shape", R"({"routes":{},"dns_servers":[],"interface_metrics":[]})"},
        {"not UTF-8", full.substr(0, 40) + "\xff" + full.substr(40)},
        {"a folder", std::nullopt},
        {"larger than a record may be", std::string(kRouteRecordMaxBytes + 1, ' ')},
    };
    for (const bool by_check : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(by_check ? "the leftover check: " : "the read: ") + c.what);
            if (c.text) {
                write_record(path, *c.text);
            } else {
                fs::create_directories(path / "inside");
            }
            // The reason the record is not used, as the reader meets it first. Wine keeps no
            // owner a file is given, so there every record is refused as untrusted before its
            // text is looked at; each reason itself is checked where owners are kept
            // (routes_state_test).
            std::string why;
            if (auto opened = open_trusted_state_file(path); !opened) {
                why = refused + opened.error().one_line();
                // Where owners are kept, the size is what refuses it, before anything is read.
                if (c.text && c.text->size() > kRouteRecordMaxBytes && why.find("owner") == std::string::npos) {
                    EXPECT_TRUE(why.ends_with(": it is larger than the 4 MiB a route record may be")) << why;
                }
            } else {
                why = "could not parse route state file (" + route_state_from_json(**opened).error().one_line() + ")";
            }
            const auto before = entries_of(dir.path());
            nolt::testing::LogCapture log;
            if (by_check) {
                auto checked = check_route_leftovers(path, boost::asio::ip::make_address("203.0.113.9"));
                ASSERT_TRUE(checked) << checked.error().one_line();
            } else {
                auto read = read_route_state_or_keep_aside(path);
                ASSERT_TRUE(read) << read.error().one_line();
                EXPECT_FALSE(*read) << "nothing to act on";
            }

            EXPECT_FALSE(fs::exists(path));
            auto after = entries_of(dir.path());
            for (const auto& p : before) after.erase(p);
            ASSERT_EQ(after.size(), 1u) << "one new name, every earlier one kept";
            const fs::path kept = *after.begin();
            EXPECT_TRUE(kept.filename().string().starts_with("route_state.damaged-")) << kept;
            EXPECT_EQ(kept.extension(), ".json");
            if (c.text) {
                EXPECT_EQ(text_of(kept), *c.text);
            } else {
                EXPECT_TRUE(fs::is_directory(kept / "inside"));
            }
            EXPECT_EQ(log.lines(), std::vector<std::string>{why + "; moved it to " + kept.string() +
                                                            " for manual inspection: the routes it listed may remain "
                                                            "and must be checked by hand"});
        }
    }
}

// A record that can be neither used nor moved aside stays as it was, and the error says why
// nothing may write over it: the start that meets it ends, and so does a run whose route
// setup meets it at a reconnect, where every later attempt would fail on it the same way.
TEST(RouteStateDamaged, ARecordThatCannotBeMovedEndsTheRun) {
    nolt::testing::ScratchDir dir;
    const fs::path path = dir.path() / "route_state.json";
    write_record(path, "{ cut");
    const KeepAside refuses = [](const fs::path&) -> Result<fs::path, std::error_code> {
        return fail(std::make_error_code(std::errc::permission_denied));
    };
    nolt::testing::LogCapture log;
    auto read = read_route_state_or_keep_aside(path, "found it", refuses);
    ASSERT_FALSE(read);
    const std::string message = read.error().one_line();
    EXPECT_NE(message.find("; it could not be moved aside ("), std::string::npos) << message;
    EXPECT_NE(message.find("a route record nobody restored from is never written over: check by hand the routes it "
                           "may list, then move " +
                           path.string() + " out of the way"),
              std::string::npos)
        << message;
    EXPECT_EQ(text_of(path), "{ cut");
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("moved it to"), std::string::npos) << line;

    // The repair at start-up passes the error on, having undone nothing.
    RouteOps nothing;
    auto restored = restore_leftover_route_state(path, nothing, refuses);
    ASSERT_FALSE(restored);
    EXPECT_EQ(text_of(path), "{ cut");
    // The leftover check after a failed route setup ends the run with the record's error.
    auto checked = check_route_leftovers(path, boost::asio::ip::make_address("203.0.113.9"), nothing, refuses);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().one_line(), message);
    EXPECT_EQ(text_of(path), "{ cut");
}

}  // namespace
}  // namespace nolt::windows
