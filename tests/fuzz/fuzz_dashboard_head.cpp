// A dashboard connection as a peer drives it: the input is all the peer sends before it
// closes its side. The server reads the head (to the blank line or the size limit),
// chooses a reply and writes it.
#include "client/dashboard/page.hpp"
#include "client/dashboard/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

// The page is not what this target reads, and rendering it took nearly all of each run:
// this stand-in, defined here, is the one the linker takes instead of the renderer's, so
// the runs go to the request head. Its size still varies with the statistics' counters
// so the announced length is checked against a body that is not fixed.
namespace nolt::dashboard {
std::string render_dashboard_page(const metrics::DashboardStats&, std::uint64_t now) {
    return std::string(1000 + now % 7, 'p');
}
}  // namespace nolt::dashboard

namespace {

using nolt::dashboard::kMaxRequestHead;
namespace asio = boost::asio;

std::string exchange(std::string_view request) {
    static asio::io_context io;
    static const auto stats = nolt::metrics::DashboardStats::make();
    static const std::vector<nolt::dashboard::IpNetwork> allow{
        *nolt::dashboard::parse_ip_network("127.0.0.0/8")};

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    // The whole request fits the socket's buffer, so it is written before the server runs.
    if (::write(fds[1], request.data(), request.size()) != static_cast<ssize_t>(request.size())) std::abort();
    ::shutdown(fds[1], SHUT_WR);

    asio::ip::tcp::socket server(io);
    server.assign(asio::ip::tcp::v4(), fds[0]);
    std::optional<bool> done;
    asio::co_spawn(io,
                   nolt::dashboard::handle_dashboard_request(server, asio::ip::make_address("127.0.0.1"), *stats, allow),
                   [&](std::exception_ptr e, const nolt::Status&) { done = !e; });
    io.restart();
    io.run();
    if (!done || !*done) std::abort();
    server.close();

    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fds[1]);
    return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr auto npos = std::string_view::npos;
    if (size > 2 * kMaxRequestHead) return 0;
    const std::string_view request(reinterpret_cast<const char*>(data), size);
    const std::string reply = exchange(request);

    // A reply comes exactly when a whole head arrived within the limit, or the limit filled.
    const std::size_t end = request.find("\r\n\r\n");
    const bool whole = end != npos && end + 4 <= kMaxRequestHead;
    if (reply.empty() != !(whole || size >= kMaxRequestHead)) std::abort();
    if (reply.empty()) return 0;

    const std::size_t head_end = reply.find("\r\n\r\n");
    if (head_end == npos) std::abort();
    const std::string_view head(reply.data(), head_end);
    const std::string_view body = std::string_view(reply).substr(head_end + 4);
    const bool ok = head.starts_with("HTTP/1.1 200 OK\r\n");
    if (!ok && !head.starts_with("HTTP/1.1 404 Not Found\r\n")) std::abort();
    if (ok && !whole) std::abort();  // an oversized head is never served

    constexpr std::string_view kLength = "\r\nContent-Length: ";
    const std::size_t at = head.find(kLength);
    if (at == npos) std::abort();
    std::size_t length = 0;
    const char* digits = head.data() + at + kLength.size();
    if (std::from_chars(digits, head.data() + head.size(), length).ec != std::errc{}) std::abort();
    // Only a HEAD request leaves out the body it announces.
    const bool head_request = request.substr(0, request.find('\n')).find("HEAD") != npos;
    if (body.size() != length && !(ok && head_request && body.empty())) std::abort();
    return 0;
}
