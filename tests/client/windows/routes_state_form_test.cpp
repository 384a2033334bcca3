// The route-state file's form, what its reader accepts, and the order of the state
// folder's checks and repair: nothing here touches the system, so both targets run it.
#include "client/windows/routes_state.hpp"

#include "route_state_sample.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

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

struct DirCalls {
    using Lock = RunLockRefusal::Kind;
    std::vector<std::string> calls;
    std::map<std::string, Status> results;
    bool created = false;
    bool owner_trusted = true;
    // What each take of the lock meets, in turn; taken once they run out.
    std::vector<std::optional<Lock>> lock_refusals;

    StateDirOps ops() {
        auto step = [this](const char* name) {
            return [this, name](const fs::path& p) -> Status {
                const std::string call = std::string(name) + " " + p.filename().string();
                calls.push_back(call);
                auto it = results.find(call);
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
        o.delete_contents = [this](const fs::path&, const std::optional<std::string>& spare) -> Status {
            calls.push_back("delete" + (spare ? " all but " + *spare : std::string()));
            return {};
        };
        o.take_lock = [this](const fs::path&) -> Result<std::shared_ptr<void>, RunLockRefusal> {
            calls.emplace_back("lock");
            std::optional<Lock> refused;
            if (!lock_refusals.empty()) {
                refused = lock_refusals.front();
                lock_refusals.erase(lock_refusals.begin());
            }
            if (refused) return fail(RunLockRefusal{*refused, Error("lock refused")});
            return std::make_shared<int>(1);
        };
        return o;
    }
};

// The lock comes before anything that changes the folder: a running session's lock stops a
// repair before it starts, and a repair spares the lock it took.
TEST(RouteStateDir, TheLockComesFirstAndTheRepairSparesIt) {
    using Lock = RunLockRefusal::Kind;
    struct Case {
        const char* name;
        bool created, owner_trusted;
        std::map<std::string, Status> results;
        std::vector<std::optional<Lock>> lock_refusals;
        std::vector<std::string> calls;
        const char* error;  // nullptr: the lock is held at the end
        bool warned;
    };
    const Status bad = fail(Error("boom"));
    const std::vector<std::string> checks = {"create", "reparse nolt", "owner"};
    auto then = [&](std::vector<std::string> more) {
        auto all = checks;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const std::vector<std::string> repaired_around_the_lock = {
        "lock",           "take nolt",         "dacl nolt", "take full_tunnel.lock", "dacl full_tunnel.lock",
        "delete all but full_tunnel.lock"};
    const Case cases[] = {
        {"created now", true, true, {}, {}, {"create", "lock"}, nullptr, false},
        {"created now, and taken by another start", true, true, {}, {Lock::Held}, {"create", "lock"}, "lock refused",
         false},
        {"secure", false, true, {}, {}, then({"acl nolt", "lock"}), nullptr, false},
        {"secure, a folder at the lock's path", false, true, {}, {Lock::NotAFile}, then({"acl nolt", "lock"}),
         "lock refused", false},
        {"reparse point", false, true, {{"reparse nolt", bad}}, {}, {"create", "reparse nolt"},
         "Failed to prepare the route state directory: boom", false},
        {"untrusted owner", false, false, {}, {}, then(repaired_around_the_lock), nullptr, true},
        {"open acl", false, true, {{"acl nolt", bad}}, {}, then({"acl nolt", "lock", "take nolt", "dacl nolt",
                                                                  "take full_tunnel.lock", "dacl full_tunnel.lock",
                                                                  "delete all but full_tunnel.lock"}),
         nullptr, true},
        // A running session's folder: nothing in it changes.
        {"untrusted, a session runs", false, false, {}, {Lock::Held}, then({"lock"}), "lock refused", false},
        // No run can hold what stands at the lock's path: it goes with the rest.
        {"untrusted, a folder at the lock's path", false, false, {}, {Lock::NotAFile},
         then({"lock", "take nolt", "dacl nolt", "delete", "lock"}), nullptr, true},
        {"untrusted, a lock file that would not open", false, false, {}, {Lock::Failed},
         then({"lock", "take nolt", "dacl nolt", "delete", "lock"}), nullptr, true},
        {"untrusted, taken by another start after the sweep", false, false, {}, {Lock::NotAFile, Lock::Held},
         then({"lock", "take nolt", "dacl nolt", "delete", "lock"}), "lock refused", true},
        {"reset fails", false, false, {{"dacl nolt", bad}}, {}, then({"lock", "take nolt", "dacl nolt"}),
         "Failed to prepare the route state directory: boom", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DirCalls d;
        d.created = c.created;
        d.owner_trusted = c.owner_trusted;
        d.results = c.results;
        d.lock_refusals = c.lock_refusals;
        nolt::testing::LogCapture log;
        auto lock = ensure_secure_state_dir("/x/nolt", d.ops());
        EXPECT_EQ(lock.ok(), c.error == nullptr);
        if (c.error) {
            EXPECT_EQ(lock.error().one_line(), c.error);
        }
        EXPECT_EQ(d.calls, c.calls);
        EXPECT_EQ(log.count("state directory /x/nolt was not securely owned/configured; taking ownership, "
                            "resetting its ACL and deleting its contents") > 0,
                  c.warned);
    }
}

}  // namespace
}  // namespace nolt::windows
