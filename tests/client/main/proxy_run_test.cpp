// The proxy-mode run's own parsing: listen and nameserver addresses, a start that fails
// before the listener leaving nothing behind, and the start-up sweep of leftovers.
#include "client/main/proxy_run.hpp"

#include "client/main/keygen.hpp"
#include "client/tun/shutdown.hpp"
#include "platform/stop_request.hpp"
#include "client/proxy/proxy_state.hpp"
#include "core/crypto/bundle.hpp"
#include "client/proxy/socket_address.hpp"
#include "client/transport/websocket_test_support.hpp"
#include "support/file_errors.hpp"
#include "support/quoted_path.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace nolt::client {
namespace {

// A run nobody asks to stop.
RunStop unstopped() {
    ShutdownSignal never(false);
    return RunStop{never.subscribe(), std::nullopt};
}

std::vector<std::string> texts(const std::vector<asio::ip::udp::endpoint>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(split_tunnel::format_endpoint(e));
    return out;
}

TEST(SocketAddress, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1:1080", "127.0.0.1:1080"}, {"[::1]:53", "[::1]:53"},   {"0.0.0.0:0", "0.0.0.0:0"},
        {"127.0.0.1", nullptr},               {"::1", nullptr},           {"[::1]", nullptr},
        {"localhost:80", nullptr},            {"1.2.3:80", nullptr},      {"1.2.3.4:65536", nullptr},
        {"1.2.3.4:", nullptr},                {"1.2.3.4:+80", nullptr},   {"[fe80::1%lo]:53", nullptr},
    };
    for (const auto& [text, want] : cases) {
        auto r = parse_socket_address(text);
        if (!want) {
            ASSERT_FALSE(r.ok()) << text;
            EXPECT_EQ(r.error().message(), "invalid socket address syntax");
            continue;
        }
        ASSERT_TRUE(r.ok()) << text;
        EXPECT_EQ(split_tunnel::format_endpoint({r->address, r->port}), want) << text;
    }
}

TEST(DnsProxyNameservers, BareAddressesGetPort53BadOnesSkippedAllBadGivesDefaults) {
    EXPECT_EQ(texts(dns_proxy_nameservers({"8.8.4.4", "9.9.9.9:5353", "[::1]:53", "::1", "nope"})),
              (std::vector<std::string>{"8.8.4.4:53", "9.9.9.9:5353", "[::1]:53"}));
    EXPECT_EQ(texts(dns_proxy_nameservers({"::1", "bad"})),
              (std::vector<std::string>{"223.5.5.5:53", "1.1.1.1:53", "8.8.8.8:53"}));
    EXPECT_TRUE(dns_proxy_nameservers({}).empty());
}

TEST(ResolverNameservers, NetworkListFirstElseDnsProxyList) {
    ClientConfig config;
    config.dns_proxy.nameservers = {"192.0.2.1"};
    EXPECT_EQ(texts(resolver_nameservers(config)), std::vector<std::string>{"192.0.2.1:53"});
    config.network.dns_servers = {"192.0.2.2:5353", "::1", "[::1]", "[::1]:53", "192.0.2.3"};
    EXPECT_EQ(texts(resolver_nameservers(config)),
              (std::vector<std::string>{"192.0.2.2:5353", "[::1]:53", "192.0.2.3:53"}));
}

// A folder with a client key and a server bundle that a run accepts.
struct RunFiles {
    std::filesystem::path dir;
    explicit RunFiles(const char* name)
        : dir(std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        EXPECT_TRUE(run_keygen(dir / "id.key").ok());
        core::X3DHPublicBundle bundle;
        bundle.capabilities = 1;
        std::ofstream(dir / "bundle.json") << record::to_json(bundle);
    }
    ~RunFiles() { std::filesystem::remove_all(dir); }
    ClientConfig config() const {
        ClientConfig c;
        c.data_dir = dir / "data";
        c.identity_key_file = dir / "id.key";
        c.prekey_bundle = dir / "bundle.json";
        c.server_identity.known_hosts_file = dir / "known_hosts.json";
        c.network.dns_servers = {"127.0.0.1:9"};  // never asked: nothing here looks a name up
        return c;
    }
};

// A configuration that cannot run is found before the run changes anything: no data
// folder, pid file or statistics entry comes of a run that never ran. Listen addresses
// are named by section, key and text, since the file's line is gone by then.
TEST(ProxyRun, AConfigurationThatCannotRunStopsItBeforeItChangesAnything) {
    const RunFiles files("nolt-proxy-run");
    struct Case {
        void (*set)(ClientConfig&);
        std::vector<std::string> chain;  // one text: only the outermost is compared
    };
    const Case cases[] = {
        {[](ClientConfig& c) { c.socks5.listen_address = "127.0.0.1"; },
         {"Invalid [socks5] listen_address \"127.0.0.1\"", "invalid socket address syntax"}},
        {[](ClientConfig& c) { c.socks5.listen_address = "localhost:1080"; },
         {"Invalid [socks5] listen_address \"localhost:1080\"", "invalid socket address syntax"}},
        {[](ClientConfig& c) {
             c.dns_proxy.enabled = true;
             c.dns_proxy.listen_address = "[::1]";
         },
         {"Invalid [dns_proxy] listen_address \"[::1]\"", "invalid socket address syntax"}},
        {[](ClientConfig& c) {
             c.http_proxy.enabled = true;
             c.http_proxy.listen_address = "proxy:8080";
         },
         {"Invalid [http_proxy] listen_address \"proxy:8080\"", "invalid socket address syntax"}},
        {[](ClientConfig& c) { c.identity_key_file = "absent.key"; },
         {"Failed to load identity key: \"absent.key\""}},
        {[](ClientConfig& c) { c.prekey_bundle.reset(); },
         {"Prekey bundle file is required for the default server (set `prekey_bundle` in config)"}},
        {[](ClientConfig& c) {
             c.socks5.mode = Socks5Mode::Pooled;
             c.socks5.rotate_after_secs = 59;
         },
         {"socks5.rotate_after_secs (59) must be at least 60"}},
        {[](ClientConfig& c) {
             c.socks5.mode = Socks5Mode::Multiplex;
             c.server.push_back({"eu", "wss://eu.example", std::nullopt, *c.prekey_bundle, std::nullopt});
         },
         {"multi-server routing is not supported in multiplex mode; either remove `[[server]]` entries, set "
          "`socks5.mode = \"pooled\"`, or set `socks5.mode = \"legacy\"`"}},
    };
    // A port another program holds fails the start before anything is written, too.
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string taken_address = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    {
        ClientConfig config = files.config();
        config.socks5.listen_address = taken_address;
        Runtime rt(2, 1);
        auto r = rt.block_on(run_socks5_mode(config, rt.blocking_pool(), unstopped()));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Failed to bind SOCKS5 proxy to " + taken_address);
        EXPECT_FALSE(std::filesystem::exists(config.data_dir)) << "a run that never listened left files";
    }
    Runtime rt(2, 1);
    for (const auto& c : cases) {
        ClientConfig config = files.config();
        c.set(config);
        auto r = rt.block_on(run_socks5_mode(config, rt.blocking_pool(), unstopped()));
        ASSERT_FALSE(r.ok()) << c.chain.front();
        auto chain = r.error().chain();
        if (c.chain.size() == 1) chain.resize(1);
        EXPECT_EQ(chain, c.chain);
        EXPECT_FALSE(std::filesystem::exists(config.data_dir)) << c.chain.front();
    }
    // Disabled proxies' addresses are not looked at.
    ClientConfig config = files.config();
    config.dns_proxy.listen_address = config.http_proxy.listen_address = "unused";
    auto listen = proxy_listen_addresses(config);
    ASSERT_TRUE(listen.ok()) << listen.error().one_line();
    EXPECT_FALSE(listen->dns || listen->http);
}

TEST(ProxyRun, LeftoversOfKilledSavesGoBeforeThePidFile) {
    const RunFiles files("nolt-proxy-leftovers");
    ClientConfig config = files.config();
    config.server_identity.known_hosts_file = files.dir / "hosts" / "known.json";
    std::filesystem::create_directories(config.data_dir);
    std::filesystem::create_directories(files.dir / "hosts");
    const std::filesystem::path leftovers[] = {config.data_dir / ".nolt.pid.00000000000000aa.tmp",
                                               config.data_dir / ".nolt_stats.json.00000000000000bb.tmp",
                                               files.dir / "hosts" / ".known.json.00000000000000cc.tmp"};
    const std::filesystem::path unrelated = config.data_dir / ".notes.txt.00000000000000dd.tmp";
    for (const auto& p : leftovers) std::ofstream(p) << "partial";
    std::ofstream(unrelated) << "someone else's";

    // The run starts for real and is stopped as a user stops it: with a stop signal once
    // it says it listens (its signal watcher is in place by then). Its server is a closed
    // loopback port, and a legacy run connects only for a client.
    config.server_address = "wss://127.0.0.1:9/";
    config.socks5.mode = Socks5Mode::Legacy;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
        config.socks5.listen_address = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
    }
    nolt::testing::LogCapture logs;
    Runtime rt(2, 1);
    RunStop stop = listen_for_stop_requests(rt.executor());
    auto run = std::async(std::launch::async,
                          [&] { return rt.block_on(run_socks5_mode(config, rt.blocking_pool(), std::move(stop))); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!logs.sink().has_prefix("info|SOCKS5 proxy listening on") && std::chrono::steady_clock::now() < deadline &&
           run.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    }
    ASSERT_TRUE(logs.sink().has_prefix("info|SOCKS5 proxy listening on")) << "the SOCKS5 proxy never listened";
    EXPECT_TRUE(std::filesystem::exists(config.data_dir / "nolt.pid"));
    for (const auto& p : leftovers) EXPECT_FALSE(std::filesystem::exists(p)) << p;
    EXPECT_TRUE(std::filesystem::exists(unrelated));
    platform::send_stop_request(platform::stop_request_kinds()[1]);
    const auto r = run.get();
    platform::restore_stop_request_defaults();
    EXPECT_TRUE(r.ok()) << r.error().one_line();
    EXPECT_FALSE(std::filesystem::exists(config.data_dir / "nolt.pid")) << "the run's pid file stayed";
}

// The listener is in place before the run reads its configuration: a stop the system
// delivers (a signal here, the console's handler on Windows) before the run has written
// anything is kept for it, and ends it before the pid file, as a stop ends a run.
TEST(ProxyRun, AStopMadeBeforeTheRunIsUpEndsItBeforeItWritesAnything) {
    const RunFiles files("nolt-proxy-early-stop");
    ClientConfig config = files.config();
    config.server_address = "wss://127.0.0.1:9/";
    config.socks5.mode = Socks5Mode::Legacy;
    config.socks5.listen_address = "127.0.0.1:0";
    nolt::testing::LogCapture logs;
    Runtime rt(2, 1);
    RunStop stop = listen_for_stop_requests(rt.executor());
    platform::send_stop_request(platform::stop_request_kinds()[0]);
    const ShutdownReceiver heard = stop.requested;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ShutdownReceiver(heard).get() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(ShutdownReceiver(heard).get()) << "the stop request was lost";
    const auto r = rt.block_on(run_socks5_mode(config, rt.blocking_pool(), std::move(stop)));
    platform::restore_stop_request_defaults();
    ASSERT_TRUE(r.ok()) << r.error().one_line();
    EXPECT_EQ(logs.sink().count("info|Received Ctrl+C, initiating graceful shutdown..."), 1u);
    EXPECT_EQ(logs.sink().count("info|Shutdown signal received, exiting SOCKS5 mode"), 1u);
    EXPECT_FALSE(std::filesystem::exists(config.data_dir)) << "a run stopped before it was up left files";
}

TEST(ProxyRun, IdentityKeyErrorsNameTheFile) {
    const auto dir = std::filesystem::temp_directory_path() / ("nolt-proxy-key-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto malformed = dir / "malformed.key";
    std::ofstream(malformed) << "not a key\n";
    // A file that cannot be read is said to be so, not called a malformed key.
    const std::pair<std::filesystem::path, std::vector<std::string>> cases[] = {
        {dir / "absent.key", {"Failed to read the key file", nolt::testing::missing_file().message}},
        {dir, {"Failed to read the key file", nolt::testing::folder_read().message}},
        {malformed, {"invalid key format: Invalid identity key file format"}},
    };
    Runtime rt(2, 1);
    for (const auto& [key, causes] : cases) {
        ClientConfig config;
        config.identity_key_file = key;
        auto r = rt.block_on(ProxyState::create({asio::ip::make_address("127.0.0.1"), 0}, config, rt.blocking_pool()));
        ASSERT_FALSE(r.ok()) << key;
        std::vector<std::string> chain{"Failed to load identity key: " + nolt::testing::quoted_path(key)};
        chain.insert(chain.end(), causes.begin(), causes.end());
        EXPECT_EQ(r.error().chain(), chain);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nolt::client
