// The dashboard splits the request line of whatever a peer sends, before anything
// else is known about the request.
#include "client/dashboard/server.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using nolt::dashboard::kMaxRequestHead;
    constexpr auto npos = std::string_view::npos;
    if (size > kMaxRequestHead) return 0;  // the server never hands over more
    const std::string_view head(reinterpret_cast<const char*>(data), size);
    const auto rl = nolt::dashboard::parse_request_line(head);

    // Both pieces come from the first line, in order, whole, and hold no white space.
    const std::string_view line = head.substr(0, head.find('\n'));
    if (rl.method.empty() && !rl.path.empty()) std::abort();
    const std::size_t m = line.find(rl.method);
    if (m == npos) std::abort();
    if (!rl.path.empty() && line.find(rl.path, m + rl.method.size()) == npos) std::abort();
    if (rl.path.find('?') != npos) std::abort();
    for (char c : rl.method)
        if (ascii_space(c)) std::abort();
    for (char c : rl.path)
        if (ascii_space(c)) std::abort();
    // Splitting is a function of the first line alone.
    const auto again = nolt::dashboard::parse_request_line(line);
    if (again.method != rl.method || again.path != rl.path) std::abort();
    return 0;
}
