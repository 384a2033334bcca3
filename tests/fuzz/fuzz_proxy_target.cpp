// A SOCKS5 client's destination name, repaired to UTF-8, becomes the target text that the
// routing splits and the legacy relay encodes: the repair yields valid UTF-8 and leaves
// valid text alone; the split and the encoding agree on host and port.
#include "client/proxy/connectors.hpp"
#include "common/utf8.hpp"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nolt;
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    const std::string text = utf8::to_valid_lossy(raw);
    if (!utf8::is_valid(text)) std::abort();
    if (utf8::is_valid(raw) && text != raw) std::abort();
    if (utf8::to_valid_lossy(text) != text) std::abort();

    const auto split = client::parse_target(text);
    const auto encoded = client::encode_target_address(text);
    if (split.ok() != encoded.ok() && !(split.ok() && split->host.size() > 255)) std::abort();
    if (split.ok() && encoded.ok()) {
        const auto& host = split->host;
        const auto& bytes = *encoded;
        if (bytes.size() != host.size() + 3 || bytes[0] != host.size()) std::abort();
        if (std::string_view(reinterpret_cast<const char*>(bytes.data() + 1), host.size()) != host) std::abort();
        if (((bytes[host.size() + 1] << 8) | bytes[host.size() + 2]) != split->port) std::abort();
    }
    return 0;
}
