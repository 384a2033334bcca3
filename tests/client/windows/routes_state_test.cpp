// The route-state file: its exact form, what a reader accepts, the exclusive writer, the
// folder's repair, and the start-up repair from every state a crash can leave behind.
#include "client/windows/routes_state.hpp"

#include "routes_test_util.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace nolt::windows {
namespace {

using namespace test;
namespace fs = std::filesystem;

AppliedState full_state() {
    AppliedState s;
    s.adapter_luid = 0x0035000007000000ull;  // interface type 53: beyond 2^53
    s.adapter_guid = "{6BA7B810-9DAD-41D1-80B4-00C04FD430C8}";
    s.server_route = ServerRoute{make_address("203.0.113.9"), make_address("192.168.1.1"), 0x0006000002000000ull};
    s.routes = {{make_address("0.0.0.0"), 1, std::nullopt}, {make_address("8000::"), 1, std::nullopt}};
    s.dns_servers = {make_address("10.8.0.1"), make_address("fd00::1")};
    s.nrpt_dot_rule = true;
    s.interface_metrics = {{2, true, 25}, {23, false, 5}};
    return s;
}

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

TEST(RouteState, WriterNeverTakesOverATemporaryFileItDidNotCreate) {
    ScratchDir dir;
    const auto path = dir.path() / "route_state.json";
    const auto temp = dir.path() / "route_state.json.tmp";
    EXPECT_EQ(route_state_temp_path(path), temp);
    ASSERT_TRUE(write_route_state(path, full_state()));
    EXPECT_EQ(slurp(path), route_state_to_json(full_state()));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    fs::create_symlink(dir.path() / "elsewhere", temp);
    auto refused = write_route_state(path, AppliedState{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Refusing to write " + temp.string() + ": CREATE_NEW never overwrites an existing file");
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
    EXPECT_EQ(slurp(path), route_state_to_json(full_state()));
}

// --- the folder

struct DirCalls {
    std::vector<std::string> calls;
    std::map<std::string, Status> results;
    bool created = false;
    bool owner_trusted = true;

    StateDirOps ops() {
        auto step = [this](const char* name) {
            return [this, name](const fs::path&) -> Status {
                calls.emplace_back(name);
                auto it = results.find(name);
                return it == results.end() ? Status{} : it->second;
            };
        };
        StateDirOps o;
        o.create_dir = [this](const fs::path&) -> Result<bool> {
            calls.emplace_back("create");
            return created;
        };
        o.reject_reparse_point = step("reparse");
        o.owner_is_trusted = [this](const fs::path&) -> Result<bool> {
            calls.emplace_back("owner");
            return owner_trusted;
        };
        o.check_acl = step("acl");
        o.take_ownership = step("take");
        o.reset_dacl = step("dacl");
        o.delete_contents = step("delete");
        return o;
    }
};

TEST(RouteStateDir, RepairRunsOnlyForAnInsecureFolderAndStopsAtTheFirstFailure) {
    struct Case {
        const char* name;
        bool created, owner_trusted;
        std::map<std::string, Status> results;
        std::vector<std::string> calls;
        bool ok, warned;
    };
    const Status bad = fail(Error("boom"));
    const Case cases[] = {
        {"created now", true, true, {}, {"create"}, true, false},
        {"secure", false, true, {}, {"create", "reparse", "owner", "acl"}, true, false},
        {"reparse point", false, true, {{"reparse", bad}}, {"create", "reparse"}, false, false},
        {"untrusted owner", false, false, {}, {"create", "reparse", "owner", "take", "dacl", "delete"}, true, true},
        {"open acl", false, true, {{"acl", bad}}, {"create", "reparse", "owner", "acl", "take", "dacl", "delete"}, true,
         true},
        {"reset fails", false, false, {{"dacl", bad}}, {"create", "reparse", "owner", "take", "dacl"}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DirCalls d;
        d.created = c.created;
        d.owner_trusted = c.owner_trusted;
        d.results = c.results;
        LogCapture log;
        EXPECT_EQ(ensure_secure_state_dir("/x/nolt", d.ops()).ok(), c.ok);
        EXPECT_EQ(d.calls, c.calls);
        EXPECT_EQ(log.has("state directory /x/nolt was not securely owned/configured; taking ownership, resetting "
                          "its ACL and deleting its contents"),
                  c.warned);
    }
}

TEST(RouteStateDir, ContentsGoButALinkedFolderIsLeftAlone) {
    ScratchDir dir, outside;
    const auto state = dir.path() / "nolt";
    fs::create_directories(state / "sub" / "deeper");
    std::ofstream(state / "route_state.json") << "{}";
    std::ofstream(outside.path() / "keep") << "x";
    fs::create_directory_symlink(outside.path(), state / "junction");
    auto ops = production_state_dir_ops();
    ASSERT_TRUE(ops.delete_contents(state));
    EXPECT_TRUE(fs::is_empty(state));
    EXPECT_TRUE(fs::exists(outside.path() / "keep"));
    auto created = ops.create_dir(dir.path() / "fresh");
    ASSERT_TRUE(created) << created.error().one_line();
    EXPECT_TRUE(*created);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "fresh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    created = ops.create_dir(dir.path() / "fresh");
    ASSERT_TRUE(created);
    EXPECT_FALSE(*created);
}

// A folder another user made with an open access list is taken back: owner, access list and
// contents; a folder that is already secure is left as it is.
TEST(RouteStateDir, AnInsecureFolderIsTakenBackWithItsContentsGone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away and take them back";
    ScratchDir dir;
    const auto state = dir.path() / "nolt";
    fs::create_directories(state / "planted");
    std::ofstream(state / "route_state.json") << "{}";
    ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(state.c_str(), 0777), 0);
    {
        LogCapture log;
        ASSERT_TRUE(ensure_secure_state_dir(state, production_state_dir_ops()));
        EXPECT_TRUE(log.has("was not securely owned/configured"));
    }
    struct stat st {};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    EXPECT_TRUE(fs::is_empty(state));
    std::ofstream(state / "route_state.json") << "{}";
    LogCapture again;
    ASSERT_TRUE(ensure_secure_state_dir(state, production_state_dir_ops()));
    EXPECT_EQ(again.text(), "");
    EXPECT_TRUE(fs::exists(state / "route_state.json"));
}

}  // namespace
}  // namespace nolt::windows
