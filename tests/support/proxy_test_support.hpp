#pragma once
// A runtime and connected loopback socket pairs for the proxy tests: the proxy's side is
// an asynchronous socket on the runtime, the client's a plain blocking one.
#include "common/async.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace nolt::client::testing {

using tcp = asio::ip::tcp;

struct SocketPair {
    asio::io_context client_io;
    tcp::socket client{client_io};
    tcp::socket proxy;

    explicit SocketPair(Runtime& rt) : proxy(rt.executor()) {
        tcp::acceptor acceptor(rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        client.connect(acceptor.local_endpoint());
        acceptor.accept(proxy);
    }

    void send(const std::vector<std::uint8_t>& bytes) { asio::write(client, asio::buffer(bytes)); }

    // Everything the proxy wrote until it closed its side.
    std::vector<std::uint8_t> read_to_end() {
        std::vector<std::uint8_t> out;
        std::uint8_t buf[4096];
        for (;;) {
            ErrorCode ec;
            const auto n = client.read_some(asio::buffer(buf), ec);
            out.insert(out.end(), buf, buf + n);
            if (ec) return out;
        }
    }
};

inline std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Polls from the test thread until `done()` holds; false after `limit` (a safety net only).
template <class Pred>
bool wait_for(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace nolt::client::testing
