/*
 * Exercises the TLS client connect over loopback and judges it by what shows from outside: the
 * ClientHello an in-process server records, the state of the returned stream, log lines and error
 * chains. The coroutines run on the fixture's `ioc_`, and the TLS servers present the certificate
 * in `leaf_`. Several tests pass a ResumptionStore, which ties one connection to the next: it
 * keeps sessions under a name and, after a successful browser-profile connect, the SSL_CTX that
 * later connects use. Tickets arrive only when a stream is read, so tests that need one exchange
 * data first.
 */
#include "tls/tls_connect_fixture.hpp"

namespace nolt::tls {
namespace {

using namespace connect_test;

// ---- Against an in-process server that records the ClientHello ----

TEST_F(TlsConnect, BrowserProfilesSendTheSameClientHello) {
    testing::LocalTlsServer server(ioc_, leaf_);
    for (auto fp : kAllTlsFingerprints) {
        auto tls = connect("localhost", server.port(), fp);
        ASSERT_TRUE(tls.ok()) << tls.error().format_chain();
    }
    auto hellos = server.hellos();
    // One hello per profile, in the order they connected. The size must hold before the indexing
    // below, so it is an ASSERT.
    ASSERT_EQ(hellos.size(), 4u);
    for (const auto& h : hellos) {
        // Whole lists are compared, so an extra protocol version or a second ALPN entry fails just
        // as a missing one does.
        EXPECT_EQ(h.supported_versions, std::vector<std::uint16_t>{TLS1_3_VERSION});
        EXPECT_EQ(h.alpn, std::vector<std::string>{"http/1.1"});
        EXPECT_EQ(h.sni, "localhost");
        // No store was passed, so there is no earlier session to offer.
        EXPECT_FALSE(h.offered_session);
    }
    // Only hellos 0 to 2 are compared with each other. Index 3 is left out, so the last profile
    // may offer other ciphers and extensions as long as it meets the checks above.
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(hellos[i].cipher_suites, hellos[0].cipher_suites);
        EXPECT_EQ(hellos[i].extension_types, hellos[0].extension_types);
    }
}

TEST_F(TlsConnect, ServerNameComesFromTheOverrideElseTheHost) {
    testing::LocalTlsServer server(ioc_, leaf_);
    const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), server.port());
    struct Case {
        const char* name;
        std::string host;
        std::uint16_t port;
        // The SNI override; it wins over `host`, even when the host is a literal.
        std::optional<std::string> sni;
        std::optional<tcp::endpoint> resolved;
        // nullopt means that the hello carried no server name, since RFC 6066 allows no IP literal
        // there.
        std::optional<std::string> want_sni;
    };
    const std::vector<Case> cases = {
        {"host name", "localhost", server.port(), std::nullopt, std::nullopt, "localhost"},
        {"IPv4 literal", "127.0.0.1", server.port(), std::nullopt, std::nullopt, std::nullopt},
        {"override over a literal", "127.0.0.1", server.port(), "localhost", std::nullopt, "localhost"},
        // The resolved address carries the port; the host is not looked up.
        {"resolved address", "localhost", 1, std::nullopt, local, "localhost"},
        {"resolved address, unresolvable host", "no-such-host.invalid", 1, "localhost", local, "localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One browser profile and None, since both have to follow the same naming rule.
        for (auto fp : {TlsFingerprint::Firefox, TlsFingerprint::None}) {
            // The server keeps the hellos of all rounds. Counting first shows that this connect
            // added exactly one, which makes back() its hello.
            auto before = server.hellos().size();
            auto tls = connect(c.host, c.port, fp, c.sni, nullptr, c.resolved);
            ASSERT_TRUE(tls.ok()) << tls.error().format_chain();
            auto hellos = server.hellos();
            ASSERT_EQ(hellos.size(), before + 1);
            EXPECT_EQ(hellos.back().sni, c.want_sni);
        }
    }
}

TEST_F(TlsConnect, IpLiteralsAreRecognised) {
    struct Case {
        const char* text;
        bool literal;
    };
    // Only a bare, complete address counts. The bracketed form used in URLs is refused, and so is
    // `1.2.3`, which inet_aton would take as an IPv4 address.
    const Case cases[] = {{"127.0.0.1", true}, {"::1", true},    {"fe80::1", true},      {"localhost", false},
                          {"[::1]", false},    {"1.2.3", false}, {"example.com", false}, {"", false}};
    for (const auto& c : cases) EXPECT_EQ(is_ip_literal(c.text), c.literal) << c.text;
}

TEST_F(TlsConnect, ResumptionFollowsTheProfileAndTheStore) {
    testing::LocalTlsServer server(ioc_, leaf_);
    struct Case {
        const char* name;
        TlsFingerprint fp;
        bool with_store;
        bool want_resumed;
        // Counted over both rounds: 2 means one line for each connect, not one for each store.
        std::size_t want_ignored_lines;
    };
    const Case cases[] = {
        {"browser with store", TlsFingerprint::Chrome, true, true, 0},
        {"browser without store", TlsFingerprint::Chrome, false, false, 0},
        {"None with store", TlsFingerprint::None, true, false, 2},
        {"None without store", TlsFingerprint::None, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // A new store for each case, so no ticket from an earlier case can cause a resumption.
        auto store = c.with_store ? ResumptionStore::create() : nullptr;
        for (int round = 0; round < 2; ++round) {
            auto tls = connect("localhost", server.port(), c.fp, std::nullopt, store);
            ASSERT_TRUE(tls.ok()) << tls.error().format_chain();
            // TLS 1.3 tickets arrive after the handshake and are processed while the client reads.
            // Without this exchange the store would still hold no session in round 1 and nothing
            // could resume.
            EXPECT_EQ(exchange(*tls), "ping\n");
            // Round 0 meets a store without sessions, so a resumed one can only be right in round
            // 1.
            EXPECT_EQ(SSL_session_reused(tls->native_handle()) == 1, round == 1 && c.want_resumed);
        }
        EXPECT_EQ(log.count("TLS resumption store ignored for TlsFingerprint::None"), c.want_ignored_lines);
        if (store) {
            // Every ticket of a connection lands under one name; None touches nothing.
            EXPECT_EQ(store->names().size(), c.fp == TlsFingerprint::None ? 0u : 1u);
            // None leaves the context slot alone too: it stays null even though a store was
            // passed.
            EXPECT_EQ(store->connector() == nullptr, c.fp == TlsFingerprint::None);
        }
        EXPECT_EQ(log.count_prefix("TLS handshake completed successfully (session_reused=true)"),
                  c.want_resumed ? 1u : 0u);
    }
}

TEST_F(TlsConnect, FailedContextBuildLeavesTheSlotEmpty) {
    testing::LocalTlsServer server(ioc_, leaf_);
    // The ROOT store fails to open, so the first connect cannot build its context.
    auto broken = std::make_shared<platform::MemoryRootStore>();
    broken->open_error = platform::SystemError{platform::kErrorFileNotFound};
    const RootSources broken_roots{platform::memory_root_store(broken), std::nullopt};
    auto store = ResumptionStore::create();

    auto first = connect("localhost", server.port(), TlsFingerprint::Chrome, std::nullopt, store,
                         std::nullopt, &broken_roots);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().message(), "Failed to load the Windows system root store");
    // The slot must stay null after a failed build, or the next connect would pick up a context
    // without its trust anchors.
    EXPECT_EQ(store->connector(), nullptr);

    auto second = connect("localhost", server.port(), TlsFingerprint::Chrome, std::nullopt, store);
    ASSERT_TRUE(second.ok()) << second.error().format_chain();
    // The stream runs on the very context kept in the slot, so the second connect built a new one
    // and published it there.
    EXPECT_EQ(SSL_get_SSL_CTX(second->native_handle()), store->connector());
}

TEST_F(TlsConnect, ConcurrentConnectionsOnAFreshStoreShareOneContext) {
    testing::LocalTlsServer server(ioc_, leaf_);
    auto store = ResumptionStore::create();
    // co_spawn needs a default-constructible value.
    auto one = [&](TlsFingerprint fp) -> asio::awaitable<std::optional<Result<TlsStream>>> {
        co_return co_await connect_tls("localhost", server.port(), fp, std::nullopt, store, std::nullopt,
                                       &roots_);
    };
    auto both = [&]() -> asio::awaitable<std::vector<Result<TlsStream>>> {
        auto ex = co_await asio::this_coro::executor;
        // The group starts both connects before waiting, so they overlap on a fresh store.
        // wait_for_all lets each run to its end instead of cancelling the slower one. The results
        // are the completion order, then an exception pointer and a value for each operation.
        auto [order, ea, ra, eb, rb] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(ex, one(TlsFingerprint::Chrome), asio::deferred),
                asio::co_spawn(ex, one(TlsFingerprint::Safari), asio::deferred))
                .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        (void)order;
        (void)ea;
        (void)eb;
        std::vector<Result<TlsStream>> out;
        // The optionals exist only for co_spawn and are unwrapped here.
        out.push_back(std::move(*ra));
        out.push_back(std::move(*rb));
        co_return out;
    };
    auto results = run_task(ioc_, both());
    ASSERT_NE(store->connector(), nullptr);
    for (auto& r : results) {
        ASSERT_TRUE(r.ok()) << r.error().format_chain();
        // Pointer equality: whichever connect came second must have ended up on the stored context
        // and not on one of its own, although the two profiles differ.
        EXPECT_EQ(SSL_get_SSL_CTX(r->native_handle()), store->connector());
    }
}

TEST_F(TlsConnect, TicketsAfterTheStoreIsGoneAreDropped) {
    testing::LocalTlsServer server(ioc_, leaf_);
    auto store = ResumptionStore::create();
    auto tls = connect("localhost", server.port(), TlsFingerprint::Chrome, std::nullopt, store);
    ASSERT_TRUE(tls.ok()) << tls.error().format_chain();
    // Shows whether the stream or its context holds on to the store. If either owned it, expired()
    // would be false after the reset.
    std::weak_ptr<ResumptionStore> weak = store;
    store.reset();
    EXPECT_TRUE(weak.expired());
    // The tickets are read now; the context outlives its store.
    EXPECT_EQ(exchange(*tls), "ping\n");
}

TEST_F(TlsConnect, AbandonedConnectClosesTheSocketAndLosesTheTakenSession) {
    using namespace asio::experimental::awaitable_operators;
    testing::LocalTlsServer server(ioc_, leaf_);
    auto store = ResumptionStore::create();
    {
        auto tls = connect("localhost", server.port(), TlsFingerprint::Chrome, std::nullopt, store);
        ASSERT_TRUE(tls.ok()) << tls.error().format_chain();
        EXPECT_EQ(exchange(*tls), "ping\n");
    }
    // The exchange above must have left a session, or the empty store at the end would prove
    // nothing.
    ASSERT_EQ(store->names(), std::vector<std::string>{"localhost"});

    // A peer that accepts TCP and then says nothing.
    tcp::acceptor silent(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The kernel completes the TCP connect from the listen backlog before anyone accepts, so the
    // client can send its ClientHello and then waits for an answer.
    auto scenario = [&]() -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer timer(ex, std::chrono::milliseconds(300));
        // `||` ends with the first operand that succeeds and cancels the other. The timer, index
        // 1, has to win; it then cuts the connect off in mid-handshake. The connection still sits
        // in the backlog, so it can be accepted afterwards.
        auto raced =
            co_await (connect_tls("localhost", silent.local_endpoint().port(), TlsFingerprint::Chrome,
                                  std::nullopt, store, std::nullopt, &roots_) ||
                      timer.async_wait(asio::use_awaitable));
        if (raced.index() == 0) co_return "connect finished instead of stalling";
        // The abandoned attempt's socket is closed: the peer sees the end of the stream.
        auto [aec, peer] = co_await silent.async_accept(kAwait);
        if (aec) co_return "accept: " + aec.message();
        std::string hello(16384, '\0');
        // The ClientHello bytes come first and are thrown away. Only the end of the stream shows
        // that the client's side was closed.
        for (;;) {
            auto [rec, n] = co_await peer.async_read_some(asio::buffer(hello), kAwait);
            if (rec == asio::error::eof) co_return "closed";
            if (rec) co_return "read: " + rec.message();
        }
    };
    EXPECT_EQ(run_task(ioc_, scenario()), "closed");
    // A session leaves the store when a connect takes it, and the abandoned attempt does not put
    // it back. The store goes by name and not by port: the silent peer listens on another port,
    // yet the connect to it used up the entry of `localhost`.
    EXPECT_TRUE(store->names().empty());
}

TEST_F(TlsConnect, CarriesAWebSocketBothWays) {
    namespace websocket = boost::beast::websocket;
    auto server_ctx = make_tls_server_context(leaf_.cert_pem(), leaf_.key_pem());
    ASSERT_TRUE(server_ctx.ok()) << server_ctx.error().format_chain();
    tcp::acceptor acceptor(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();

    auto server = [&]() -> asio::awaitable<std::string> {
        auto [aec, socket] = co_await acceptor.async_accept(kAwait);
        if (aec) co_return "accept: " + aec.message();
        auto tls = co_await accept_tls(server_ctx->get(), std::move(socket));
        if (!tls) co_return tls.error().format_chain();
        websocket::stream<TlsStream> ws(std::move(*tls));
        co_await ws.async_accept(asio::use_awaitable);
        boost::beast::flat_buffer buffer;
        co_await ws.async_read(buffer, asio::use_awaitable);
        ws.binary(true);
        co_await ws.async_write(buffer.data(), asio::use_awaitable);
        // The echoed message is still in the buffer, and a read appends to what is there.
        buffer.clear();
        // Reading is also what answers the close frame. Without it async_close on the client would
        // be left waiting for the reply.
        auto [rec, n] = co_await ws.async_read(buffer, kAwait);  // the client's close
        (void)n;
        co_return rec == websocket::error::closed ? "closed" : "read: " + rec.message();
    };
    auto client = [&]() -> asio::awaitable<std::string> {
        auto tls = co_await connect_tls("localhost", port, TlsFingerprint::Chrome, std::nullopt, nullptr,
                                        std::nullopt, &roots_);
        if (!tls) co_return tls.error().format_chain();
        websocket::stream<TlsStream> ws(std::move(*tls));
        co_await ws.async_handshake("localhost", "/", asio::use_awaitable);
        ws.binary(true);
        // The temporary string lives until the end of this full expression, which includes the
        // co_await, so the buffer stays valid for the whole write.
        co_await ws.async_write(asio::buffer(std::string("frame")), asio::use_awaitable);
        boost::beast::flat_buffer buffer;
        co_await ws.async_read(buffer, asio::use_awaitable);
        co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
        co_return boost::beast::buffers_to_string(buffer.data());
    };
    auto both = [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
        using namespace asio::experimental::awaitable_operators;
        // `&&` runs both sides at once, which they need, as each waits for the other's messages.
        // The results come back in operand order, server first.
        auto [s, c] = co_await (server() && client());
        co_return std::pair{s, c};
    };
    auto [server_result, client_result] = run_task(ioc_, both());
    EXPECT_EQ(client_result, "frame");
    EXPECT_EQ(server_result, "closed");
}

TEST_F(TlsConnect, SocketCarriesKeepAliveAndNoDelay) {
    testing::LocalTlsServer server(ioc_, leaf_);
    for (auto fp : {TlsFingerprint::Chrome, TlsFingerprint::None}) {
        auto tls = connect("localhost", server.port(), fp);
        ASSERT_TRUE(tls.ok()) << tls.error().format_chain();
        // Keep-alive's times are the platform's one setting (its own tests read them back).
        asio::socket_base::keep_alive keepalive;
        tls->next_layer().get_option(keepalive);
        EXPECT_TRUE(keepalive.value());
        tcp::no_delay no_delay;
        tls->next_layer().get_option(no_delay);
        EXPECT_TRUE(no_delay.value());
        // Asio reports here only the mode that was asked for, not the one its own asynchronous
        // operations switch on, so this proves an explicit setting.
        EXPECT_TRUE(tls->next_layer().non_blocking());
    }

    // A socket that is not open fails on the first option and stays closed.
    auto configured = configure_tcp_socket(tcp::socket(ioc_));
    ASSERT_FALSE(configured.ok());
    EXPECT_EQ(configured.error().message(), "Failed to set TCP keepalive");
}

TEST_F(TlsConnect, ConnectFailureNamesTheTarget) {
    // Nothing listens on a free port, so connecting to it fails.
    const std::uint16_t closed = testing::free_port();
    struct Case {
        std::string host;
        std::optional<tcp::endpoint> resolved;
        std::string want;
    };
    // The message names the address that was really tried. With a resolved endpoint the host text
    // `ignored` does not appear, and an IPv6 address is bracketed to keep it apart from the port.
    const std::vector<Case> cases = {
        {"127.0.0.1", std::nullopt, fmt::format("Failed to connect to 127.0.0.1:{}", closed)},
        {"ignored", tcp::endpoint(asio::ip::make_address("::1"), closed),
         fmt::format("Failed to connect to [::1]:{}", closed)},
    };
    for (const auto& c : cases) {
        auto tls = connect(c.host, closed, TlsFingerprint::Chrome, std::nullopt, nullptr, c.resolved);
        ASSERT_FALSE(tls.ok());
        EXPECT_EQ(tls.error().message(), c.want);
        // Two links: the line with the target and one cause beneath it.
        EXPECT_EQ(tls.error().chain().size(), 2u);
    }
}

}  // namespace
}  // namespace nolt::tls
