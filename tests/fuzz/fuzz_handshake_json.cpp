// Handshake records and the tunnel service records come from the server as JSON.
#include "core/protocol/message.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nolt::core;
    const std::span<const std::uint8_t> in(data, size);
    if (auto m = parse_handshake(in)) {
        // What the reader accepts, the writer writes in a form the reader reads back the same.
        const std::string json = to_json(*m);
        auto again = parse_handshake({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
        if (!again || !(*again == *m)) std::abort();
        (void)debug(*m);
    }
    (void)parse_virtual_ip(in);
    (void)parse_dns_response(in);
    return 0;
}
