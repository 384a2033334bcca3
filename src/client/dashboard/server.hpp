#pragma once
// The dashboard's HTTP/1.1 server: one request per connection, GET or HEAD of "/"
// and "/api/stats.json" for peers inside the allow list, "Connection: close" always.
#include "client/dashboard/allow_list.hpp"
#include "client/metrics/counters.hpp"
#include "common/async.hpp"
#include "common/result.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string_view>

namespace nolt::dashboard {

using tcp = boost::asio::ip::tcp;
using ShutdownReceiver = Watch<bool>::Receiver;

inline constexpr std::size_t kMaxRequestHead = 8192;

// Bounds that keep a peer from holding the listener's sockets without end: a connection
// that has not sent a whole request head within `head_deadline` is closed, and a new
// connection beyond `max_connections` makes room by closing the oldest one, so sockets
// left idle can neither pile up nor lock the page out.
struct ServerLimits {
    std::chrono::steady_clock::duration head_deadline = std::chrono::seconds(5);
    std::size_t max_connections = 64;
    std::chrono::steady_clock::duration accept_pause = std::chrono::milliseconds(100);
};

// What a running server shows of itself: the connections it is serving now (accepted
// and not yet closed).
struct ServerState {
    std::atomic<std::size_t> connections{0};
    // The connections the cap counts, oldest first; touched by the accept loop only.
    std::deque<std::weak_ptr<tcp::socket>> served;
};

// `state`, when given, is the one the server keeps up to date.
awaitable<void> dashboard_server(tcp::acceptor listener, std::shared_ptr<metrics::DashboardStats> stats,
                                 AllowList allow, ServerLimits limits, std::shared_ptr<ServerState> state);
inline awaitable<void> dashboard_server(tcp::acceptor listener, std::shared_ptr<metrics::DashboardStats> stats,
                                        AllowList allow) {
    return dashboard_server(std::move(listener), std::move(stats), std::move(allow), ServerLimits{}, nullptr);
}
// Ends (closing the listener) when the shutdown receiver sees a change or its sender
// goes away; connections being served run to completion.
awaitable<void> dashboard_server_with_shutdown(tcp::acceptor listener, std::shared_ptr<metrics::DashboardStats> stats,
                                               AllowList allow, ShutdownReceiver shutdown, ServerLimits limits,
                                               std::shared_ptr<ServerState> state);

awaitable<Status> handle_dashboard_request(tcp::socket& stream, const boost::asio::ip::address& peer,
                                           const metrics::DashboardStats& stats, const std::vector<IpNetwork>& allow,
                                           std::chrono::steady_clock::duration head_deadline = std::chrono::seconds(10));
awaitable<Status> write_http_response(tcp::socket& stream, std::string_view status, std::string_view content_type,
                                      std::string_view body, std::size_t content_length);

// The request line split at white space: (method, path without the query).
struct RequestLine {
    std::string method;
    std::string path;
};
RequestLine parse_request_line(std::string_view head);

}  // namespace nolt::dashboard
