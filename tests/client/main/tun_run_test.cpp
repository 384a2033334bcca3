#include "client/main/tun_run.hpp"

#include "client/windows/routes.hpp"
#include "platform/token.hpp"

#include "support/config_test_util.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace nolt::client {
namespace {

using namespace std::chrono_literals;
using nolt::testing::ScratchDir;
using TlsLogCapture = nolt::testing::LogCapture;
namespace fs = std::filesystem;

constexpr std::uint64_t kLuid = 0x8000007;

// The machine as the run sees it: every operation records itself, and any step can be
// told to fail in chosen attempts.
struct World {
    enum class Session { Fails, EndsCleanly, CtrlC, Runs };

    std::mutex mu;
    std::vector<std::string> calls;
    std::optional<ShutdownSignal> ctrl_c;
    int attempt = 0;  // connects so far
    std::map<std::string, std::function<bool(int attempt)>> failing;
    bool connect_request_sent = true;
    bool disconnect_fails = false;
    bool no_address = false;
    std::function<Session(int attempt)> session = [](int) { return Session::CtrlC; };
    std::function<bool(int attempt)> watchdog_trips = [](int) { return false; };
    std::function<void(int sleeps)> on_sleep = [](int) {};
    int sleeps = 0;
    // Waits that only a stop request ends early: a connect to a server that accepts and
    // never answers, and the blocking polls for the address and the routes.
    bool connect_stalls = false;
    bool address_polls = false;
    bool routes_poll = false;
    int index_calls = 0;  // within the attempt
    int name_calls = 0;
    fs::path pid_file;
    bool pid_seen_in_session = false;
    // The start's steps: a stop requested in the one named, a hook called in each, and the
    // look-ups that wait (on a name server, on revocation lists) until released.
    std::string stop_at;
    std::function<void(const std::string& step)> on_step = [](const std::string&) {};
    bool lookup_stalls = false;
    bool wintun_stalls = false;
    std::atomic<bool> stalls_released{false};

    void reached(const std::string& step) {
        if (step == stop_at) ctrl_c->set(true);
        on_step(step);
    }
    void stall(bool stalls) {
        for (int i = 0; stalls && i < 30000 && !stalls_released; ++i) std::this_thread::sleep_for(1ms);
    }

    void note(std::string s) {
        std::lock_guard lock(mu);
        calls.push_back(std::move(s));
    }
    std::vector<std::string> log() {
        std::lock_guard lock(mu);
        return calls;
    }
    std::size_t count(const std::string& call) {
        auto l = log();
        return static_cast<std::size_t>(std::count(l.begin(), l.end(), call));
    }
    bool fails(const std::string& step) {
        auto it = failing.find(step);
        return it != failing.end() && it->second(attempt);
    }
};

class FakeDevice : public TunAttemptDevice {
public:
    explicit FakeDevice(World& w) : w_(w) {}
    ~FakeDevice() override { w_.note("device.close"); }
    Result<std::string> adapter_name() override {
        const int n = ++w_.name_calls;
        w_.note("name");
        if (w_.fails("name" + std::to_string(n))) return fail(Error("adapter gone"));
        return std::string("nolt0");
    }
    Result<std::uint32_t> adapter_index() override {
        const int n = ++w_.index_calls;
        w_.note("index");
        if (w_.fails("index" + std::to_string(n))) return fail(Error("adapter gone"));
        return std::uint32_t{7};
    }
    awaitable<Status> run(std::shared_ptr<TunnelConnection> tunnel, ShutdownReceiver stop) override {
        w_.note("session");
        w_.pid_seen_in_session = fs::exists(w_.pid_file);
        EXPECT_NE(tunnel, nullptr);
        switch (w_.session(w_.attempt)) {
            case World::Session::Fails:
                co_return fail(Error("Tunnel frame channel closed (receive loop ended)"));
            case World::Session::EndsCleanly:
                co_return Status{};
            case World::Session::CtrlC:
                w_.ctrl_c->set(true);
                break;
            case World::Session::Runs:
                break;
        }
        while (!stop.get()) {
            if (!co_await stop.changed()) break;
        }
        co_return Status{};
    }

private:
    World& w_;
};

class FakeRoutes : public TunRouteHold {
public:
    explicit FakeRoutes(World& w) : w_(w) {}
    ~FakeRoutes() override { w_.note("routes.rollback"); }
    std::uint64_t adapter_luid() const override { return kLuid; }

private:
    World& w_;
};

// A blocking poll as the run's steps make them: 250 ms pauses for up to 10 s. false: the
// pause said stop.
bool poll_ten_seconds(const PollPause& pause) {
    for (int i = 0; i < 40; ++i) {
        if (!pause(250ms)) return false;
    }
    return true;
}

// The run's stop as the program hands it over, its only writer kept in the world; one that
// cannot be heard when the world says the listener fails.
RunStop fake_stop(World& w) {
    w.ctrl_c.emplace(false);
    RunStop stop{w.ctrl_c->subscribe(), std::nullopt};
    if (w.fails("ctrl_c")) stop.unheard = Error("no signal handling").context("Failed to listen for Ctrl+C");
    return stop;
}

TunRunOps fake_ops(World& w) {
    TunRunOps ops;
    ops.check_mtu = [&w](std::uint16_t mtu) -> Status {
        if (w.fails("mtu")) return fail(make_error("TUN MTU {} is too large", mtu));
        return {};
    };
    ops.can_set_adapter_dns = [&w] { return !w.fails("adapter_dns"); };
    ops.check_server_files = [&w]() -> awaitable<Status> {
        w.reached("server_files");
        if (w.fails("server_files"))
            co_return fail(Error("invalid key format: No such file or directory")
                               .context("Failed to load identity key: \"identity.key\""));
        co_return Status{};
    };
    ops.prepare_route_state_dir = [&w]() -> Result<TunStateDir> {
        w.note("prepare_state_dir");
        // A stop that ends the listing of a stranger's folder ends the preparation.
        if (w.stop_at == "listing") {
            w.reached("listing");
            return fail(Error("the state folder was left as it was: the run is stopping"));
        }
        if (w.fails("state_dir"))
            return fail(Error("owner is not trusted").context("Failed to prepare the route state directory"));
        if (w.fails("lock")) {
            return fail(Error("another full-tunnel run is active (process 4242); only one can run at a time"));
        }
        w.note("lock /state");
        w.reached("state_dir");
        return TunStateDir{"/state/route_state.json",
                           std::shared_ptr<void>(nullptr, [&w](void*) { w.note("lock.release"); }),
                           [&w](const platform::FolderReach&) -> Status {
                               if (w.fails("data_dir_at_state")) return fail(Error("data_dir is the state folder"));
                               return {};
                           }};
    };
    ops.restore_leftover_route_state = [&w](const fs::path& p) -> Status {
        w.note("restore " + p.string());
        w.reached("restore");
        if (w.fails("restore")) {
            return fail(Error(fmt::format("refusing to restore from untrusted route state {}: stream did not contain "
                                          "valid UTF-8; it could not be moved aside",
                                          p.string())));
        }
        return {};
    };
    ops.check_route_leftovers = [&w](const fs::path&, asio::ip::address_v4 server) -> Status {
        w.note("leftovers " + server.to_string());
        w.reached("leftovers");
        if (w.fails("leftovers")) return fail(Error("route changes of an earlier session are still in force"));
        return {};
    };
    ops.resolve_ipv4 = [&w](const std::string& host, std::uint16_t port) -> Result<asio::ip::address_v4> {
        w.note(fmt::format("resolve {}:{}", host, port));
        w.reached("resolve");
        w.stall(w.lookup_stalls);
        if (w.fails("resolve")) return fail(Error("no such host"));
        return asio::ip::make_address_v4("192.0.2.10");
    };
    ops.locate_and_verify_wintun = [&w]() -> Result<std::shared_ptr<void>> {
        w.note("wintun");
        w.reached("wintun");
        w.stall(w.wintun_stalls);
        if (w.fails("wintun")) return fail(Error("Refusing to load wintun.dll: digest"));
        return std::shared_ptr<void>(nullptr, [&w](void*) { w.note("wintun.release"); });
    };
    ops.start_statistics = [&w](const ClientConfig&, DataDir) -> awaitable<void> {
        w.note("stats");
        w.reached("stats");
        co_return;
    };
    ops.collect_final_statistics = [&w]() -> awaitable<void> {
        w.note("final stats");
        co_return;
    };
    ops.start_dashboard = [&w](const ClientConfig&, ShutdownReceiver) -> awaitable<void> {
        w.note("dashboard");
        w.reached("dashboard");
        co_return;
    };
    ops.connect_tunnel = [&w](const std::string& host, std::uint16_t port, const std::string& path,
                              asio::ip::tcp::endpoint server) -> awaitable<Result<std::shared_ptr<TunnelConnection>>> {
        ++w.attempt;
        w.index_calls = 0;
        w.name_calls = 0;
        w.note(fmt::format("connect {}:{}{} -> {}:{}", host, port, path, server.address().to_string(), server.port()));
        if (w.connect_stalls) {
            co_await sleep_for(5s);
            co_return fail(Error("timed out").context("Failed to connect to server"));
        }
        if (w.fails("connect")) co_return fail(Error("TLS handshake failed").context("Failed to connect to server"));
        auto t = std::make_shared<TunnelConnection>();
        t->alive = std::make_shared<std::atomic<bool>>(true);
        t->mtu = 1380;
        if (!w.no_address) t->ipv4 = asio::ip::make_address_v4("10.8.0.5");
        co_return t;
    };
    ops.create_device = [&w](const TunConfig& tun,
                             const std::string& address) -> Result<std::unique_ptr<TunAttemptDevice>> {
        w.note(fmt::format("create {} mtu {}", address, tun.mtu));
        w.reached("create");
        if (w.fails("create")) return fail(Error("driver refused").context("Failed to create TUN device 'nolt0'"));
        return std::unique_ptr<TunAttemptDevice>(std::make_unique<FakeDevice>(w));
    };
    ops.wait_for_tunnel_address = [&w](std::uint32_t index, asio::ip::address_v4 a, std::chrono::milliseconds limit,
                                       const PollPause& pause) -> Status {
        w.note(fmt::format("wait_address {} {} {}ms", index, a.to_string(), limit.count()));
        if (w.address_polls && !poll_ten_seconds(pause)) return fail(Error("stopped: shutdown requested"));
        if (w.fails("wait_address")) return fail(Error("timed out"));
        return {};
    };
    ops.finalize_tunnel_address_dad = [&w](std::uint32_t index, asio::ip::address_v4 a) -> Status {
        w.note(fmt::format("dad {} {}", index, a.to_string()));
        if (w.fails("dad")) return fail(Error("duplicate"));
        return {};
    };
    ops.service_connect = [&w](asio::ip::address_v4 ip, std::uint16_t port, const std::string& name) {
        w.note(fmt::format("service_connect {}:{} {}", ip.to_string(), port, name));
        w.reached("service_connect");
        ServiceConnectOutcome out{std::uint64_t{0}, w.connect_request_sent};
        if (w.fails("service_connect")) out.stale = fail(Error("Error reply: engine busy"));
        return out;
    };
    ops.interface_index_to_luid = [&w](std::uint32_t index) -> Result<std::uint64_t> {
        w.note(fmt::format("luid {}", index));
        if (w.fails("luid")) return fail(Error("no such interface"));
        return kLuid;
    };
    ops.service_tunnel_permit = [&w](std::uint64_t luid) -> Status {
        w.note(fmt::format("permit {:#x}", luid));
        w.reached("permit");
        if (w.fails("permit")) return fail(Error("not the session's adapter"));
        return {};
    };
    ops.apply_tunnel_routes = [&w](const TunRouteRequest& r, const fs::path& state,
                                   const PollPause& pause) -> Result<std::unique_ptr<TunRouteHold>> {
        std::string dns;
        for (const auto& a : r.dns_servers) dns += (dns.empty() ? "" : ",") + a.to_string();
        w.note(fmt::format("routes {} {} {} dns={} {}", r.adapter_name, r.if_index, r.server_ip.to_string(), dns,
                           state.string()));
        w.reached("routes");
        if (w.routes_poll && !poll_ten_seconds(pause)) return fail(Error("route verification stopped"));
        if (w.fails("routes")) return fail(Error("route verification failed"));
        return std::unique_ptr<TunRouteHold>(std::make_unique<FakeRoutes>(w));
    };
    ops.route_watchdog = [&w](std::uint64_t luid) -> awaitable<Error> {
        w.note(fmt::format("watchdog {:#x}", luid));
        if (w.watchdog_trips(w.attempt)) co_return Error("1.1.1.1 no longer routes through the tunnel");
        Notify never;
        co_await never.notified();
        co_return Error("unreachable");
    };
    ops.service_disconnect = [&w]() -> Result<std::uint64_t> {
        w.note("disconnect");
        if (w.disconnect_fails) return fail(Error("cannot reach nolt-service"));
        return std::uint64_t{40};
    };
    ops.record_reconnect = [&w] { w.note("reconnect"); };
    ops.retry_delay = tun_retry_base;
    ops.sleep = [&w](std::chrono::milliseconds d) -> awaitable<void> {
        w.note(fmt::format("sleep {}", d.count()));
        w.on_sleep(++w.sleeps);
        co_return;
    };
    return ops;
}

class TunRunTest : public ::testing::Test {
protected:
    ScratchDir dir;
    World w;
    ClientConfig config = [this] {
        auto c = ClientConfig::defaults();
        c.data_dir = dir.path() / "data";
        c.server_address = "wss://vpn.example:8443/tunnel";
        c.tun.enabled = true;
        c.tun.dns_servers = {"10.8.0.1", "dns.example", "fd00::53"};
        return c;
    }();

    Status run() {
        w.pid_file = config.data_dir / "nolt.pid";
        Runtime rt{2, 1};
        return rt.block_on(run_tun_mode(config, fake_ops(w), fake_stop(w)));
    }
    // The calls from the first connect on, without the watchdog (it starts beside the session).
    std::vector<std::string> attempt_calls() {
        auto all = w.log();
        auto first = std::find_if(all.begin(), all.end(), [](const std::string& s) { return s.rfind("connect ", 0) == 0; });
        std::vector<std::string> out;
        for (auto it = first; it != all.end(); ++it) {
            if (it->rfind("watchdog", 0) != 0) out.push_back(*it);
        }
        return out;
    }
};

TEST_F(TunRunTest, OneSessionFromStartToCtrlC) {
    TlsLogCapture log;
    dir.write("data/route_state.json", "{ not json");
    auto r = run();
    ASSERT_TRUE(r.ok()) << r.error().one_line();

    const auto all = w.log();
    ASSERT_GE(all.size(), 8u);
    const std::vector<std::string> startup(all.begin(), all.begin() + 8);
    EXPECT_EQ(startup, (std::vector<std::string>{"prepare_state_dir", "lock /state", "restore /state/route_state.json",
                                                 "resolve vpn.example:8443", "leftovers 192.0.2.10", "wintun", "stats",
                                                 "dashboard"}));
    EXPECT_EQ(attempt_calls(),
              (std::vector<std::string>{
                  "connect vpn.example:8443/tunnel -> 192.0.2.10:8443", "create 10.8.0.5/24 mtu 1420", "index",
                  "wait_address 7 10.8.0.5 10000ms", "dad 7 10.8.0.5", "name", "service_connect 192.0.2.10:8443 nolt0",
                  "index", "luid 7", "permit 0x8000007", "name", "index",
                  "routes nolt0 7 192.0.2.10 dns=10.8.0.1,fd00::53 /state/route_state.json", "session",
                  // Routes back, adapter closed, and only then the service's blocks go; the
                  // statistics keep the session's last figures.
                  "routes.rollback", "device.close", "disconnect", "final stats", "wintun.release",
                  // One run at a time until this one has undone everything.
                  "lock.release"}));
    EXPECT_EQ(w.count("watchdog 0x8000007"), 1u);

    for (const char* line : {"Starting N-OLT Client in TUN mode (full VPN)", "Server: wss://vpn.example:8443/tunnel",
                             "TUN interface: (auto-assigned by OS) (IP will be assigned by server)",
                             "Connecting VPN tunnel to vpn.example:8443/tunnel (attempt 1)",
                             "Server assigned IP: 10.8.0.5/24, MTU: 1380 (gateway will be derived)",
                             "Tunnel permits active for this attempt's adapter (DNS ALE + transport UDP/TCP 53, IPv4 "
                             "kill-switch lift, inbound tunnel block; LUID 0x8000007)",
                             "Shutdown signal received during tunnel run", "Shutdown signal received, exiting TUN mode",
                             "nolt-service removed the session's WFP filters (40 filter(s)); networking is open",
                             "TUN mode shutdown complete"}) {
        EXPECT_EQ(log.count(line), 1u) << line;
    }
    EXPECT_EQ(log.count_prefix("ignoring legacy route state file at "), 1u);
    EXPECT_FALSE(fs::exists(config.data_dir / "route_state.json"));
    EXPECT_TRUE(w.pid_seen_in_session);
    EXPECT_FALSE(fs::exists(config.data_dir / "nolt.pid"));
}

TEST_F(TunRunTest, StartUpRefusals) {
    struct Case {
        std::string name;
        std::function<void(ClientConfig&, World&)> set_up;
        std::string error;                // the whole chain
        std::vector<std::string> calls;   // everything the run did
    };
    const std::vector<Case> cases = {
        {"multi-server",
         [](ClientConfig& c, World&) {
             ServerEntry b;
             b.name = "b";
             b.address = "wss://b";
             c.server.push_back(b);
         },
         "multi-server routing ([[server]] / [routing.<name>]) is only supported in SOCKS5 mode; remove those sections "
         "or disable TUN mode",
         {}},
        {"mtu", [](ClientConfig&, World& w) { w.failing["mtu"] = [](int) { return true; }; }, "TUN MTU 1420 is too large",
         {}},
        // A system every attempt would fail on, with the machine blocked at the end.
        {"no adapter DNS call", [](ClientConfig&, World& w) { w.failing["adapter_dns"] = [](int) { return true; }; },
         "full-tunnel mode needs Windows 10 version 2004 (build 19041) or later: this system lacks "
         "SetInterfaceDnsSettings, which sets the tunnel adapter's DNS servers",
         {}},
        // A key or bundle that cannot be read is refused before anything is written.
        {"server files", [](ClientConfig&, World& w) { w.failing["server_files"] = [](int) { return true; }; },
         "Failed to load identity key: \"identity.key\": invalid key format: No such file or directory", {}},
        // A run nobody could stop cleanly never starts.
        {"ctrl-c listener", [](ClientConfig&, World& w) { w.failing["ctrl_c"] = [](int) { return true; }; },
         "Failed to listen for Ctrl+C: no signal handling", {}},
        {"state dir", [](ClientConfig&, World& w) { w.failing["state_dir"] = [](int) { return true; }; },
         "Failed to prepare the route state directory: owner is not trusted", {"prepare_state_dir"}},
        {"lock", [](ClientConfig&, World& w) { w.failing["lock"] = [](int) { return true; }; },
         "another full-tunnel run is active (process 4242); only one can run at a time", {"prepare_state_dir"}},
        // A data folder that meets the state folder is refused before anything is written there.
        {"data_dir at the state folder",
         [](ClientConfig&, World& w) { w.failing["data_dir_at_state"] = [](int) { return true; }; },
         "data_dir is the state folder", {"prepare_state_dir", "lock /state", "lock.release"}},
        // A record the repair could neither use nor move aside must not be written over.
        {"unusable record", [](ClientConfig&, World& w) { w.failing["restore"] = [](int) { return true; }; },
         "refusing to restore from untrusted route state /state/route_state.json: stream did not contain valid "
         "UTF-8; it could not be moved aside",
         {"prepare_state_dir", "lock /state", "restore /state/route_state.json", "lock.release"}},
        {"resolve", [](ClientConfig&, World& w) { w.failing["resolve"] = [](int) { return true; }; },
         "Failed to resolve VPN server 'vpn.example': no such host",
         {"prepare_state_dir", "lock /state", "restore /state/route_state.json", "resolve vpn.example:8443",
          "lock.release"}},
        // What an earlier session left and this run cannot take over ends the start before the
        // service is asked for anything.
        {"leftovers", [](ClientConfig&, World& w) { w.failing["leftovers"] = [](int) { return true; }; },
         "route changes of an earlier session are still in force",
         {"prepare_state_dir", "lock /state", "restore /state/route_state.json", "resolve vpn.example:8443",
          "leftovers 192.0.2.10", "lock.release"}},
        {"wintun", [](ClientConfig&, World& w) { w.failing["wintun"] = [](int) { return true; }; },
         "Refusing to load wintun.dll: digest",
         {"prepare_state_dir", "lock /state", "restore /state/route_state.json", "resolve vpn.example:8443",
          "leftovers 192.0.2.10", "wintun", "lock.release"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        w.calls.clear();
        w.failing.clear();
        config.server.clear();
        c.set_up(config, w);
        TlsLogCapture log;
        auto r = run();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().one_line(), c.error);
        EXPECT_EQ(w.log(), c.calls);
        EXPECT_FALSE(fs::exists(config.data_dir / "nolt.pid"));
        // Judged before any of it is made.
        if (w.failing.count("data_dir_at_state")) {
            EXPECT_FALSE(fs::exists(config.data_dir));
        }
        if (c.calls.empty()) {
            EXPECT_TRUE(log.lines().empty());
            EXPECT_FALSE(fs::exists(config.data_dir));
        }
    }
}

// A stop requested at any step of the start ends it as soon as that step is through: the
// session never comes up, what the start did goes (the pid file, the driver's hold, the
// lock, in that order) and the run ends as a stop does, with success.
TEST_F(TunRunTest, AStopDuringTheStartEndsItThere) {
    const std::vector<std::string> before = {"prepare_state_dir", "lock /state", "restore /state/route_state.json",
                                             "resolve vpn.example:8443", "leftovers 192.0.2.10", "wintun", "stats",
                                             "dashboard"};
    // The step, and how many of the calls above the run made.
    const std::pair<std::string, std::size_t> cases[] = {
        {"server_files", 0}, {"listing", 1}, {"state_dir", 2}, {"restore", 3}, {"resolve", 4},
        {"leftovers", 5},    {"wintun", 6},  {"stats", 7},     {"dashboard", 8},
    };
    for (const auto& [step, made] : cases) {
        SCOPED_TRACE(step);
        w.calls.clear();
        w.stop_at = step;
        TlsLogCapture log;
        auto r = run();
        ASSERT_TRUE(r.ok()) << r.error().one_line();
        std::vector<std::string> expected(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(made));
        if (made >= 6) {
            // A driver checked after the stop is let go at once.
            if (step == "wintun") expected.push_back("wintun.release");
            expected.push_back("final stats");
            if (step != "wintun") expected.push_back("wintun.release");
        } else {
            expected.push_back("final stats");
        }
        if (made >= 2) expected.push_back("lock.release");
        EXPECT_EQ(w.log(), expected);
        EXPECT_FALSE(fs::exists(config.data_dir / "nolt.pid"));
        EXPECT_EQ(log.count("Saved PID to " + (config.data_dir / "nolt.pid").string()), made >= 3 ? 1u : 0u);
        EXPECT_EQ(log.count("Shutdown signal received, exiting TUN mode"), 1u);
        EXPECT_EQ(log.count("TUN mode shutdown complete"), 1u);
    }
}

// A stop asked for while the first session is set up goes no further than the step it came
// in: the session never runs, and what the attempt changed is undone as a stop undoes it
// (routes, adapter, then the service's blocks once a Connect reached the service).
TEST_F(TunRunTest, AStopWhileTheSessionIsSetUpEndsItThere) {
    struct Case {
        std::string step;
        std::string last;  // the attempt's last call before the undoing
        std::vector<std::string> undone;
    };
    const std::vector<Case> cases = {
        {"create", "create 10.8.0.5/24 mtu 1420", {"device.close", "final stats"}},
        {"service_connect", "service_connect 192.0.2.10:8443 nolt0", {"device.close", "disconnect", "final stats"}},
        {"permit", "permit 0x8000007", {"device.close", "disconnect", "final stats"}},
        {"routes", "routes nolt0 7 192.0.2.10 dns=10.8.0.1,fd00::53 /state/route_state.json",
         {"routes.rollback", "device.close", "disconnect", "final stats"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        w.calls.clear();
        w.attempt = 0;
        w.stop_at = c.step;
        TlsLogCapture log;
        auto r = run();
        ASSERT_TRUE(r.ok()) << r.error().one_line();
        auto calls = attempt_calls();
        const auto last = std::find(calls.begin(), calls.end(), c.last);
        ASSERT_NE(last, calls.end());
        std::vector<std::string> after(last + 1, calls.end());
        std::vector<std::string> expected = c.undone;
        expected.insert(expected.end(), {"wintun.release", "lock.release"});
        EXPECT_EQ(after, expected);
        EXPECT_EQ(w.attempt, 1);
        EXPECT_FALSE(fs::exists(config.data_dir / "nolt.pid"));
        EXPECT_EQ(log.count("Shutdown signal received, exiting TUN mode"), 1u);
        EXPECT_EQ(log.count("TUN mode shutdown complete"), 1u);
    }
}

// The listener is in place before the pid file is written: a stop the system delivers (a
// signal here, the console's handler on Windows) as soon as the pid file names the process
// is heard, and ends the start there. Without a listener the request would end the test's
// process (Linux) or never arrive (Windows).
TEST_F(TunRunTest, AStopAsThePidFileNamesTheProcessIsHeard) {
    Runtime signals{1, 1};
    RunStop stop = listen_for_stop_requests(signals.executor());
    const ShutdownReceiver heard = stop.requested;
    bool named = false;
    bool delivered = false;
    w.on_step = [&](const std::string& step) {
        if (step != "restore") return;
        named = nolt::testing::read_file(config.data_dir / "nolt.pid") == std::to_string(platform::current_process_id());
        platform::send_stop_request(platform::stop_request_kinds()[0]);
        for (int i = 0; i < 10000 && !delivered; ++i) {
            delivered = ShutdownReceiver(heard).get();
            if (!delivered) std::this_thread::sleep_for(1ms);
        }
    };
    TlsLogCapture log;
    w.pid_file = config.data_dir / "nolt.pid";
    const Status r = [&] {
        Runtime rt{2, 1};
        return rt.block_on(run_tun_mode(config, fake_ops(w), std::move(stop)));
    }();
    platform::restore_stop_request_defaults();
    ASSERT_TRUE(r.ok()) << r.error().one_line();
    EXPECT_TRUE(named) << "the pid file did not name the process when it was stopped";
    EXPECT_TRUE(delivered) << "the stop request was lost";
    EXPECT_EQ(w.log(), (std::vector<std::string>{"prepare_state_dir", "lock /state", "restore /state/route_state.json",
                                                 "final stats", "lock.release"}));
    EXPECT_FALSE(fs::exists(config.data_dir / "nolt.pid"));
    EXPECT_EQ(log.count("Received Ctrl+C, initiating graceful shutdown..."), 1u);
    EXPECT_EQ(log.count("TUN mode shutdown complete"), 1u);
}

TEST_F(TunRunTest, TenFailedConnectsGiveUpWithoutAFinalBackoffOrHold) {
    TlsLogCapture log;
    w.failing["connect"] = [](int) { return true; };
    auto r = run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().one_line(),
              "Failed to connect after 10 attempts: Failed to connect to server: TLS handshake failed");
    std::vector<std::string> sleeps;
    for (const auto& c : w.log()) {
        if (c.rfind("sleep ", 0) == 0) sleeps.push_back(c);
    }
    EXPECT_EQ(sleeps, (std::vector<std::string>{"sleep 1000", "sleep 2000", "sleep 4000", "sleep 8000", "sleep 16000",
                                                "sleep 30000", "sleep 30000", "sleep 30000", "sleep 30000"}));
    EXPECT_EQ(w.count("reconnect"), 10u);
    EXPECT_EQ(w.count("disconnect"), 0u);
    const auto lines = log.lines();
    const auto give_up = std::find(lines.begin(), lines.end(), "Max connection attempts (10) reached, giving up");
    ASSERT_NE(give_up, lines.end());
    EXPECT_EQ(*(give_up - 1), "Failed to connect VPN tunnel: Failed to connect to server: TLS handshake failed");
    EXPECT_EQ(log.count("Retrying in 30000 ms (attempt 9/10)"), 1u);
    EXPECT_EQ(log.count_prefix("NETWORKING BLOCKED"), 0u);
    EXPECT_EQ(log.count("TUN mode shutdown complete"), 0u);
}

TEST_F(TunRunTest, NoAddressAssignedBacksOffTenTimesThenGivesUp) {
    TlsLogCapture log;
    w.no_address = true;
    auto r = run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().one_line(), "Failed to connect after 10 attempts");
    EXPECT_EQ(log.count("No IP address assigned by server - TUN mode requires server-assigned IP"), 10u);
    // The tenth failure still waits, showing 10 of 10, before giving up.
    EXPECT_EQ(log.count("Retrying in 30000 ms (attempt 10/10)"), 1u);
    EXPECT_EQ(w.sleeps, 10);
    EXPECT_EQ(w.count("reconnect"), 0u);
    EXPECT_EQ(log.count("Max connection attempts (10) reached, giving up"), 1u);
}

TEST_F(TunRunTest, EveryFailurePointRetriesWithItsOwnWords) {
    struct Case {
        std::string step;
        std::string error;
        std::string retry;  // the WARN line after a first failure
        bool device_made;
        bool connect_sent;
    };
    const std::vector<Case> cases = {
        {"create", "Failed to create TUN device: Failed to create TUN device: Failed to create TUN device 'nolt0': "
                   "driver refused",
         "Retrying TUN device creation in 1000 ms", false, false},
        {"index1", "Failed to query the tunnel adapter index: adapter gone", "Retrying in 1000 ms (attempt 1/10)", true,
         false},
        {"wait_address", "Tunnel address did not materialize: timed out", "Retrying in 1000 ms (attempt 1/10)", true,
         false},
        {"dad", "Failed to finalize tunnel address DAD state: duplicate", "Retrying in 1000 ms (attempt 1/10)", true,
         false},
        {"name1", "Failed to query the tunnel adapter name for the service Connect: adapter gone",
         "Retrying in 1000 ms (attempt 1/10)", true, false},
        {"service_connect", "nolt-service leak-protection install failed: Error reply: engine busy",
         "Retrying in 1000 ms (attempt 1/10)", true, true},
        {"index2", "Failed to query the tunnel adapter index for the tunnel permits: adapter gone",
         "Retrying in 1000 ms (attempt 1/10)", true, true},
        {"luid", "Failed to resolve tunnel adapter LUID for the tunnel permits: no such interface",
         "Retrying in 1000 ms (attempt 1/10)", true, true},
        {"permit",
         "nolt-service tunnel permit failed (not the session's adapter); the kill switch would block the tunnel too",
         "Retrying in 1000 ms (attempt 1/10)", true, true},
        {"name2", "Failed to query the tunnel adapter name for route setup: adapter gone",
         "Retrying route setup in 1000 ms (attempt 1/10)", true, true},
        {"index3", "Failed to query the tunnel adapter index for route setup: adapter gone",
         "Retrying route setup in 1000 ms (attempt 1/10)", true, true},
        {"routes", "Failed to set up tunnel routes: route verification failed",
         "Retrying route setup in 1000 ms (attempt 1/10)", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        w.calls.clear();
        w.failing.clear();
        w.attempt = 0;
        w.sleeps = 0;
        w.failing[c.step] = [](int attempt) { return attempt == 1; };
        // Ctrl+C during the back-off: the wait ends, the attempt is released, the run ends.
        w.on_sleep = [this](int) { w.ctrl_c->set(true); };
        TlsLogCapture log;
        auto r = run();
        ASSERT_TRUE(r.ok()) << r.error().one_line();
        EXPECT_EQ(log.count(c.error), 1u);
        EXPECT_EQ(log.count(c.retry), 1u);
        EXPECT_EQ(w.count("reconnect"), 0u);
        EXPECT_EQ(w.count("connect vpn.example:8443/tunnel -> 192.0.2.10:8443"), 1u);
        auto calls = attempt_calls();
        const auto sleep = std::find(calls.begin(), calls.end(), "sleep 1000");
        ASSERT_NE(sleep, calls.end());
        if (c.retry.rfind("Retrying route setup", 0) == 0) {
            // A failed route setup's adapter closes before the leftover check: what its
            // rollback could not undo on it goes with it first.
            const auto closed = std::find(calls.begin(), calls.end(), "device.close");
            const auto checked = std::find(calls.begin(), calls.end(), "leftovers 192.0.2.10");
            EXPECT_LT(closed, checked);
            EXPECT_LT(checked, sleep);
            EXPECT_EQ(std::count(calls.begin(), calls.end(), "device.close"), 1);
        } else {
            // The adapter stays through the back-off and closes after it.
            EXPECT_EQ(std::find(calls.begin(), sleep, "device.close"), sleep);
            EXPECT_EQ(std::count(sleep, calls.end(), "device.close"), c.device_made ? 1 : 0);
        }
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "routes.rollback"), 0);
        EXPECT_EQ(w.count("disconnect"), c.connect_sent ? 1u : 0u);
        EXPECT_EQ(log.count("Shutdown signal received, exiting TUN mode"), 1u);
        EXPECT_EQ(log.count("TUN mode shutdown complete"), 1u);
    }
}

// A route setup that fails over changes no attempt can take over, or over a record that can
// be neither used nor moved aside, ends the run at once with the leftover check's error,
// holding the blocks, instead of failing ten times; one that fails otherwise is retried.
TEST_F(TunRunTest, RouteSetupFailingOverLeftoversEndsTheRunAtOnce) {
    TlsLogCapture log;
    w.failing["routes"] = [](int) { return true; };
    // Not at the start (attempt 0): the first route setup finds them. Ctrl+C is pressed
    // before the hold, which then goes straight on to the Disconnect.
    w.failing["leftovers"] = [this](int attempt) {
        if (attempt == 0) return false;
        w.ctrl_c->set(true);
        return true;
    };
    auto r = run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().one_line(), "route changes of an earlier session are still in force");
    EXPECT_EQ(w.count("connect vpn.example:8443/tunnel -> 192.0.2.10:8443"), 1u);
    EXPECT_EQ(w.count("leftovers 192.0.2.10"), 2u);
    EXPECT_EQ(w.sleeps, 0);
    EXPECT_EQ(w.count("device.close"), 1u);
    EXPECT_EQ(log.count_prefix("Retrying route setup"), 0u);
    EXPECT_EQ(log.count_prefix("NETWORKING BLOCKED (fail closed)"), 1u);
    EXPECT_EQ(w.count("disconnect"), 1u);
}

// The routes of a real route setup, held by the attempt as the production run holds them.
class GuardedRoutes : public TunRouteHold {
public:
    explicit GuardedRoutes(windows::RouteGuard guard) : guard_(std::move(guard)) {}
    std::uint64_t adapter_luid() const override { return guard_.adapter_luid(); }

private:
    windows::RouteGuard guard_;
};

// Each attempt's adapter, from its creation until the attempt lets it go: a LUID and GUID
// of its own, known to the machine only meanwhile.
struct AttemptAdapters {
    std::map<std::uint64_t, platform::Guid> present;
    std::uint32_t made = 0;
    std::uint64_t luid = 0;  // the newest
    std::string guid_text;

    class Adapter : public TunAttemptDevice {
    public:
        Adapter(std::unique_ptr<TunAttemptDevice> inner, AttemptAdapters& machine, std::uint64_t luid)
            : inner_(std::move(inner)), machine_(machine), luid_(luid) {}
        ~Adapter() override { machine_.present.erase(luid_); }
        Result<std::string> adapter_name() override { return inner_->adapter_name(); }
        Result<std::uint32_t> adapter_index() override { return inner_->adapter_index(); }
        awaitable<Status> run(std::shared_ptr<TunnelConnection> tunnel, ShutdownReceiver stop) override {
            return inner_->run(std::move(tunnel), std::move(stop));
        }

    private:
        std::unique_ptr<TunAttemptDevice> inner_;
        AttemptAdapters& machine_;
        std::uint64_t luid_;
    };

    std::unique_ptr<TunAttemptDevice> make(std::unique_ptr<TunAttemptDevice> inner) {
        ++made;
        luid = platform::luid_of(53, 0x100 + made);
        platform::Guid guid;
        guid.data1 = 0x6e6f0000 + made;
        guid_text = "{" + guid.to_string() + "}";
        present[luid] = guid;
        return std::make_unique<Adapter>(std::move(inner), *this, luid);
    }
    Result<windows::AdapterPresence> ask(std::uint64_t at, const std::optional<platform::Guid>& guid) const {
        const auto it = present.find(at);
        if (it == present.end()) return windows::AdapterPresence::Gone;
        if (guid && *guid != it->second) return windows::AdapterPresence::Replaced;
        return windows::AdapterPresence::Present;
    }
};

// An attempt's route setup fails, and so does its rollback on the attempt's own adapter.
// What that left goes with the adapter when the attempt is released, so the check after
// the failure finds nothing another session left and the next attempt comes up. The real
// route setup and leftover check run over route operations of the test's own, against the
// run's record in a file of its own, with the server on loopback and no DNS servers (no
// host route, adapter DNS or policy rule: nothing else is asked of the system).
TEST_F(TunRunTest, WhatAFailedAttemptCouldNotUndoGoesWithItsAdapter) {
    const fs::path state = dir.path() / "route_state.json";
    ASSERT_TRUE(windows::write_route_state(state, windows::AppliedState{}));
    if (auto trusted = windows::open_trusted_state_file(state); !trusted) {
        GTEST_SKIP() << "the route-state file is trusted only when an administrator owns it: "
                     << trusted.error().one_line();
    }
    fs::remove(state);
    config.tun.dns_servers.clear();

    AttemptAdapters adapters;
    std::vector<std::string> route_calls;
    windows::RouteOps route_ops;
    route_ops.add_route = [&](const windows::CoveringRoute& r, std::uint64_t luid) -> Status {
        route_calls.push_back(fmt::format("add {}/{} {:#x}", r.prefix.to_string(), r.prefix_len, luid));
        if (w.attempt == 1 && r.prefix.to_string() == "128.0.0.0") return fail(Error("the adapter refused the route"));
        return {};
    };
    route_ops.delete_route = [&](std::uint64_t luid, const windows::CoveringRoute& r) -> Status {
        route_calls.push_back(fmt::format("delete {}/{} {:#x}", r.prefix.to_string(), r.prefix_len, luid));
        if (w.attempt == 1) return fail(Error("the adapter refused the removal"));
        return {};
    };
    route_ops.add_nrpt_rule = [](const std::vector<asio::ip::address>&) -> Status { return {}; };
    route_ops.remove_nrpt_rule = [](const std::vector<asio::ip::address>&) -> Status { return {}; };
    route_ops.adapter_present = [&](std::uint64_t luid, const std::optional<platform::Guid>& guid) {
        return adapters.ask(luid, guid);
    };
    windows::RouteProbeOps probes;
    probes.route_lookup = [&](const asio::ip::address&) -> Result<std::uint64_t> { return adapters.luid; };
    probes.debug_dump = [](const asio::ip::address&, std::uint64_t) {};
    probes.sleep = [](windows::Clock::duration) { return true; };

    TunRunOps ops = fake_ops(w);
    ops.resolve_ipv4 = [](const std::string&, std::uint16_t) -> Result<asio::ip::address_v4> {
        return asio::ip::address_v4::loopback();
    };
    auto create = ops.create_device;
    ops.create_device = [&, create](const TunConfig& tun,
                                    const std::string& address) -> Result<std::unique_ptr<TunAttemptDevice>> {
        auto device = create(tun, address);
        if (!device) return fail(std::move(device).error());
        return adapters.make(std::move(device).value());
    };
    ops.apply_tunnel_routes = [&](const TunRouteRequest& r, const fs::path&,
                                  const PollPause&) -> Result<std::unique_ptr<TunRouteHold>> {
        w.note("routes");
        auto guard = windows::apply_routes_with_ops({r.adapter_name, r.dns_servers, r.if_index, r.server_ip}, state,
                                                    adapters.luid, adapters.guid_text, route_ops, probes);
        if (!guard) return fail(std::move(guard).error());
        return std::unique_ptr<TunRouteHold>(std::make_unique<GuardedRoutes>(std::move(guard).value()));
    };
    ops.check_route_leftovers = [&](const fs::path&, asio::ip::address_v4 server) -> Status {
        w.note("leftovers");
        auto checked = windows::check_route_leftovers(state, server, route_ops);
        // A run that gives up holds the blocks until Ctrl+C: pressed here, so it ends.
        if (!checked && w.ctrl_c) w.ctrl_c->set(true);
        return checked;
    };
    // Bounds a run that would wrongly go on failing.
    w.on_sleep = [this](int n) {
        if (n > 3) w.ctrl_c->set(true);
    };

    TlsLogCapture log;
    w.pid_file = config.data_dir / "nolt.pid";
    const Status r = [&] {
        Runtime rt{2, 1};
        return rt.block_on(run_tun_mode(config, std::move(ops), fake_stop(w)));
    }();
    ASSERT_TRUE(r.ok()) << r.error().one_line();

    const std::string first = fmt::format("{:#x}", platform::luid_of(53, 0x101));
    const std::string second = fmt::format("{:#x}", platform::luid_of(53, 0x102));
    // The first attempt's routes, and its rollback refused on its adapter; once that adapter
    // is gone nothing more is asked of it.
    const auto on_second = std::find(route_calls.begin(), route_calls.end(), "add 0.0.0.0/1 " + second);
    ASSERT_NE(on_second, route_calls.end());
    const std::vector<std::string> first_calls(route_calls.begin(), on_second);
    ASSERT_GE(first_calls.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(first_calls.begin(), first_calls.begin() + 4),
              (std::vector<std::string>{"add 0.0.0.0/1 " + first, "add 128.0.0.0/1 " + first,
                                        "delete 128.0.0.0/1 " + first, "delete 0.0.0.0/1 " + first}));
    for (const auto& call : first_calls) EXPECT_TRUE(call.ends_with(first)) << call;
    // The second attempt's, and the clean stop's rollback.
    EXPECT_EQ(std::vector<std::string>(on_second, route_calls.end()),
              (std::vector<std::string>{"add 0.0.0.0/1 " + second, "add 128.0.0.0/1 " + second,
                                        "delete 128.0.0.0/1 " + second, "delete 0.0.0.0/1 " + second}));
    auto calls = attempt_calls();
    const auto closed = std::find(calls.begin(), calls.end(), "device.close");
    const auto checked = std::find(calls.begin(), calls.end(), "leftovers");
    const auto slept = std::find(calls.begin(), calls.end(), "sleep 1000");
    EXPECT_LT(closed, checked);
    EXPECT_LT(checked, slept);
    EXPECT_NE(slept, calls.end());
    EXPECT_EQ(w.attempt, 2);
    EXPECT_EQ(log.count("Failed to set up tunnel routes: the adapter refused the route"), 1u);
    EXPECT_EQ(log.count("Retrying route setup in 1000 ms (attempt 1/10)"), 1u);
    // Said once, by the next attempt's rollback as it drops them; the check is silent.
    EXPECT_EQ(log.count_prefix("the tunnel adapter {6E6F0001-0000-0000-0000-000000000000} of an earlier session is "
                               "gone (LUID " +
                               first + " not found)"),
              1u);
    EXPECT_EQ(log.count_prefix("NETWORKING BLOCKED"), 0u);
    EXPECT_EQ(log.count("TUN mode shutdown complete"), 1u);
    EXPECT_FALSE(fs::exists(state));
}

TEST_F(TunRunTest, LostSessionsReconnectAtAttemptOneForever) {
    TlsLogCapture log;
    // Twelve lost sessions: the data path or the route watchdog, in turn; then Ctrl+C.
    w.session = [](int attempt) {
        if (attempt > 12) return World::Session::CtrlC;
        return attempt % 2 ? World::Session::Fails : World::Session::Runs;
    };
    w.watchdog_trips = [](int attempt) { return attempt <= 12 && attempt % 2 == 0; };
    // Bounds a run that would wrongly give up and hold.
    w.on_sleep = [this](int n) {
        if (n > 20) w.ctrl_c->set(true);
    };
    auto r = run();
    ASSERT_TRUE(r.ok()) << r.error().one_line();
    EXPECT_EQ(log.count("Tunnel disconnected, reconnecting in 1000 ms (attempt 1/10)"), 12u);
    EXPECT_EQ(log.count("TUN device error: Tunnel frame channel closed (receive loop ended)"), 6u);
    EXPECT_EQ(log.count("TUN device error: 1.1.1.1 no longer routes through the tunnel"), 6u);
    EXPECT_EQ(w.count("reconnect"), 12u);
    EXPECT_EQ(w.count("routes.rollback"), 13u);
    EXPECT_EQ(w.count("disconnect"), 1u);
    // Routes of a lost session stay through the wait, then go before the next connect.
    auto calls = attempt_calls();
    const auto first_sleep = std::find(calls.begin(), calls.end(), "sleep 1000");
    ASSERT_NE(first_sleep, calls.end());
    EXPECT_EQ(*(first_sleep + 1), "routes.rollback");
    EXPECT_EQ(*(first_sleep + 2), "device.close");
    EXPECT_EQ((first_sleep + 3)->rfind("connect ", 0), 0u);
}

TEST_F(TunRunTest, ADataPathThatEndsCleanlyEndsTheRun) {
    TlsLogCapture log;
    w.session = [](int) { return World::Session::EndsCleanly; };
    auto r = run();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(log.count("TUN device run completed normally"), 1u);
    EXPECT_EQ(w.count("disconnect"), 1u);
    EXPECT_EQ(w.attempt, 1);
}

TEST_F(TunRunTest, GivingUpWithArmedBlocksHoldsUntilCtrlC) {
    TlsLogCapture log;
    // The service got every Connect but answered each with an error.
    w.failing["service_connect"] = [](int) { return true; };
    std::optional<Status> result;
    std::thread runner([&] { result = run(); });
    bool noticed = false;
    for (int i = 0; i < 60000 && !noticed; ++i) {
        noticed = log.count_prefix("NETWORKING BLOCKED (fail closed)") == 1;
        if (!noticed) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(noticed);
    EXPECT_EQ(w.count("disconnect"), 0u) << "the hold keeps the blocks until Ctrl+C";
    w.ctrl_c->set(true);
    runner.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().one_line(), "Failed to connect after 10 attempts");
    EXPECT_EQ(w.count("disconnect"), 1u);
    EXPECT_EQ(w.count("device.close"), 10u);
    EXPECT_EQ(log.count("Disconnect received; asking nolt-service to remove the leak-protection blocks"), 1u);
    EXPECT_EQ(log.count("TUN mode shutdown complete"), 0u);
}

// A stop request (not Ctrl+C: one a service manager sends) ends every wait of the run at
// once: the start's look-ups (the server's name, the driver's signature), the back-offs, a
// connect to a server that stalls, and the blocking polls for the address and the route
// verification. Every wait here is real, and each back-off 13 s.
TEST_F(TunRunTest, AStopRequestEndsEveryWaitOfTheRunWithinASecond) {
    struct Case {
        std::string name;
        std::function<void(World&)> set_up;
        std::string waiting;  // the log line or the call that shows the run is in the wait
        bool backed_off;      // the wait is a back-off, announced by its WARN line
        int attempts = 1;     // connects made
    };
    auto first_attempt = [](int attempt) { return attempt == 1; };
    // Not Ctrl+C: the request a service manager (or the system) makes.
    const platform::StopRequestKind stop_request = platform::stop_request_kinds()[1];
    const std::vector<Case> cases = {
        {"route setup back-off", [&](World& w) { w.failing["routes"] = first_attempt; },
         "Retrying route setup in 13000 ms (attempt 1/10)", true},
        {"connect back-off", [&](World& w) { w.failing["connect"] = first_attempt; },
         "Retrying in 13000 ms (attempt 1/10)", true},
        {"lost session back-off",
         [](World& w) { w.session = [](int) { return World::Session::Fails; }; },
         "Tunnel disconnected, reconnecting in 13000 ms (attempt 1/10)", true},
        {"stalled connect", [](World& w) { w.connect_stalls = true; },
         "connect vpn.example:8443/tunnel -> 192.0.2.10:8443", false},
        {"address wait", [](World& w) { w.address_polls = true; }, "wait_address 7 10.8.0.5 10000ms", false},
        {"route verification", [](World& w) { w.routes_poll = true; },
         "routes nolt0 7 192.0.2.10 dns=10.8.0.1,fd00::53 /state/route_state.json", false},
        {"name lookup", [](World& w) { w.lookup_stalls = true; }, "resolve vpn.example:8443", false, 0},
        {"driver check", [](World& w) { w.wintun_stalls = true; }, "wintun", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        world.pid_file = config.data_dir / "nolt.pid";
        world.session = [](int) { return World::Session::Runs; };
        c.set_up(world);
        Runtime signals{1, 1};
        asio::thread_pool blocking(2);
        TunRunOps ops = fake_ops(world);
        ops.retry_delay = [](std::uint32_t) { return 13000ms; };
        ops.sleep = [](std::chrono::milliseconds d) { return sleep_for(d); };
        ops.blocking = &blocking;

        TlsLogCapture log;
        std::optional<Status> result;
        std::chrono::steady_clock::time_point ended;
        RunStop stop = listen_for_stop_requests(signals.executor());
        std::thread runner([&] {
            Runtime rt{2, 1};
            result = rt.block_on(run_tun_mode(config, std::move(ops), std::move(stop)));
            ended = std::chrono::steady_clock::now();
        });
        bool waiting = false;
        for (int i = 0; i < 20000 && !waiting; ++i) {
            waiting = log.count(c.waiting) + world.count(c.waiting) > 0;
            if (!waiting) std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(waiting) << "the run never reached the wait";
        const auto asked = std::chrono::steady_clock::now();
        platform::send_stop_request(stop_request);
        runner.join();
        platform::restore_stop_request_defaults();
        // The look-up left behind ends only now; the pool waits for it as it goes.
        world.stalls_released = true;

        EXPECT_LT(ended - asked, 1s);
        ASSERT_TRUE(result.has_value());
        ASSERT_TRUE(result->ok()) << result->error().one_line();
        EXPECT_EQ(world.attempt, c.attempts) << "no attempt after the stop request";
        EXPECT_FALSE(fs::exists(world.pid_file));
        EXPECT_EQ(log.count(std::string("Received ") + stop_request.name + ", initiating graceful shutdown..."), 1u);
        EXPECT_EQ(log.count("Shutdown signal received, exiting TUN mode"), 1u);
        EXPECT_EQ(log.count("TUN mode shutdown complete"), 1u);
        // A wait that was not a back-off is not followed by one.
        if (!c.backed_off) {
            EXPECT_EQ(log.count_prefix("Retrying"), 0u);
            EXPECT_EQ(log.count_prefix("Tunnel disconnected"), 0u);
        }
    }
}

// Another run holds the machine: this one ends before it touches that run's pid file, a
// save's leftovers beside it, the route state or the service.
TEST_F(TunRunTest, ARunRefusedByTheLockLeavesTheOtherRunsFilesAlone) {
    TlsLogCapture log;
    w.failing["lock"] = [](int) { return true; };
    dir.write("data/nolt.pid", "4242");
    // The other run's save of its statistics, under way.
    dir.write("data/.nolt_stats.json.00000000000000ab.tmp", "{");
    auto r = run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().one_line(), "another full-tunnel run is active (process 4242); only one can run at a time");
    EXPECT_EQ(w.log(), (std::vector<std::string>{"prepare_state_dir"}));
    EXPECT_EQ(nolt::testing::read_file(config.data_dir / "nolt.pid"), "4242");
    EXPECT_TRUE(fs::exists(config.data_dir / ".nolt_stats.json.00000000000000ab.tmp"));
    EXPECT_EQ(log.count_prefix("Saved PID"), 0u);
    EXPECT_EQ(log.count_prefix("removed leftover temp file"), 0u);
}

// The run is elevated and its data directory is not: a link there is never followed. One on
// the way to the folder ends the start before anything is written; one at a file's name is
// replaced or deleted itself, and what it leads to stays as it was.
TEST_F(TunRunTest, LinksInTheDataDirectoryAreNeverFollowed) {
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    dir.write("elsewhere/precious", "precious");
    std::error_code ec;
    fs::create_directory_symlink(elsewhere, dir.path() / "linked", ec);
    // The C++ library of the Windows build makes no symbolic links.
    if (ec) GTEST_SKIP() << "no symbolic link could be made here: " << ec.message();

    {
        SCOPED_TRACE("a link on the way");
        config.data_dir = dir.path() / "linked" / "data";
        TlsLogCapture log;
        auto r = run();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().one_line(),
                  fmt::format("Failed to create the data directory {}: {} is a symbolic link or junction, which a "
                              "full-tunnel run never follows: it runs elevated, and a link there could lead its files "
                              "anywhere",
                              config.data_dir.string(), (dir.path() / "linked").string()));
        EXPECT_EQ(w.log(), (std::vector<std::string>{"prepare_state_dir", "lock /state", "lock.release"}));
        EXPECT_FALSE(fs::exists(elsewhere / "data"));
    }
    {
        SCOPED_TRACE("links at the files' names");
        w.calls.clear();
        config.data_dir = dir.path() / "data";
        fs::create_directories(config.data_dir);
        for (const char* name : {"nolt.pid", "route_state.json"})
            fs::create_symlink(elsewhere / "precious", config.data_dir / name);
        TlsLogCapture log;
        auto r = run();
        ASSERT_TRUE(r.ok()) << r.error().one_line();
        EXPECT_TRUE(w.pid_seen_in_session);
        EXPECT_EQ(nolt::testing::read_file(elsewhere / "precious"), "precious");
        EXPECT_FALSE(fs::exists(config.data_dir / "nolt.pid"));
        EXPECT_FALSE(fs::is_symlink(config.data_dir / "route_state.json"));
        EXPECT_EQ(log.count_prefix("ignoring legacy route state file at "), 1u);
    }
}

// A stop whose final Disconnect fails leaves the machine blocked: the run ends with an error,
// after a session stopped by Ctrl+C as after the hold.
TEST_F(TunRunTest, AFailedFinalDisconnectIsNoCleanEnd) {
    const std::string kStays =
        "nolt-service could not remove the WFP filters: cannot reach nolt-service; the machine stays offline (fail "
        "closed) — recover with `nolt --disconnect` or `nolt-service --reset-filters`";
    {
        SCOPED_TRACE("Ctrl+C in a session");
        TlsLogCapture log;
        w.disconnect_fails = true;
        auto r = run();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), blocks_stay_error());
        EXPECT_EQ(log.count(kStays), 1u);
        EXPECT_EQ(log.count("TUN mode shutdown complete"), 1u);
        EXPECT_EQ(w.count("disconnect"), 1u);
        EXPECT_FALSE(fs::exists(config.data_dir / "nolt.pid"));
    }
    {
        SCOPED_TRACE("the hold");
        World held;
        held.pid_file = config.data_dir / "nolt.pid";
        held.disconnect_fails = true;
        held.failing["service_connect"] = [](int) { return true; };
        TlsLogCapture log;
        std::optional<Status> result;
        std::thread runner([&] {
            Runtime rt{2, 1};
            result = rt.block_on(run_tun_mode(config, fake_ops(held), fake_stop(held)));
        });
        bool holding = false;
        for (int i = 0; i < 60000 && !holding; ++i) {
            holding = log.count_prefix("NETWORKING BLOCKED (fail closed)") == 1;
            if (!holding) std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(holding) << "the run never held the blocks";
        held.ctrl_c->set(true);
        runner.join();
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(result->ok());
        EXPECT_EQ(result->error().one_line(), "Failed to connect after 10 attempts");
        EXPECT_EQ(log.count(kStays), 1u);
    }
}

TEST_F(TunRunTest, HostNamesInTheDnsListAreDropped) {
    TlsLogCapture log;
    config.tun.dns_servers = {"dns.example", "10.0.0.1 "};
    ASSERT_TRUE(run().ok());
    EXPECT_EQ(log.count("no usable DNS servers in [tun] config; adapter DNS left unchanged"), 1u);
    EXPECT_EQ(w.count("routes nolt0 7 192.0.2.10 dns= /state/route_state.json"), 1u);
}

}  // namespace
}  // namespace nolt::client
