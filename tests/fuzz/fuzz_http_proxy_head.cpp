// Request heads reach the HTTP proxy from any local program and response heads from any
// destination: whatever the bytes, reading them must not crash, and what the proxy would
// send upstream must be a well-formed head.
#include "client/proxy/http_message.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nolt::client::http;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto next_line = [&]() {
        auto lf = text.find('\n');
        std::string_view line = text.substr(0, lf == std::string_view::npos ? text.size() : lf + 1);
        text.remove_prefix(line.size());
        return std::string(strip_line_end(line));
    };

    Limits limits;
    limits.max_header_lines = 16;
    limits.max_body = 1 << 20;
    auto request_line = parse_request_line(next_line());
    RequestHead head;
    bool refused = false;
    while (!text.empty()) {
        std::string line = next_line();
        if (line.empty()) break;
        if (apply_header_line(head, std::move(line), limits)) {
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
    (void)status_code(next_line());
    ResponseHead response;
    while (!text.empty()) {
        std::string line = next_line();
        apply_response_header(response, line);
        (void)chunk_size(line);
    }
    return 0;
}
