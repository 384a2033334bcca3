#pragma once
// The local HTTP proxy: an accept loop, one task per client connection reading one
// request head at a time, optional Basic proxy authentication, CONNECT tunnels through
// the shared connection routing, and plain requests forwarded directly or as one flow of
// the shared multiplexed tunnel, their responses relayed by the HTTP framing rules.
//
//   auto proxy = HttpProxy::create(listen, config, shared);
//   co_await HttpProxy::run(proxy);          // returns only when it cannot bind or its listener is gone
#include "client/proxy/connectors.hpp"
#include "client/proxy/http_message.hpp"
#include "client/proxy/http_proxy_start.hpp"
#include "client/proxy/proxy_state.hpp"
#include "client/proxy/routing.hpp"
#include "common/async.hpp"
#include "common/result.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nolt::client {

inline constexpr std::string_view kHttpProxyTarget = "nolt::http_proxy";
inline constexpr std::chrono::seconds kFirstRequestLimit{30};
inline constexpr std::size_t kHttpReaderCapacity = 8192;

// Bytes from a stream, handed out as lines and runs; what it holds past a head is kept for
// whoever reads next.
class ByteReader {
public:
    virtual ~ByteReader() = default;
    // One line up to and including its LF; at the end of the stream the partial line, or ""
    // when nothing is left. nullopt: `max` bytes came without an LF.
    awaitable<Result<std::optional<std::string>>> read_line(std::size_t max);
    // What is held, filling first when nothing is; empty at the end of the stream.
    awaitable<Result<std::string_view>> peek();
    void consume(std::size_t n) { pos_ += n; }
    std::size_t held() const { return buf_.size() - pos_; }
    // Everything held, leaving nothing.
    std::string take_held();

protected:
    // Appends at least one byte to `buf`; 0 at the end of the stream.
    virtual awaitable<Result<std::size_t>> fill(std::string& buf) = 0;

private:
    std::string buf_;
    std::size_t pos_ = 0;
};

class SocketReader : public ByteReader {
public:
    explicit SocketReader(asio::ip::tcp::socket& socket) : socket_(socket) {}

protected:
    awaitable<Result<std::size_t>> fill(std::string& buf) override;

private:
    asio::ip::tcp::socket& socket_;
};

// A request body as it arrives, a piece (what the reader holds, a read or two) at a time:
// a connection holds its reader's buffer, never the body, however many clients upload at
// once. A client that sends nothing of it for `stall` is cut off, as one whose head stops
// is: a body that never comes must not hold the connection, its way upstream and their
// descriptors for ever.
class RequestBody {
public:
    RequestBody(ByteReader& reader, std::uint64_t length, std::chrono::steady_clock::duration stall)
        : reader_(reader), left_(length), stall_(stall) {}

    // The next piece, valid until the reader is used again; empty once the body is whole.
    // Errors: the read error, "failed to fill whole buffer" (the client ended first),
    // "HTTP proxy: timed out waiting for the request body (30s)".
    awaitable<Result<std::string_view>> next();
    // Reads what is left and drops it, so a reply of our own is not lost to the reset that
    // closing with unread bytes sends.
    awaitable<Status> skip_rest();

private:
    ByteReader& reader_;
    std::uint64_t left_;
    std::chrono::steady_clock::duration stall_;
};

// What the proxy's own parts of a request do besides the shared routing; tests replace
// the tunnel's creation and shorten its time limit.
struct HttpProxyOptions {
    http::Limits limits;
    MuxSlotOps mux;
    // The time each request head may take, from the wait for its request line to its
    // empty line: the first one and every later one of a kept-alive connection. A request
    // body may go as long between two of its pieces.
    std::chrono::steady_clock::duration first_request_limit = kFirstRequestLimit;
    const UpstreamConnectors* connectors = nullptr;  // null: the production table
};

// The Basic pair clients must present; absent: no authentication asked.
struct HttpCredentials {
    std::string username;
    std::string password;
};
std::optional<HttpCredentials> http_credentials(const HttpProxyConfig& section);

class HttpProxy {
public:
    // Nothing here fails or waits. The resolver only has its cache clean-up started.
    static std::shared_ptr<const HttpProxy> create(asio::ip::tcp::endpoint listen, const ClientConfig& config,
                                                   HttpProxyShared shared, Executor ex, HttpProxyOptions options = {});
    // The accept loop. Errors: "Failed to bind HTTP proxy to {}" over the cause, or the
    // accept error that means the listener is gone (a failed accept that leaves it whole,
    // such as no descriptors left, only pauses the loop).
    static awaitable<Status> run(std::shared_ptr<const HttpProxy> proxy);

    // A new context for one connection: copies and new references.
    ProxyContext context() const { return context_; }
    std::optional<HttpCredentials> credentials() const { return http_credentials(http_proxy_config_); }
    Socks5Mode mode() const { return context_.mode; }
    const HttpProxyOptions& options() const { return options_; }

private:
    asio::ip::tcp::endpoint listen_addr_;
    HttpProxyConfig http_proxy_config_;
    // The default server's endpoint, the shared parts and the proxy's own upstream mode
    // and mux path, as every connection receives them.
    ProxyContext context_;
    HttpProxyOptions options_;
};

// The options a caller gives none: a static object, so a default binds no temporary
// to a coroutine's reference.
const HttpProxyOptions& default_http_proxy_options();

// Serves one client connection until it closes.
awaitable<Status> handle_http_connection(asio::ip::tcp::socket client, asio::ip::tcp::endpoint peer, ProxyContext ctx,
                                         std::optional<HttpCredentials> credentials,
                                         const HttpProxyOptions& options = default_http_proxy_options());
// The task body: logs the connection's error at DEBUG.
awaitable<void> http_connection_task(asio::ip::tcp::socket client, asio::ip::tcp::endpoint peer, ProxyContext ctx,
                                     std::optional<HttpCredentials> credentials,
                                     std::shared_ptr<const HttpProxy> proxy);

// Answers a CONNECT and runs the tunnel to its end. `early`: bytes the client sent behind
// the head, which go upstream first.
awaitable<Status> handle_http_connect(asio::ip::tcp::socket client, asio::ip::tcp::endpoint peer,
                                      std::string request_target, std::string early, const ProxyContext& ctx,
                                      const HttpProxyOptions& options = default_http_proxy_options());

// One plain request: destination, verdict, then forwarded directly or through the tunnel
// with its body passed on as it arrives, or refused (403 once its body is read). Result:
// whether the client connection must close.
awaitable<Result<bool>> handle_http_request(ByteReader& client_reader, asio::ip::tcp::socket& client,
                                            const http::RequestHead& head, const ProxyContext& ctx,
                                            const HttpProxyOptions& options = default_http_proxy_options());

// Relays one response (interim 1xx responses and the final one) from `upstream` to the
// client. Result: whether the client connection must close because the response's end is
// known to the client only by the close.
// `target` names the destination in the log when it closes without a response.
awaitable<Result<bool>> relay_http_response(ByteReader& upstream, asio::ip::tcp::socket& client, bool head_request,
                                            std::string_view target);
// Error: "Unexpected EOF in chunked body".
awaitable<Status> relay_chunked_body(ByteReader& upstream, asio::ip::tcp::socket& client);

// The request as one flow of the shared tunnel, its body passed on as it arrives; the
// response relayed like a direct one. Errors: "Failed to create multiplexed tunnel",
// "Failed to open mux flow" (over their causes), "Mux flow send channel closed",
// "Multiplexed tunnel closed during the response", or the body's.
awaitable<Result<bool>> forward_http_via_mux(asio::ip::tcp::socket& client, const http::Destination& dest,
                                             std::string upstream_head, RequestBody& body, const ProxyContext& ctx,
                                             bool head_request, const HttpProxyOptions& options = default_http_proxy_options());

}  // namespace nolt::client
