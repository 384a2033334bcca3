#pragma once
// What the TLS connection tests share: a client trusting a throwaway CA, and one round trip.
#include "common/boringssl.hpp"

#include "tls/tls_boring.hpp"

#include "support/log_capture.hpp"
#include "support/test_pki.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace nolt::tls::connect_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::KeyCert;
using nolt::testing::LogCapture;
using testing::run_task;

inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// One round trip over the connection; as a side effect the client reads the session
// tickets that the server sent after the handshake.
inline asio::awaitable<std::string> round_trip(TlsStream& stream, std::string line) {
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(line), kAwait);
    if (wec) co_return "write: " + wec.message();
    std::string reply(wn, '\0');
    auto [rec, rn] = co_await asio::async_read(stream, asio::buffer(reply), kAwait);
    if (rec) co_return "read: " + rec.message();
    reply.resize(rn);
    co_return reply;
}

inline std::string alpn_selected(TlsStream& stream) {
    const std::uint8_t* data = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &data, &len);
    return std::string(reinterpret_cast<const char*>(data), len);
}

class TlsConnect : public ::testing::Test {
protected:
    TlsConnect() {
        auto mem = std::make_shared<platform::MemoryRootStore>();
        mem->certs = {ca_.cert_der()};
        roots_.store = platform::memory_root_store(mem);
    }

    Result<TlsStream> connect(std::string host, std::uint16_t port, TlsFingerprint fp,
                              std::optional<std::string> sni = std::nullopt,
                              std::shared_ptr<ResumptionStore> store = nullptr,
                              std::optional<tcp::endpoint> resolved = std::nullopt,
                              const RootSources* roots = nullptr) {
        return run_task(ioc_, connect_tls(std::move(host), port, fp, std::move(sni), std::move(store),
                                          resolved, roots != nullptr ? roots : &roots_));
    }
    std::string exchange(TlsStream& stream, std::string line = "ping\n") {
        return run_task(ioc_, round_trip(stream, std::move(line)));
    }

    asio::io_context ioc_;
    testing::TempDir dir_;
    KeyCert ca_ = testing::make_ca("nolt test CA");
    KeyCert leaf_ = testing::make_leaf(ca_);
    RootSources roots_;
};

}  // namespace nolt::tls::connect_test
