#pragma once
// TLS 1.3 client connections over Asio with BoringSSL.
//
// The stream (tls/tls_stream.hpp) runs a BoringSSL `SSL*` over a TCP socket, so a
// WebSocket runs on it directly:
//
//     auto tls = co_await nolt::tls::connect_tls("example.test", 443, TlsFingerprint::Chrome,
//                                                std::nullopt, store, std::nullopt);
//     if (!tls) co_return fail(std::move(tls).error());
//     boost::beast::websocket::stream<nolt::tls::TlsStream> ws(std::move(*tls));
//     co_await ws.async_handshake(host, "/path", asio::use_awaitable);
//
// The stream brings its WebSocket teardown, so `websocket::stream<TlsStream>` closes
// the TLS layer properly. Dropping the stream closes the socket.
//
// Browser profiles (Chrome, Firefox, Safari) share one configuration: the library's
// defaults within TLS 1.3, ALPN "http/1.1", and the context of the resumption store
// when one is given. `None` builds a fresh context per connection and never resumes.
// Nothing here sets a time limit; callers wrap `connect_tls` where they need one
// (cancelling it closes the socket).
#include "common/boringssl.hpp"

#include "common/result.hpp"
#include "tls/resumption.hpp"
#include "tls/tls_fingerprint.hpp"
#include "tls/tls_stream.hpp"
#include "tls/windows_roots.hpp"

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolt::tls {

namespace asio = boost::asio;

// Opens TCP to `resolved` (when given) or to host:port, applies `configure_tcp_socket`
// and runs a TLS 1.3 client handshake. The server name is `sni` when given, else
// `host`: it is sent as SNI (unless it is an IP literal), checked against the
// certificate (as a name, or as an address for an IP literal) and used as the
// resumption key. `store` is used by the browser profiles only. `roots` replaces the
// machine's anchors (tests); null means the machine's.
asio::awaitable<Result<TlsStream>> connect_tls(std::string host, std::uint16_t port,
                                               TlsFingerprint fingerprint, std::optional<std::string> sni,
                                               std::shared_ptr<ResumptionStore> store,
                                               std::optional<asio::ip::tcp::endpoint> resolved,
                                               const RootSources* roots = nullptr);

// Keep-alive (60 s idle, 10 s between probes), TCP_NODELAY, non-blocking. Errors:
// "Failed to set TCP keepalive", "Failed to set TCP_NODELAY", "Failed to set
// non-blocking", each over the system error. On error the socket is closed.
Result<asio::ip::tcp::socket> configure_tcp_socket(asio::ip::tcp::socket socket);

// The `None` profile: a fresh context, no resumption.
asio::awaitable<Result<TlsStream>> connect_standard_tls(asio::ip::tcp::socket socket, std::string host,
                                                        std::optional<std::string> sni,
                                                        const RootSources* roots = nullptr);

// The browser profiles, from `ctx` (borrowed). With a store, the session stored under
// `server_name` is taken and offered.
asio::awaitable<Result<TlsStream>> connect_fingerprinted_tls(SSL_CTX* ctx, asio::ip::tcp::socket socket,
                                                             std::string server_name,
                                                             std::shared_ptr<ResumptionStore> store);

// A client context: TLS 1.3 only, ALPN http/1.1, peer verification, the trust anchors
// of the ROOT store; with a store, client session caching into that store.
Result<bssl::UniquePtr<SSL_CTX>> build_tls_connector(const std::shared_ptr<ResumptionStore>& store,
                                                     const RootSources* roots = nullptr);

// True when `name` is an IPv4 or IPv6 address literal (no brackets).
bool is_ip_literal(std::string_view name);

// The library's handshake error, with the certificate verification failure when there
// was one (clears the thread's error queue).
Error tls_handshake_error(const boost::system::error_code& ec, SSL* ssl);

}  // namespace nolt::tls
