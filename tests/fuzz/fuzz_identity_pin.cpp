// Identity pins come from the configuration and the known-hosts file. The first 32
// bytes of the input are a server's identity key, the rest is the pin text.
#include "core/identity_pin.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nolt::core;
    if (size < 32) return 0;
    const std::span<const std::uint8_t> key(data, 32);
    const std::string_view text(reinterpret_cast<const char*>(data + 32), size - 32);

    auto pin = parse_identity_pin(text);
    auto verdict = verify_identity_pin(text, key);
    // A pin that does not parse is an error, never a mismatch.
    if (pin.ok() != verdict.ok()) std::abort();
    if (!pin) return 0;

    // The canonical form reads back as the same pin.
    if (pin->full) {
        auto again = parse_identity_pin(format_identity_pin(*pin));
        if (!again || !(*again == *pin)) std::abort();
        // A full pin matches exactly the key whose own pin it is.
        auto own = parse_identity_pin(*identity_pin_for_key(key));
        if (!own || *verdict != (own->bytes == pin->bytes)) std::abort();
    }
    return 0;
}
