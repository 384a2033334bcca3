// The route-state file's form, what its reader accepts, and the order of the state
// folder's checks and its move aside: nothing here changes the system (the folders handed
// around are a scratch folder's), so both targets run it.
#include "client/windows/routes_state.hpp"

#include "client/windows/sec.hpp"
#include "platform/state_file.hpp"
#include "route_state_sample.hpp"
#include "support/config_test_util.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nolt::windows {
namespace {

using test::full_state;
namespace fs = std::filesystem;

TEST(RouteState, FileFormIsExact) {
    EXPECT_EQ(route_state_to_json(AppliedState{}),
              "{\n  \"adapter_luid\": null,\n  \"adapter_guid\": null,\n  \"server_route\": null,\n  \"routes\": [],\n"
              "  \"dns_servers\": [],\n  \"nrpt_dot_rule\": false,\n  \"interface_metrics\": []\n}");
    EXPECT_EQ(route_state_to_json(full_state()),
              R"({
  "adapter_luid": 14918173883105280,
  "adapter_guid": "{6BA7B810-9DAD-41D1-80B4-00C04FD430C8}",
  "server_route": {
    "server_ip": "203.0.113.9",
    "gateway": "192.168.1.1",
    "interface_luid": 1688849893818368
  },
  "routes": [
    {
      "prefix": "0.0.0.0",
      "prefix_len": 1,
      "next_hop": null
    },
    {
      "prefix": "8000::",
      "prefix_len": 1,
      "next_hop": null
    }
  ],
  "dns_servers": [
    "10.8.0.1",
    "fd00::1"
  ],
  "nrpt_dot_rule": true,
  "interface_metrics": [
    {
      "family": 2,
      "use_automatic_metric": true,
      "metric": 25
    },
    {
      "family": 23,
      "use_automatic_metric": false,
      "metric": 5
    }
  ]
})");
    auto back = route_state_from_json(route_state_to_json(full_state()));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, full_state());
}

TEST(RouteState, ReaderAcceptsWhatTheFormAllowsAndNothingElse) {
    const std::string base = R"("adapter_luid":18446744073709551615,"routes":[{"prefix":"::","prefix_len":1}],)"
                             R"("dns_servers":[],"interface_metrics":[])";
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"{" + base + "}", true},                                   // nrpt_dot_rule, next_hop, guid absent
        {"{" + base + R"(,"extra":{"x":1})" + "}", true},            // unknown key
        {R"({"dns_servers":[],"interface_metrics":[]})", false},    // routes absent
        {"{" + base + R"(,"routes":[])" + "}", false},               // a key twice
        {R"({"routes":[{"prefix":"::","prefix_len":256}],"dns_servers":[],"interface_metrics":[]})", false},
        {R"({"routes":[],"dns_servers":["10.0.0.300"],"interface_metrics":[]})", false},
        {R"({"routes":[],"dns_servers":[],"interface_metrics":[{"family":2,"metric":1}]})", false},
        {R"({"server_route":{"server_ip":"1.2.3.4","interface_luid":1},"routes":[],"dns_servers":[],)"
         R"("interface_metrics":[]})",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = route_state_from_json(c.text);
        EXPECT_EQ(r.ok(), c.ok);
        if (r && c.ok) {
            EXPECT_EQ(r->adapter_luid, 18446744073709551615ull);
            EXPECT_FALSE(r->nrpt_dot_rule);
            ASSERT_EQ(r->routes.size(), 1u);
            EXPECT_EQ(r->routes[0].next_hop, std::nullopt);
        }
    }
}

TEST(RouteState, EmptinessIgnoresTheAdapterIdentities) {
    AppliedState s;
    s.adapter_luid = 1;
    s.adapter_guid = "x";
    EXPECT_TRUE(s.is_empty());
    s.nrpt_dot_rule = true;
    EXPECT_FALSE(s.is_empty());
}

// The state folder's steps through fakes that record them. The folders handed around are
// real ones in a scratch folder, named by what they stand for: "nolt" is what the start
// finds at the name, "fresh" the folder it makes.
struct DirCalls {
    using Lock = RunLockRefusal::Kind;
    nolt::testing::ScratchDir scratch;
    std::vector<std::string> calls;
    // What each make of the folder meets in turn: a folder made ("fresh"), or the name taken
    // (nullopt). Taken once they run out.
    std::vector<std::optional<std::string>> creates;
    // What stands at the name at each look: a folder, or nothing (nullopt); "nolt" once they
    // run out.
    std::vector<std::optional<std::string>> opens;
    Status reparse;
    // What the open meets at the name instead of a folder (a link swapped in after the check).
    std::optional<std::string> open_error;
    std::map<std::string, Result<bool>> owner_trusted;  // by folder; trusted when not named
    std::map<std::string, Status> acl;
    // What each take of the lock meets, in turn; taken once they run out.
    std::vector<std::optional<Lock>> lock_refusals;
    // What each move meets, in turn: a Win32 code, 0 for a move; moved once they run out.
    std::vector<std::uint32_t> moves;
    StateDirRecords records{{"route_state.damaged-20260101T000000Z.json", "route_state.json"}, 0};

    template <typename T>
    static T next(std::vector<T>& queue, T otherwise) {
        if (queue.empty()) return otherwise;
        T front = queue.front();
        queue.erase(queue.begin());
        return front;
    }
    StateDirHold hold(const std::string& name) {
        fs::create_directories(scratch.path() / name);
        auto folder = platform::Folder::open(scratch.path() / name, platform::Folder::Links::Refuse, false);
        EXPECT_TRUE(folder.ok());
        return std::make_shared<platform::Folder>(std::move(folder).value());
    }
    static std::string name_of(const platform::Folder& f) { return f.path().filename().string(); }

    StateDirOps ops() {
        StateDirOps o;
        o.create_dir = [this](const fs::path&) -> Result<StateDirHold> {
            calls.emplace_back("create");
            auto made = next<std::optional<std::string>>(creates, std::nullopt);
            return made ? hold(*made) : StateDirHold();
        };
        o.reject_reparse_point = [this](const fs::path&) -> Status {
            calls.emplace_back("reparse");
            return reparse;
        };
        o.open_dir = [this](const fs::path&) -> Result<StateDirHold> {
            calls.emplace_back("open");
            if (open_error) return fail(Error(*open_error));
            auto found = next<std::optional<std::string>>(opens, std::string("nolt"));
            return found ? hold(*found) : StateDirHold();
        };
        o.owner_is_trusted = [this](const platform::Folder& f) -> Result<bool> {
            calls.push_back("owner " + name_of(f));
            auto it = owner_trusted.find(name_of(f));
            return it == owner_trusted.end() ? Result<bool>(true) : it->second;
        };
        o.check_acl = [this](const platform::Folder& f) -> Status {
            calls.push_back("acl " + name_of(f));
            auto it = acl.find(name_of(f));
            return it == acl.end() ? Status{} : it->second;
        };
        o.take_lock = [this](const platform::Folder& f) -> Result<std::shared_ptr<void>, RunLockRefusal> {
            const std::string name = name_of(f);
            calls.push_back("lock " + name);
            if (auto refused = next<std::optional<Lock>>(lock_refusals, std::nullopt))
                return fail(RunLockRefusal{*refused, Error("lock refused")});
            return std::shared_ptr<void>(new int(1), [this, name](void* p) {
                calls.push_back("unlock " + name);
                delete static_cast<int*>(p);
            });
        };
        o.probe_lock = [this](const platform::Folder& f) -> Result<void, RunLockRefusal> {
            calls.push_back("probe " + name_of(f));
            if (auto refused = next<std::optional<Lock>>(lock_refusals, std::nullopt))
                return fail(RunLockRefusal{*refused, Error("lock refused")});
            return {};
        };
        o.records = [this](const platform::Folder& f) {
            calls.push_back("records " + name_of(f));
            return records;
        };
        o.move_aside = [this](const platform::Folder& f) -> Result<fs::path, platform::SystemError> {
            calls.push_back("move " + name_of(f));
            if (const auto code = next<std::uint32_t>(moves, 0)) return fail(platform::SystemError{code});
            return fs::path("/x/nolt.untrusted-1");
        };
        o.pause = [this](std::chrono::milliseconds) { calls.emplace_back("pause"); };
        return o;
    }
};

// Nothing of a folder that is not trusted is used: once no run holds its lock, the folder
// held (never what the name names by then) moves aside whole, and the lock is taken in a
// folder made now. A running session's folder stays as it is.
TEST(RouteStateDir, AnUntrustedFolderMovesAsideWholeOnceNoRunHoldsIt) {
    using Lock = RunLockRefusal::Kind;
    const Status bad = fail(Error("boom"));
    struct Case {
        const char* name;
        std::function<void(DirCalls&)> set;
        std::vector<std::string> calls;
        const char* error;  // nullptr: the lock is held at the end
        bool warned;
    };
    const std::vector<std::string> found = {"create", "reparse", "open", "owner nolt", "acl nolt", "lock nolt"};
    const std::vector<std::string> judged_untrusted = {"create", "reparse", "open", "owner nolt", "probe nolt"};
    const std::string move_failed = "Failed to prepare the route state directory: could not move the untrusted /x/nolt "
                                    "aside: " + platform::SystemError{platform::kErrorInvalidParameter}.text();
    auto then = [](std::vector<std::string> first, std::vector<std::string> more) {
        first.insert(first.end(), more.begin(), more.end());
        return first;
    };
    // After a look that found the name gone, the next one waits a moment; after a move the
    // new folder is made at once, leaving nobody the time to take the name first.
    const std::vector<std::string> made_anew = {"pause", "create", "lock fresh"};
    const std::vector<std::string> made_at_once = {"create", "lock fresh"};
    auto untrusted = [](DirCalls& d) {
        d.owner_trusted.emplace("nolt", false);
        d.creates = {std::nullopt, std::string("fresh")};
    };
    const Case cases[] = {
        {"made now", [](DirCalls& d) { d.creates = {std::string("fresh")}; }, {"create", "lock fresh"}, nullptr, false},
        {"made now, and taken by another start",
         [](DirCalls& d) {
             d.creates = {std::string("fresh")};
             d.lock_refusals = {Lock::Held};
         },
         {"create", "lock fresh"}, "lock refused", false},
        {"trusted", [](DirCalls&) {}, found, nullptr, false},
        {"trusted, a folder at the lock's path", [](DirCalls& d) { d.lock_refusals = {Lock::NotAFile}; }, found,
         "lock refused", false},
        {"a reparse point", [&](DirCalls& d) { d.reparse = bad; }, {"create", "reparse", "open"},
         "Failed to prepare the route state directory: boom", false},
        // What the check could not find had been moved away meanwhile (by another start).
        {"gone before the check",
         [&](DirCalls& d) {
             d.reparse = bad;
             d.opens = {std::nullopt};
             d.creates = {std::nullopt, std::string("fresh")};
         },
         then({"create", "reparse", "open"}, made_anew), nullptr, false},
        // The check passed, and a link stood at the name by the time it was opened: nothing
        // is held, so nothing is judged, locked or moved.
        {"a link at the name after the check", [](DirCalls& d) { d.open_error = "/x/nolt is a reparse point/junction"; },
         {"create", "reparse", "open"},
         "Failed to prepare the route state directory: /x/nolt is a reparse point/junction", false},
        {"gone between the looks",
         [](DirCalls& d) {
             d.opens = {std::nullopt};
             d.creates = {std::nullopt, std::string("fresh")};
         },
         then({"create", "reparse", "open"}, made_anew), nullptr, false},
        {"an untrusted owner", untrusted,
         then(then(judged_untrusted, {"records nolt", "move nolt"}), made_at_once), nullptr, true},
        {"an owner that cannot be read",
         [](DirCalls& d) {
             d.owner_trusted.emplace("nolt", Result<bool>(fail(Error("GetSecurityInfo failed"))));
             d.creates = {std::nullopt, std::string("fresh")};
         },
         then(then(judged_untrusted, {"records nolt", "move nolt"}), made_at_once), nullptr, true},
        {"an open access list",
         [&](DirCalls& d) {
             d.acl.emplace("nolt", bad);
             d.creates = {std::nullopt, std::string("fresh")};
         },
         then(then({"create", "reparse", "open", "owner nolt", "acl nolt", "probe nolt"}, {"records nolt", "move nolt"}),
              made_at_once),
         nullptr, true},
        // A running session's folder: nothing in it changes.
        {"untrusted, a session runs",
         [&](DirCalls& d) {
             untrusted(d);
             d.lock_refusals = {Lock::Held};
         },
         judged_untrusted, "lock refused", false},
        // Whoever holds a lock file that no run made is no run: the start ends, and says what
        // an administrator does; nothing of the folder changes.
        {"untrusted, a lock file no run made is held",
         [&](DirCalls& d) {
             d.acl.emplace("nolt", fail(Error("it grants write access to Users")));
             d.lock_refusals = {Lock::Foreign};
         },
         {"create", "reparse", "open", "owner nolt", "acl nolt", "probe nolt"},
         "Failed to prepare the route state directory: /x/nolt is not securely owned or configured (it grants write "
         "access to Users), and lock refused; it is not a full-tunnel run: an administrator must end that program, or "
         "remove the folder",
         false},
        // No run can hold what stands at the lock's path: the folder moves without it.
        {"untrusted, a folder at the lock's path",
         [&](DirCalls& d) {
             untrusted(d);
             d.lock_refusals = {Lock::NotAFile};
         },
         then(then(judged_untrusted, {"records nolt", "move nolt"}), made_at_once), nullptr, true},
        {"untrusted, a lock file that would not open",
         [&](DirCalls& d) {
             untrusted(d);
             d.lock_refusals = {Lock::Failed};
         },
         then(then(judged_untrusted, {"records nolt", "move nolt"}), made_at_once), nullptr, true},
        // Another start made the folder after the move, and holds its lock.
        {"untrusted, then taken by another start",
         [&](DirCalls& d) {
             untrusted(d);
             d.creates = {};
             d.opens = {std::string("nolt"), std::string("fresh")};
             d.lock_refusals = {std::nullopt, Lock::Held};
         },
         then(judged_untrusted, {"records nolt", "move nolt", "create", "reparse", "open", "owner fresh",
                                 "acl fresh", "lock fresh"}),
         "lock refused", true},
        // A move that found the folder gone from its name, or a file in it open, looks again.
        {"untrusted, the move stood in the way of once",
         [&](DirCalls& d) {
             untrusted(d);
             d.creates = {std::nullopt, std::nullopt, std::string("fresh")};
             d.moves = {platform::kErrorAccessDenied};
         },
         then(then(judged_untrusted, {"records nolt", "move nolt", "pause", "create", "reparse", "open",
                                      "owner nolt", "probe nolt", "records nolt", "move nolt"}),
              made_at_once),
         nullptr, true},
        {"untrusted, a move that fails for good",
         [&](DirCalls& d) {
             untrusted(d);
             d.moves = {platform::kErrorInvalidParameter};
         },
         then(judged_untrusted, {"records nolt", "move nolt"}),
         move_failed.c_str(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DirCalls d;
        c.set(d);
        nolt::testing::LogCapture log;
        {
            auto lock = ensure_secure_state_dir("/x/nolt", d.ops());
            EXPECT_EQ(lock.ok(), c.error == nullptr);
            if (c.error) {
                EXPECT_EQ(lock.error().one_line(), c.error);
            }
        }
        auto calls = d.calls;
        // The lock that was held at the end, let go when the result went.
        if (!c.error && !calls.empty() && calls.back().starts_with("unlock ")) calls.pop_back();
        EXPECT_EQ(calls, c.calls);
        std::vector<std::string> warns;
        for (const auto& line : log.lines())
            if (line.starts_with("state directory /x/nolt was not securely owned/configured (")) warns.push_back(line);
        ASSERT_EQ(warns.size(), c.warned ? 1u : 0u);
        if (c.warned) {
            EXPECT_TRUE(warns[0].ends_with(
                "; moved it to /x/nolt.untrusted-1 unread and made a new one: the route records in it "
                "(route_state.damaged-20260101T000000Z.json, route_state.json) were not restored from; the routes "
                "they list may remain and must be checked by hand"))
                << warns[0];
        }
    }
}

// Each way a program that is no run can keep a start from moving an untrusted folder aside
// ends the start, bounded, with what stands where, why the folder is not trusted, and what an
// administrator does.
TEST(RouteStateDir, EachWayAStrangerStandsInTheWayIsNamed) {
    const std::string untrusted = "/x/nolt is not securely owned or configured (it grants write access to Users), and ";
    struct Case {
        const char* name;
        std::function<void(DirCalls&)> set;
        std::string error;
        long moves;  // folders moved aside
        long pauses;
    };
    const Case cases[] = {
        // Windows moves no folder in which a file is open.
        {"a file held open in it", [](DirCalls& d) { d.moves.assign(20, platform::kErrorAccessDenied); },
         untrusted + "it cannot be moved aside (" + platform::SystemError{platform::kErrorAccessDenied}.text() +
             "): another program holds a file in it open, and Windows moves no folder in which a file is open; "
             "it is not a full-tunnel run: an administrator must end that program, or remove the folder",
         0, 9},
        {"every name it may move to taken", [](DirCalls& d) { d.moves = {platform::kErrorAlreadyExists}; },
         untrusted + "it cannot be moved aside: every name it may take (/x/nolt.untrusted-<UTC time>, then -2 to -100) "
                     "is taken: an administrator must move those folders out of /x once the route records in them are "
                     "checked, or remove the folder",
         0, 0},
        // Made again at once each time: every look moves it, and the new folder is made right
        // after each move, with no pause for anyone to come first.
        {"made again after each move", [](DirCalls&) {},
         untrusted + "another program made it again right after it was moved aside, before this start could make a "
                     "new one (10 of the 10 times it moved); it is not a full-tunnel run: an administrator must end "
                     "that program, then start again",
         10, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DirCalls d;
        d.acl.emplace("nolt", fail(Error("it grants write access to Users")));
        c.set(d);
        nolt::testing::LogCapture log;
        auto lock = ensure_secure_state_dir("/x/nolt", d.ops());
        ASSERT_FALSE(lock);
        EXPECT_EQ(lock.error().one_line(), "Failed to prepare the route state directory: " + c.error);
        const auto lines = log.lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.find("moved it to") != std::string::npos; }),
                  c.moves);
        EXPECT_EQ(std::count(d.calls.begin(), d.calls.end(), "pause"), c.pauses);
        // A folder moved aside is followed by the making of the new one, the last one's too.
        if (c.moves == 0) continue;
        for (std::size_t i = 0; i < d.calls.size(); ++i) {
            if (d.calls[i] != "move nolt") continue;
            EXPECT_TRUE(i + 1 < d.calls.size() && d.calls[i + 1] == "create") << i;
        }
    }
}

// The names a stranger's folder holds reach the WARN escaped, a few of them, each cut to a
// bound, and the rest counted: no line of the log is forged, no escape sequence reaches a
// terminal, and the line stays short whatever the folder holds.
TEST(RouteStateDir, TheWarnEscapesAndBoundsTheNamesItReads) {
    const std::string xs(51, 'x');
    struct Case {
        StateDirRecords records;
        std::string shown;
    };
    const Case cases[] = {
        {{{"route_state.\n2026-01-01 00:00:00 ERROR forged", "route_state.\x1b[2J\x1b]0;t\x07",
           "route_state.\xc2\x9b" "31m", "route_state." + xs + "y" + std::string(300, 'z'), "route_state.json"},
          19995},
         "route_state.\\x0a2026-01-01 00:00:00 ERROR forged, route_state.\\x1b[2J\\x1b]0;t\\x07, "
         "route_state.\\xc2\\x9b31m, route_state." + xs + "y..., route_state.json and 19995 more"},
        // Cut inside a character, a name ends before it.
        {{{"route_state." + xs + "\xc3\xa9tail"}, 0}, "route_state." + xs + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        DirCalls d;
        d.owner_trusted.emplace("nolt", false);
        d.creates = {std::nullopt, std::string("fresh")};
        d.records = c.records;
        nolt::testing::LogCapture log;
        ASSERT_TRUE(ensure_secure_state_dir("/x/nolt", d.ops()));
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].ends_with("made a new one: the route records in it (" + c.shown +
                                       ") were not restored from; the routes they list may remain and must be "
                                       "checked by hand"))
            << lines[0];
        EXPECT_LT(lines[0].size(), 1000u);
    }
}

// What the production listing gives the WARN: the first few record names in name order and a
// count of the rest, however many a folder holds; other names are not records.
TEST(RouteStateDir, RecordsBeyondTheFirstFewAreCounted) {
    nolt::testing::ScratchDir dir;
    for (int i = 0; i < 40; ++i) std::ofstream(dir.path() / fmt::format("route_state.{:03}.json", 39 - i)) << "x";
    std::ofstream(dir.path() / "full_tunnel.lock") << "1";
    fs::create_directories(dir.path() / "route_state.folder");
    auto folder = platform::Folder::open(dir.path(), platform::Folder::Links::Refuse, false);
    ASSERT_TRUE(folder);
    const StateDirRecords records = production_state_dir_ops().records(*folder);
    EXPECT_EQ(records, (StateDirRecords{{"route_state.000.json", "route_state.001.json", "route_state.002.json",
                                         "route_state.003.json", "route_state.004.json"},
                                        36}));
}

// A stranger's folder may hold millions of names: its listing looks at the stop request every
// so many entries and ends there, and the start then changes nothing, the folder not moved.
TEST(RouteStateDir, AStopEndsTheListingOfAStrangersFolder) {
    nolt::testing::ScratchDir dir;
    const std::size_t entries = 2 * kStateDirEntriesPerLook + 10;
    for (std::size_t i = 0; i < entries; ++i) std::ofstream(dir.path() / fmt::format("route_state.{:05}", i)) << "";
    auto folder = platform::Folder::open(dir.path(), platform::Folder::Links::Refuse, false);
    ASSERT_TRUE(folder);
    for (const bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "asked to stop" : "not asked");
        int looks = 0;
        const StateDirRecords records = production_state_dir_ops([&] {
                                            ++looks;
                                            return asked;
                                        }).records(*folder);
        EXPECT_EQ(records.stopped, asked);
        // Asked, the walk ends at its first look; not asked, it goes through every entry.
        EXPECT_EQ(looks, asked ? 1 : 2);
        EXPECT_EQ(records.names.size() + records.more, asked ? kStateDirEntriesPerLook - 1 : entries);
    }

    DirCalls d;
    d.owner_trusted.emplace("nolt", false);
    d.records.stopped = true;
    auto refused = ensure_secure_state_dir("/x/nolt", d.ops());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().one_line(), kStateDirStoppedText);
    EXPECT_EQ(d.calls, (std::vector<std::string>{"create", "reparse", "open", "owner nolt", "probe nolt", "records nolt"}));
}

// The data folder is told apart from the state folder by which folders they are, whatever
// the spelling: the state folder itself, one inside it, or one holding it is refused, naming
// both, before anything is written; a folder beside it is not. One that does not exist yet is
// judged by the deepest of its folders that does, before any of it is made: inside the state
// folder it is refused, and nothing is made there.
TEST(RouteStateDir, ADataFolderThatMeetsTheStateFolderIsRefused) {
    nolt::testing::ScratchDir dir;
    fs::create_directories(dir.path() / "nolt" / "inner");
    fs::create_directories(dir.path() / "other");
    auto parent = platform::Folder::open(dir.path(), platform::Folder::Links::Follow, false);
    ASSERT_TRUE(parent);
    auto state = parent->open_folder("nolt");
    ASSERT_TRUE(state);
    const std::string shown_state = (dir.path() / "nolt").string();
    struct Case {
        fs::path data_dir;
        const char* where;  // nullptr: not refused
    };
    const Case cases[] = {
        {dir.path() / "nolt", "is"},
        {dir.path() / "other" / ".." / "nolt", "is"},
        {dir.path() / "nolt" / "." / "inner" / "..", "is"},
        {dir.path() / "nolt" / "inner", "lies inside"},
        {dir.path() / "other" / ".." / "nolt" / "inner", "lies inside"},
        {dir.path(), "holds"},
        {dir.path() / "other" / "..", "holds"},
        {dir.path() / "other", nullptr},
        // Not there yet.
        {dir.path() / "nolt" / "new", "lies inside"},
        {dir.path() / "nolt" / "inner" / "new" / "deeper", "lies inside"},
        {dir.path() / "other" / ".." / "nolt" / "new", "lies inside"},
        {dir.path() / "new", nullptr},
        {dir.path() / "other" / "new" / "deeper", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data_dir.string());
        auto data = platform::Folder::reach(c.data_dir, platform::Folder::Links::Refuse);
        ASSERT_TRUE(data) << data.error().text();
        auto refused = refuse_data_dir_at_state_dir(*data, *state);
        ASSERT_EQ(refused.ok(), c.where == nullptr);
        if (!c.where) continue;
        EXPECT_EQ(refused.error().one_line(),
                  fmt::format("data_dir {} {} the full tunnel's state folder {}, where it keeps its route records, "
                              "which the data directory's files would meet: choose another data_dir",
                              c.data_dir.string(), c.where, shown_state));
    }
    EXPECT_TRUE(fs::is_empty(dir.path() / "nolt" / "inner"));
    EXPECT_FALSE(fs::exists(dir.path() / "nolt" / "new"));
    EXPECT_FALSE(fs::exists(dir.path() / "new"));
}

// The folder is made owned by an account that the trust check trusts, named in its
// descriptor: under a policy that makes the creator the owner, a folder the token's owner
// took would be the user's, and every later start would move it aside unread.
TEST(RouteStateDir, TheFolderIsMadeWithATrustedOwnerNamed) {
    EXPECT_EQ(state_dir_sddl(false), "O:BAD:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)");
    EXPECT_EQ(state_dir_sddl(true), "O:SYD:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)");
    auto system = runs_as_local_system();
    ASSERT_TRUE(system) << system.error().one_line();
    auto sd = state_dir_descriptor();
    ASSERT_TRUE(sd) << sd.error().one_line();
    EXPECT_EQ(sd->owner_system, *system);
    EXPECT_EQ(sd->owner_admins, !*system);
    EXPECT_TRUE(sd->protected_dacl && sd->allow_system && sd->allow_admins && !sd->allow_everyone);
}

// A name that keeps changing under the start ends it, bounded, and says so.
TEST(RouteStateDir, ANameThatNeverSettlesEndsTheStart) {
    DirCalls d;
    d.opens.assign(20, std::nullopt);
    auto lock = ensure_secure_state_dir("/x/nolt", d.ops());
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().one_line(), "Failed to prepare the route state directory: /x/nolt did not settle after 10 "
                                       "looks: it went away while it was looked at");
    EXPECT_EQ(std::count(d.calls.begin(), d.calls.end(), "pause"), 9);
}

}  // namespace
}  // namespace nolt::windows
