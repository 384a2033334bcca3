// The prekey bundle file is read from disk as JSON; a damaged or hostile file must only
// ever give an error.
#include "core/crypto/bundle.hpp"

#include "common/record.hpp"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nolt::core;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto bundle = read_prekey_bundle(text);
    if (!bundle) return 0;
    // What the reader accepts, written back, reads as the same bundle.
    const std::string json = nolt::record::to_json(*bundle);
    auto again = read_prekey_bundle(json);
    if (!again || !(*again == *bundle)) std::abort();
    return 0;
}
