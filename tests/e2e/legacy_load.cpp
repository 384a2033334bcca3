// Load generator of the legacy-mode load test: COUNT connections at once through nolt's
// SOCKS5 or HTTP proxy to a target server of its own on 127.0.0.1, each fetching BYTES
// that are checked byte for byte. Prints how many of COUNT arrived whole and, for the
// others, how many failed at which step and why; exits 0 only when all arrived.
//
//   e2e_legacy_load --proxy socks5 --proxy-port 1080 --count 2000 --bytes 65536 --time-limit 120
//
// Every connection sends a 4-byte number first; the target answers with BYTES bytes of a
// pattern that depends on it and closes, so a reply that went to the wrong client, came
// short or came damaged is told apart from a failed connect.
#include <CLI/CLI.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Options {
    std::string proxy = "socks5";  // socks5 | http
    std::uint16_t proxy_port = 1080;
    int count = 2000;
    std::size_t bytes = 65536;
    int time_limit = 120;  // seconds for the whole run
};

// The reply for number n starts at offset n % 251 of this pattern.
std::vector<std::uint8_t> make_pattern(std::size_t bytes) {
    std::vector<std::uint8_t> p(bytes + 251);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>((i * 131 + i / 251) & 0xff);
    return p;
}

struct Run {
    Options opt;
    std::vector<std::uint8_t> pattern;
    std::uint16_t target_port = 0;
    int done = 0;
    int ok = 0;
    std::map<std::string, int> failures;  // "step: reason" -> count
    std::vector<double> seconds;          // of the connections that arrived whole
    std::vector<double> first_byte;       // from the start to their first byte
};

asio::awaitable<void> serve_target(tcp::socket s, const Run& run) {
    std::array<std::uint8_t, 4> id{};
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(id), kTuple);
    if (ec) co_return;
    const std::uint32_t num = (std::uint32_t(id[0]) << 24) | (std::uint32_t(id[1]) << 16) |
                              (std::uint32_t(id[2]) << 8) | id[3];
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(run.pattern.data() + num % 251, run.opt.bytes), kTuple);
    (void)wn;
    if (wec) co_return;
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
    // Until the client has read everything and closed: closing first could reset it.
    std::array<std::uint8_t, 64> sink{};
    for (;;) {
        auto [rec, rn] = co_await s.async_read_some(asio::buffer(sink), kTuple);
        (void)rn;
        if (rec) break;
    }
}

asio::awaitable<void> accept_targets(tcp::acceptor& acceptor, const Run& run) {
    for (;;) {
        auto [ec, s] = co_await acceptor.async_accept(kTuple);
        if (ec) co_return;
        asio::co_spawn(acceptor.get_executor(), serve_target(std::move(s), run), asio::detached);
    }
}

// Through the proxy to the target; "" or the step that failed and why. `first` is set
// when the first byte arrives.
asio::awaitable<std::string> one_fetch(std::uint32_t num, const Run& run, Clock::time_point& first) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    auto [cec] = co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), run.opt.proxy_port), kTuple);
    if (cec) co_return "connect to proxy: " + cec.message();
    const std::uint16_t port = run.target_port;
    if (run.opt.proxy == "socks5") {
        const std::array<std::uint8_t, 3> hello{5, 1, 0};
        auto [w1, n1] = co_await asio::async_write(s, asio::buffer(hello), kTuple);
        (void)n1;
        if (w1) co_return "socks5 greeting: " + w1.message();
        std::array<std::uint8_t, 2> method{};
        auto [r1, m1] = co_await asio::async_read(s, asio::buffer(method), kTuple);
        (void)m1;
        if (r1) co_return "socks5 method reply: " + r1.message();
        if (method[0] != 5 || method[1] != 0) co_return "socks5 method reply: refused";
        const std::array<std::uint8_t, 10> req{5, 1, 0, 1, 127, 0, 0, 1, std::uint8_t(port >> 8), std::uint8_t(port & 0xff)};
        auto [w2, n2] = co_await asio::async_write(s, asio::buffer(req), kTuple);
        (void)n2;
        if (w2) co_return "socks5 connect request: " + w2.message();
        std::array<std::uint8_t, 10> reply{};
        auto [r2, m2] = co_await asio::async_read(s, asio::buffer(reply), kTuple);
        (void)m2;
        if (r2) co_return "socks5 connect reply: " + r2.message();
        if (reply[1] != 0) co_return fmt::format("socks5 connect reply: code {}", reply[1]);
    } else {
        const std::string req = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", port);
        auto [w1, n1] = co_await asio::async_write(s, asio::buffer(req), kTuple);
        (void)n1;
        if (w1) co_return "CONNECT request: " + w1.message();
        std::string head;
        auto [r1, m1] = co_await asio::async_read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", kTuple);
        if (r1) co_return "CONNECT reply: " + r1.message();
        if (head.compare(0, 12, "HTTP/1.1 200") != 0) co_return "CONNECT reply: " + head.substr(0, head.find('\r'));
        if (head.size() > m1) co_return "CONNECT reply: bytes after the head";
    }
    const std::array<std::uint8_t, 4> id{std::uint8_t(num >> 24), std::uint8_t(num >> 16), std::uint8_t(num >> 8),
                                         std::uint8_t(num)};
    auto [w3, n3] = co_await asio::async_write(s, asio::buffer(id), kTuple);
    (void)n3;
    if (w3) co_return "send: " + w3.message();
    std::vector<std::uint8_t> got(run.opt.bytes + 1);
    auto [r0, m0] = co_await s.async_read_some(asio::buffer(got), kTuple);
    if (r0 && r0 != asio::error::eof) co_return "receive: " + r0.message();
    first = Clock::now();
    got.resize(m0);
    auto [r3, m3] = co_await asio::async_read(s, asio::dynamic_buffer(got), kTuple);
    (void)m3;
    if (r3 != asio::error::eof) co_return "receive: " + r3.message();
    if (got.size() != run.opt.bytes) co_return fmt::format("receive: {} bytes of {}", got.size(), run.opt.bytes);
    if (std::memcmp(got.data(), run.pattern.data() + num % 251, got.size()) != 0) co_return "receive: damaged";
    co_return "";
}

asio::awaitable<void> fetch(std::uint32_t num, Run& run) {
    const auto start = Clock::now();
    auto first = start;
    std::string why;
    try {
        why = co_await one_fetch(num, run, first);
    } catch (const std::exception& e) {
        why = std::string("exception: ") + e.what();
    }
    ++run.done;
    if (why.empty()) {
        ++run.ok;
        run.seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        run.first_byte.push_back(std::chrono::duration<double>(first - start).count());
    } else {
        ++run.failures[why];
    }
}

}  // namespace

int main(int argc, char** argv) {
    Run run;
    CLI::App app{"Concurrent fetches through nolt's proxy to a target of its own on 127.0.0.1"};
    app.add_option("--proxy", run.opt.proxy, "socks5 or http (CONNECT)")->check(CLI::IsMember({"socks5", "http"}));
    app.add_option("--proxy-port", run.opt.proxy_port, "The proxy's port on 127.0.0.1")->required();
    app.add_option("--count", run.opt.count, "Connections, all started at once")->check(CLI::Range(1, 100000));
    app.add_option("--bytes", run.opt.bytes, "Bytes each connection fetches")->check(CLI::Range(1, 16 << 20));
    app.add_option("--time-limit", run.opt.time_limit, "Seconds for the whole run")->check(CLI::Range(1, 3600));
    CLI11_PARSE(app, argc, argv);
    run.pattern = make_pattern(run.opt.bytes);

    asio::io_context io(1);
    tcp::acceptor acceptor(io);
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor.listen(asio::socket_base::max_listen_connections);
    run.target_port = acceptor.local_endpoint().port();
    asio::co_spawn(io, accept_targets(acceptor, run), asio::detached);

    const auto start = Clock::now();
    for (int i = 0; i < run.opt.count; ++i) asio::co_spawn(io, fetch(static_cast<std::uint32_t>(i), run), asio::detached);
    asio::steady_timer limit(io, std::chrono::seconds(run.opt.time_limit));
    limit.async_wait([&](boost::system::error_code ec) {
        if (!ec) io.stop();
    });
    // Until every connection has ended or the time is up.
    while (run.done < run.opt.count && !io.stopped()) io.run_one();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    if (run.done < run.opt.count) run.failures["unfinished at the time limit"] += run.opt.count - run.done;
    auto pct = [](std::vector<double>& v, double p) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[std::min(v.size() - 1, std::size_t(p * v.size()))];
    };
    fmt::print("{} via {}: {} of {} fetches of {} bytes arrived whole in {:.1f} s; whole fetch p50 {:.2f} s, p99 "
               "{:.2f} s, max {:.2f} s; first byte p50 {:.2f} s, p99 {:.2f} s, max {:.2f} s\n",
               run.opt.proxy, run.opt.proxy_port, run.ok, run.opt.count, run.opt.bytes, elapsed, pct(run.seconds, 0.5),
               pct(run.seconds, 0.99), pct(run.seconds, 1.0), pct(run.first_byte, 0.5), pct(run.first_byte, 0.99),
               pct(run.first_byte, 1.0));
    for (const auto& [why, n] : run.failures) fmt::print("  {} failed: {}\n", n, why);
    return run.ok == run.opt.count ? 0 : 1;
}
