#pragma once
// The far end of proxied connections in tests that run the real test server: a listener
// on 127.0.0.1 that hands each accepted connection to a coroutine of the test's, and an
// echo to serve with.
#include "common/async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nolt::testing {

class LoopbackTarget {
public:
    using tcp = boost::asio::ip::tcp;
    using Serve = std::function<boost::asio::awaitable<void>(tcp::socket)>;
    LoopbackTarget(Executor ex, Serve serve) : acceptor_(ex, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
        spawn(ex, loop(this, std::move(serve)), "loopback target");
    }
    ~LoopbackTarget() {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
    }
    LoopbackTarget(const LoopbackTarget&) = delete;
    LoopbackTarget& operator=(const LoopbackTarget&) = delete;
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string target() const { return fmt::format("127.0.0.1:{}", port()); }

private:
    // Touches the target only before each accept: once closed, nothing here reads it again.
    static boost::asio::awaitable<void> loop(LoopbackTarget* self, Serve serve) {
        for (;;) {
            auto [ec, s] = co_await self->acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) co_return;
            spawn(s.get_executor(), serve(std::move(s)), "loopback target connection");
        }
    }
    tcp::acceptor acceptor_;
};

// Sends back what it reads until the peer ends or a write fails.
inline boost::asio::awaitable<void> echo(boost::asio::ip::tcp::socket s) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(boost::asio::buffer(buf), boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec || n == 0) break;
        auto [wec, wn] = co_await boost::asio::async_write(s, boost::asio::buffer(buf.data(), n),
                                                           boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)wn;
        if (wec) break;
    }
}

}  // namespace nolt::testing
