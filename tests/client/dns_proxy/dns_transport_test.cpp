// The DNS proxy's tunnel transport against the real test server on loopback (its DNS
// endpoint): stale queries are given up, answers are matched and cached, a failed answer
// reaches its query without touching the cache, and a closed query channel ends cleanly.
#include "client/dns_proxy/dns_proxy.hpp"
#include "support/spawn.hpp"

#include "common/codec.hpp"
#include "core/crypto/identity.hpp"
#include "tls/log_capture.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace nolt::client {
namespace {

namespace fs = std::filesystem;
using tls::testing::LogCapture;

class DnsTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/nolt-dnstransport-XXXXXX";
        dir_ = mkdtemp(tmpl);
        const std::string d = dir_.string();
        ASSERT_EQ(std::system(("cd " + d +
                               " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key"
                               " -out ca.pem -days 2 -subj /CN=nolt-test-ca -addext basicConstraints=critical,CA:TRUE"
                               " 2>/dev/null && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                               " -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null"
                               " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && openssl x509 -req -in server.csr"
                               " -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext.cnf"
                               " 2>/dev/null")
                                  .c_str()),
                  0);
        setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
        std::vector<std::string> args{std::string(NOLT_BINARY_DIR) + "/nolt-testserver", "--cert", d + "/server.pem",
                                      "--key", d + "/server.key", "--state-dir", d, "--port-file", d + "/port",
                                      "--dns-record", "known.test=192.0.2.10", "--dns-ttl", "77"};
        pid_ = nolt::testing::spawn_quiet(args);
        for (int i = 0; i < 500 && !fs::exists(dir_ / "port"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::uint16_t port = 0;
        std::ifstream(dir_ / "port") >> port;
        std::ifstream bundle_in(dir_ / "bundle.json");
        std::string bundle_text((std::istreambuf_iterator<char>(bundle_in)), {});
        auto bundle = core::read_prekey_bundle(bundle_text);
        ASSERT_TRUE(bundle);
        resolver_ = std::make_shared<split_tunnel::DnsResolver>(true, 600, 100, true, true, std::vector<UdpEndpoint>{});
        proxy_ = DnsProxy::create({}, "127.0.0.1", port, "/api/tun", TlsFingerprint::Chrome, std::nullopt,
                                  std::make_shared<const core::IdentityKeyPair>(core::IdentityKeyPair::generate()),
                                  std::make_shared<const core::X3DHPublicBundle>(std::move(*bundle)), nullptr, resolver_,
                                  {}, {});
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(dir_);
    }
    std::shared_ptr<TunnelReply> ask(Queue<TunnelDnsQuery>& q, std::uint64_t id, const std::string& name) {
        auto reply = std::make_shared<TunnelReply>(rt_.executor(), 1);
        EXPECT_TRUE(q.try_send(TunnelDnsQuery{core::DnsQuery{id, name, 1}, reply}));
        return reply;
    }

    Runtime rt_{2, 1};
    fs::path dir_;
    pid_t pid_ = -1;
    std::shared_ptr<split_tunnel::DnsResolver> resolver_;
    std::shared_ptr<DnsProxy> proxy_;
};

TEST_F(DnsTransportTest, AnswersCacheStaleQueriesAndCleanEnd) {
    LogCapture logs;
    Queue<TunnelDnsQuery> queries(rt_.executor(), Queue<TunnelDnsQuery>::unbounded);
    auto stale1 = ask(queries, 1, "known.test");
    auto stale2 = ask(queries, 2, "known.test");
    std::optional<Status> ended;
    std::atomic<bool> done{false};
    rt_.spawn([](DnsProxy& p, Queue<TunnelDnsQuery>& q, std::optional<Status>& out, std::atomic<bool>& flag) -> awaitable<void> {
        out = co_await dns_transport_session(p, q);
        flag = true;
    }(*proxy_, queries, ended, done));

    // Queries waiting before the connection are given up, not sent.
    for (auto& stale : {stale1, stale2}) {
        auto v = rt_.block_on(stale->receive());
        ASSERT_TRUE(v);
        EXPECT_FALSE(v->has_value());
    }
    // The drain ends with its log line; a query asked before that would be drained too.
    for (int i = 0; i < 1000 && logs.count("DNS proxy: drained 2 stale queries from disconnect buffer") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(logs.count("DNS proxy: drained 2 stale queries from disconnect buffer"), 1u);
    EXPECT_EQ(logs.count("DNS proxy: connected to 127.0.0.1/api/dns"), 1u);

    auto known = rt_.block_on(ask(queries, 3, "known.test")->receive());
    ASSERT_TRUE(known && *known);
    EXPECT_TRUE((*known)->success);
    EXPECT_EQ((*known)->query_id, 3u);
    EXPECT_LE(resolver_->remaining_ttl("known.test").value_or(0), 77u);  // the server's TTL
    EXPECT_GT(resolver_->remaining_ttl("known.test").value_or(0), 60u);
    EXPECT_EQ(*resolver_->lookup_cached("known.test"), std::vector<split_tunnel::IpAddress>{boost::asio::ip::make_address("192.0.2.10")});

    auto unknown = rt_.block_on(ask(queries, 4, "unknown.test")->receive());
    ASSERT_TRUE(unknown && *unknown);
    EXPECT_FALSE((*unknown)->success);
    EXPECT_EQ(resolver_->remaining_ttl("unknown.test"), std::nullopt);

    queries.close();
    for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(done);
    EXPECT_TRUE(ended && ended->ok());
}

TEST_F(DnsTransportTest, UnreachableServerFailsTheConnect) {
    proxy_->server_port = 1;  // nothing listens there
    Queue<TunnelDnsQuery> queries(rt_.executor(), 4);
    auto r = rt_.block_on(dns_transport_session(*proxy_, queries));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "DNS proxy: WebSocket connect failed");
}

}  // namespace
}  // namespace nolt::client
