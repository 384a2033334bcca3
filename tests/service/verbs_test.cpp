// Request handling over a fake filter layer: what each reply says and what each failure
// leaves in the session.
#include "service/verbs.hpp"

#include <gtest/gtest.h>

namespace nolt::service {
namespace {

namespace pp = pipe_protocol;
namespace ip = boost::asio::ip;

// Records what the handlers did, and fails on command.
struct Fake {
    std::vector<std::string> log;
    std::map<std::string, std::string> fail;  // operation -> error text
    std::uint64_t wiped = 0;

    Status maybe(const std::string& what) {
        log.push_back(what);
        if (auto it = fail.find(what); it != fail.end()) return nolt::fail(Error(it->second));
        return {};
    }
    template <typename Ops>
    Ops group_ops(const std::string& name) {
        Ops ops;
        ops.open = []() -> Result<EngineHandle> { return EngineHandle{1}; };
        ops.del = [this, name](EngineHandle, const Guid&) { return maybe("delete " + name); };
        ops.close = [](EngineHandle) { return 0u; };
        return ops;
    }
    FilterGroupGuard guard(const std::string& name) {
        return FilterGroupGuard({Guid{1}}, group_ops<WfpOps>(name), 1, false);
    }
    VerbOps ops() {
        VerbOps v;
        v.install_session_blocks = [this](Ipv4, std::uint16_t) -> Result<std::pair<SessionBlocks, std::uint64_t>> {
            NOLT_TRY_VOID(maybe("blocks"));
            SessionBlocks b{Ipv6BlockGuard({Guid{1}}, group_ops<Ipv6BlockOps>("ipv6"), 1, true), guard("dns"),
                            guard("dns-transport"), guard("ipv4"), guard("inbound")};
            return std::pair<SessionBlocks, std::uint64_t>(std::move(b), 2);
        };
        auto permit = [this](const char* name) {
            return [this, name](std::uint64_t) -> Result<FilterGroupGuard> {
                NOLT_TRY_VOID(maybe(std::string("install ") + name));
                return guard(name);
            };
        };
        v.install_dns_permit = permit("dns-permit");
        v.install_dns_transport_permit = permit("dns-transport-permit");
        v.install_ipv4_permit = permit("ipv4-permit");
        v.install_inbound_tunnel_block = permit("inbound-tunnel-block");
        v.validate_tunnel_adapter = [this](std::uint64_t, const std::string& name) { return maybe("validate " + name); };
        v.wipe_all = [this]() -> Result<std::uint64_t> {
            NOLT_TRY_VOID(maybe("wipe"));
            return wiped;
        };
        return v;
    }
};

pp::Request connect(std::string adapter = "nolt0") {
    return pp::request::Connect{ip::make_address_v4("203.0.113.10"), 443, std::move(adapter)};
}
std::string error_of(const pp::Reply& r) {
    return std::holds_alternative<pp::reply::Error>(r) ? std::get<pp::reply::Error>(r).message : "(not an error)";
}

TEST(Verbs, StatusPingAndTheStateMachine) {
    Fake f;
    Session s;
    const auto ops = f.ops();
    EXPECT_EQ(dispatch_request(s, pp::request::Ping{}, "running", ops), pp::Reply(pp::reply::Pong{}));
    EXPECT_EQ(dispatch_request(s, pp::request::Status{}, "running", ops), pp::Reply(pp::reply::Status{"running", false}));
    EXPECT_EQ(error_of(dispatch_request(s, pp::request::TunnelPermit{5}, "running", ops)),
              "TunnelPermit before Connect: no session blocks installed");
    EXPECT_EQ(error_of(dispatch_request(s, connect(""), "running", ops)), "Connect refused: the tunnel adapter name is empty");
    EXPECT_FALSE(s.blocks);
    EXPECT_EQ(dispatch_request(s, connect(" "), "running", ops), pp::Reply(pp::reply::Connected{2}));
    EXPECT_EQ(dispatch_request(s, connect(), "running", ops), pp::Reply(pp::reply::Connected{2}));
    EXPECT_EQ(dispatch_request(s, pp::request::TunnelPermit{5}, "console", ops), pp::Reply(pp::reply::Ok{}));
    EXPECT_EQ(dispatch_request(s, pp::request::Status{}, "console", ops), pp::Reply(pp::reply::Status{"console", true}));
    // A repeated TunnelPermit deletes the old permits first.
    f.log.clear();
    EXPECT_EQ(dispatch_request(s, pp::request::TunnelPermit{5}, "console", ops), pp::Reply(pp::reply::Ok{}));
    EXPECT_EQ(f.log, (std::vector<std::string>{"validate nolt0", "delete dns-permit", "delete dns-transport-permit",
                                               "delete ipv4-permit", "delete inbound-tunnel-block", "install dns-permit",
                                               "install dns-transport-permit", "install ipv4-permit",
                                               "install inbound-tunnel-block"}));
    // Connect drops the permits from the session (its sweep removes their filters).
    EXPECT_EQ(dispatch_request(s, connect(), "running", ops), pp::Reply(pp::reply::Connected{2}));
    EXPECT_FALSE(s.permits);
    f.wiped = 31;
    EXPECT_EQ(dispatch_request(s, pp::request::Disconnect{}, "running", ops), pp::Reply(pp::reply::Disconnected{31}));
    EXPECT_FALSE(s.blocks || s.adapter_name || s.permits);
    f.wiped = 0;
    EXPECT_EQ(dispatch_request(s, pp::request::Disconnect{}, "running", ops), pp::Reply(pp::reply::Disconnected{0}));
}

TEST(Verbs, FailuresLeaveTheSessionAsTheyShould) {
    struct Case {
        const char* failing;
        pp::Request request;
        std::string reply;
        bool blocks, permits;  // what the session holds afterwards
        std::vector<std::string> deletes;  // rollback deletes, in order
    } cases[] = {
        {"blocks", connect("other"), "Connect failed (previous session untouched): boom", true, true, {}},
        {"validate nolt0", pp::request::TunnelPermit{5}, "TunnelPermit rejected: boom", true, true, {}},
        {"install dns-permit", pp::request::TunnelPermit{5},
         "TunnelPermit failed (no permit installed; the blocks keep the machine fail closed): boom", true, false, {}},
        {"install ipv4-permit", pp::request::TunnelPermit{5},
         "TunnelPermit failed (no permit installed; the blocks keep the machine fail closed): boom", true, false,
         {"delete dns-transport-permit", "delete dns-permit"}},
        {"install inbound-tunnel-block", pp::request::TunnelPermit{5},
         "TunnelPermit failed (no permit installed; the blocks keep the machine fail closed): boom", true, false,
         {"delete ipv4-permit", "delete dns-transport-permit", "delete dns-permit"}},
        {"wipe", pp::request::Disconnect{},
         "Disconnect: the enumeration wipe failed, so orphaned filters may remain; the in-memory guards' filters were "
         "deleted. Re-run Disconnect or use --reset-filters to verify.",
         false, false, {}},
        {"delete ipv4", pp::request::Disconnect{}, "Disconnect: some filters could not be deleted: boom", false, false, {}},
    };
    for (const auto& c : cases) {
        Fake f;
        Session s;
        const auto ops = f.ops();
        ASSERT_EQ(dispatch_request(s, connect(), "running", ops), pp::Reply(pp::reply::Connected{2}));
        ASSERT_EQ(dispatch_request(s, pp::request::TunnelPermit{5}, "running", ops), pp::Reply(pp::reply::Ok{}));
        f.fail[c.failing] = "boom";
        f.log.clear();
        EXPECT_EQ(error_of(dispatch_request(s, c.request, "running", ops)), c.reply) << c.failing;
        EXPECT_EQ(s.blocks.has_value(), c.blocks) << c.failing;
        EXPECT_EQ(s.adapter_name.has_value(), c.blocks) << c.failing;
        if (c.blocks) {
            EXPECT_EQ(*s.adapter_name, "nolt0") << c.failing;
        }
        EXPECT_EQ(s.permits.has_value(), c.permits) << c.failing;
        if (!c.deletes.empty()) {
            std::vector<std::string> deletes;
            bool installing = false;
            for (const auto& l : f.log) {
                if (l.starts_with("install")) installing = true;
                else if (installing && l.starts_with("delete")) deletes.push_back(l);
            }
            EXPECT_EQ(deletes, c.deletes) << c.failing;
        }
    }
}

}  // namespace
}  // namespace nolt::service
