// A destination's response reaches the HTTP proxy's relay: interim 1xx heads, then the
// final head and its body (Content-Length, chunked, or up to the close). The first input
// byte says whether the request was HEAD and how the bytes arrive (in one piece or in
// pieces of a chosen size); the rest is everything the destination sends before it closes.
//
// What reaches the client is always exactly the bytes taken from the destination, in
// order. A response whose end only the close marks was relayed to the very end; one whose
// end is known ends at the end its head announces, the rest left for the next response
// (a chunked body that the close cuts where a size line is due counts as ended).
#include "client/proxy/http_message.hpp"
#include "client/proxy/http_proxy.hpp"
#include "common/codec.hpp"
#include "fuzz/http_input_reader.hpp"
#include "fuzz/proxy_fakes.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace nolt;
using namespace nolt::client;

struct Outcome {
    std::optional<Result<bool>> close;
    std::size_t handed_out = 0;
    std::size_t held = 0;
};

asio::awaitable<Status> relay(fuzz::tcp::socket client, std::string_view response, std::size_t piece, bool head,
                              Outcome& out) {
    fuzz::InputReader reader(response, piece);
    out.close = co_await relay_http_response(reader, client, head, "far.test:80");
    out.handed_out = reader.handed_out();
    out.held = reader.held();
    co_return Status{};
}

// One line of `s` from `at`, LF included; the rest when there is no LF.
std::string_view line_at(std::string_view s, std::size_t& at) {
    if (at >= s.size()) return {};
    const std::size_t lf = s.find('\n', at);
    const std::size_t end = lf == std::string_view::npos ? s.size() : lf + 1;
    const auto line = s.substr(at, end - at);
    at = end;
    return line;
}

// Whether `relayed`, a response the relay said ends without a close, ends exactly where
// its final head says.
bool ends_where_announced(std::string_view relayed, bool head_request) {
    std::size_t at = 0;
    for (;;) {
        const auto status = line_at(relayed, at);
        http::ResponseHead rh;
        for (;;) {
            if (at >= relayed.size()) return false;
            const auto stripped = http::strip_line_end(line_at(relayed, at));
            if (stripped.empty()) break;
            http::apply_response_header(rh, stripped);
        }
        const int code = http::status_code(status).value_or(200);
        if (code >= 100 && code < 200 && code != 101) continue;
        const std::string_view body = relayed.substr(at);
        if (code == 101) return false;  // a switch of protocols ends only with the close
        if (head_request || code == 204 || code == 304) return body.empty();
        if (rh.chunked) {
            // The end of the stream reads as an empty line: where a size line is due it is
            // a last chunk, in the trailer its end.
            std::size_t b = 0;
            for (;;) {
                const std::uint64_t n = http::chunk_size(line_at(body, b));
                if (n == 0) break;
                if (body.size() - b < n) return false;
                b += n;
                line_at(body, b);
            }
            for (;;) {
                if (b == body.size()) return true;
                if (trim_unicode_whitespace(line_at(body, b)).empty()) return b == body.size();
            }
        }
        if (rh.content_length) return body.size() == *rh.content_length;
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool head = (data[0] & 1) != 0;
    const std::size_t piece = data[0] >> 1;
    const std::string_view response(reinterpret_cast<const char*>(data + 1), size - 1);

    Outcome out;
    std::optional<Status> status;
    auto serve = [&](fuzz::tcp::socket s) { return relay(std::move(s), response, piece, head, out); };
    const std::string relayed = fuzz::exchange({}, serve, status);
    if (!out.close) std::abort();

    // A destination that closes without a word gets the client a 502 of the proxy's own.
    if (response.empty()) {
        if (!*out.close || !**out.close || relayed != http::reply_bytes(http::Reply::BadGateway)) std::abort();
        return 0;
    }
    const std::size_t taken = out.handed_out - out.held;
    if (relayed != response.substr(0, taken)) std::abort();
    if (!*out.close) return 0;
    if (**out.close) {
        if (taken != response.size()) std::abort();
    } else if (!ends_where_announced(relayed, head)) {
        std::abort();
    }
    return 0;
}
