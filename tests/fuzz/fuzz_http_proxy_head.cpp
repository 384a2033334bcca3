// Request heads reach the HTTP proxy from any local program and response heads from any
// destination: whatever the bytes, reading them must not crash, and what the proxy would
// send upstream must be a well-formed head. Lines come from the proxy's own reader with
// its line limit, fed in pieces of a size the first input byte picks.
#include "client/proxy/http_message.hpp"
#include "client/proxy/http_proxy.hpp"
#include "fuzz/http_input_reader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace nolt::client::http;
namespace asio = boost::asio;

constexpr std::size_t kMaxLine = 256;

// The next stripped line; nullopt once the reader refuses a line as too long, fails, or
// has nothing left.
asio::awaitable<std::optional<std::string>> next_line(nolt::client::ByteReader& reader) {
    auto line = co_await reader.read_line(kMaxLine);
    if (!line) std::abort();  // reading memory never fails
    if (!*line || (*line)->empty()) co_return std::nullopt;
    if ((*line)->size() > kMaxLine) std::abort();
    co_return std::string(strip_line_end(**line));
}

asio::awaitable<void> read_heads(std::string_view text, std::size_t piece) {
    nolt::fuzz::InputReader reader(text, piece);
    Limits limits;
    limits.max_line = kMaxLine;
    limits.max_header_lines = 16;
    limits.max_body = 1 << 20;
    auto first = co_await next_line(reader);
    if (!first) co_return;
    auto request_line = parse_request_line(*first);
    RequestHead head;
    bool refused = false;
    for (;;) {
        auto line = co_await next_line(reader);
        if (!line || line->empty()) break;
        if (apply_header_line(head, std::move(*line), limits)) {
            refused = true;
            break;
        }
    }
    if (head.header_lines.size() > limits.max_header_lines || head.content_length > limits.max_body) std::abort();
    if (!refused && !check_framing(head) && head.transfer_encoding_seen) std::abort();
    (void)check_proxy_auth(head.proxy_authorization, "user", "pass");
    (void)connect_target(request_line ? request_line->target : std::string());
    (void)redact_userinfo(text);
    if (request_line) {
        auto dest = request_destination(request_line->target, head.host_header);
        if (dest) {
            (void)dest->target();
            const std::string upstream = build_upstream_request_head(request_line->method, dest->path, head.header_lines);
            if (upstream.size() < 4 || upstream.compare(upstream.size() - 4, 4, "\r\n\r\n") != 0) std::abort();
        }
    }

    // The rest as a response head and chunk-size lines.
    auto status = co_await next_line(reader);
    if (!status) co_return;
    (void)status_code(*status);
    ResponseHead response;
    for (;;) {
        auto line = co_await next_line(reader);
        if (!line) break;
        apply_response_header(response, *line);
        (void)chunk_size(*line);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static asio::io_context io;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    bool done = false;
    asio::co_spawn(io, read_heads(text, data[0]), [&](std::exception_ptr e) {
        if (e) std::abort();
        done = true;
    });
    io.restart();
    io.run();
    if (!done) std::abort();
    return 0;
}
