// The TLS client against peers and stores only the Linux build has: openssl s_server (a
// Linux program) and the machine's anchors as the Linux model makes them, the
// distribution's bundle with the one SSL_CERT_FILE names added.
#include "tls/tls_connect_fixture.hpp"
#include "support/env_var.hpp"

#include <cstdlib>
#include <optional>
#include <string>

namespace nolt::tls {
namespace {

using namespace connect_test;

// ---- Against openssl s_server, a peer nobody here wrote ----

TEST_F(TlsConnect, OpenSslPeerNegotiatesTls13AlpnSniAndResumes) {
    testing::OpenSslServer server(dir_, leaf_, {"-alpn", "http/1.1", "-tlsextdebug", "-rev"});
    ASSERT_TRUE(server.ready()) << server.output();
    auto store = ResumptionStore::create();
    const std::string sni_line = "TLS client extension \"server name\"";
    auto sni_count = [&] {
        std::string out = server.output();
        std::size_t n = 0;
        for (auto pos = out.find(sni_line); pos != std::string::npos; pos = out.find(sni_line, pos + 1)) ++n;
        return n;
    };

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto tls = connect("localhost", server.port(), TlsFingerprint::Chrome, std::nullopt, store);
        ASSERT_TRUE(tls.ok()) << tls.error().format_chain() << "\n" << server.output();
        EXPECT_EQ(SSL_version(tls->native_handle()), TLS1_3_VERSION);
        EXPECT_EQ(alpn_selected(*tls), "http/1.1");
        EXPECT_EQ(SSL_session_reused(tls->native_handle()), round == 1 ? 1 : 0);
        EXPECT_EQ(exchange(*tls), "gnip\n");
        EXPECT_EQ(store->names(), std::vector<std::string>{"localhost"});
        EXPECT_EQ(sni_count(), static_cast<std::size_t>(round + 1));
    }

    // An IP literal: no SNI, the certificate's address is checked, nothing is stored
    // for it (the name's session stays).
    auto tls = connect("127.0.0.1", server.port(), TlsFingerprint::Chrome, std::nullopt, store);
    ASSERT_TRUE(tls.ok()) << tls.error().format_chain();
    EXPECT_EQ(exchange(*tls), "gnip\n");
    EXPECT_EQ(sni_count(), 2u);
    EXPECT_EQ(store->names(), std::vector<std::string>{"localhost"});
    EXPECT_EQ(store->take("127.0.0.1"), nullptr);
}

TEST_F(TlsConnect, OpenSslPeerLimitedToTls12IsRefused) {
    testing::OpenSslServer server(dir_, leaf_, {"-tls1_2"});
    ASSERT_TRUE(server.ready()) << server.output();
    // The browser path adds its own outer text; the standard path returns the
    // library's error as is.
    for (auto fp : {TlsFingerprint::Chrome, TlsFingerprint::None}) {
        auto tls = connect("localhost", server.port(), fp);
        ASSERT_FALSE(tls.ok());
        auto chain = tls.error().chain();
        if (fp == TlsFingerprint::Chrome) {
            ASSERT_EQ(chain.size(), 2u);
            EXPECT_EQ(chain[0], "TLS handshake failed");
        } else {
            EXPECT_EQ(chain.size(), 1u);
        }
        EXPECT_NE(chain.back().find("VERSION"), std::string::npos) << chain.back();
    }
}

TEST_F(TlsConnect, CertificateFailuresAreRefused) {
    const KeyCert stranger = testing::make_ca("someone else");
    struct Case {
        const char* name;
        KeyCert leaf;
        std::string host;
        std::optional<std::string> sni;
        std::string want_cause;
    };
    std::vector<Case> cases;
    cases.push_back({"unknown CA", testing::make_leaf(stranger), "localhost", std::nullopt,
                     "unable to get local issuer certificate"});
    cases.push_back(
        {"wrong host name", testing::make_leaf(ca_), "localhost", "other.test", "Hostname mismatch"});
    cases.push_back({"expired", testing::make_leaf(ca_, {.not_before_secs = -7200, .not_after_secs = -3600}),
                     "localhost", std::nullopt, "certificate has expired"});
    cases.push_back({"address not in the certificate",
                     testing::make_leaf(ca_, {.dns_names = {"localhost"}, .ip_addresses = {}}), "127.0.0.1",
                     std::nullopt, "IP address mismatch"});
    // Refused before a byte is sent; the browser path still reports it as its handshake.
    cases.push_back({"server name the library refuses", testing::make_leaf(ca_), "localhost",
                     std::string(300, 'a'), "INVALID_SERVERNAME"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::OpenSslServer server(dir_, c.leaf, {});
        ASSERT_TRUE(server.ready()) << server.output();
        for (auto fp : {TlsFingerprint::Safari, TlsFingerprint::None}) {
            auto tls = connect(c.host, server.port(), fp, c.sni);
            ASSERT_FALSE(tls.ok());
            EXPECT_EQ(tls.error().chain().front(),
                      fp == TlsFingerprint::None ? tls.error().chain().back() : "TLS handshake failed");
            EXPECT_NE(tls.error().chain().back().find(c.want_cause), std::string::npos)
                << tls.error().format_chain();
        }
    }
}

TEST_F(TlsConnect, MachineAnchorsTrustTheBundleNamedBySslCertFile) {
    testing::LocalTlsServer server(ioc_, leaf_);
    std::optional<std::string> saved;
    if (const char* old = std::getenv("SSL_CERT_FILE")) saved = old;
    auto restore = [&] {
        nolt::testing::set_env("SSL_CERT_FILE", saved ? saved->c_str() : nullptr);
    };
    struct Case {
        const char* name;
        std::string bundle;
        bool want_ok;
    };
    const Case cases[] = {
        {"test CA", ca_.cert_pem(), true},
        {"another CA", testing::make_ca("someone else").cert_pem(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nolt::testing::set_env("SSL_CERT_FILE", dir_.write("bundle.pem", c.bundle).string().c_str());
        const RootSources machine = machine_root_sources();
        for (auto fp : {TlsFingerprint::Chrome, TlsFingerprint::None}) {
            auto tls = run_task(ioc_, connect_tls("localhost", server.port(), fp, std::nullopt, nullptr,
                                                  std::nullopt, &machine));
            EXPECT_EQ(tls.ok(), c.want_ok) << (tls.ok() ? "" : tls.error().format_chain());
        }
    }
    restore();
}

// Without explicit roots the machine's anchors are read once per process: a later change
// of the machine's bundle no longer costs (or changes) anything for new connections,
// whatever the profile and whether a store is given. (The only test here that connects
// without explicit roots, so it is the one that loads them.)
TEST_F(TlsConnect, MachineAnchorsAreLoadedOncePerProcess) {
    testing::LocalTlsServer server(ioc_, leaf_);
    std::optional<std::string> saved;
    if (const char* old = std::getenv("SSL_CERT_FILE")) saved = old;
    nolt::testing::set_env("SSL_CERT_FILE", dir_.write("machine.pem", ca_.cert_pem()).string().c_str());
    auto first = run_task(ioc_, connect_tls("localhost", server.port(), TlsFingerprint::Chrome, std::nullopt,
                                            nullptr, std::nullopt, nullptr));
    EXPECT_TRUE(first.ok()) << first.error().format_chain();
    const auto other = dir_.write("other.pem", testing::make_ca("someone else").cert_pem());
    nolt::testing::set_env("SSL_CERT_FILE", other.string().c_str());
    for (auto fp : {TlsFingerprint::Chrome, TlsFingerprint::None}) {
        for (bool with_store : {false, true}) {
            auto again = run_task(ioc_, connect_tls("localhost", server.port(), fp, std::nullopt,
                                                    with_store ? ResumptionStore::create() : nullptr,
                                                    std::nullopt, nullptr));
            EXPECT_TRUE(again.ok()) << static_cast<int>(fp) << with_store;
        }
    }
    nolt::testing::set_env("SSL_CERT_FILE", saved ? saved->c_str() : nullptr);
}

}  // namespace
}  // namespace nolt::tls
