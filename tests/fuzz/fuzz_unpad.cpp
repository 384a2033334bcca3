// Every decrypted tunnel plaintext is unpadded.
#include "core/protocol/padding.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nolt::core;
    auto plain = nolt::core::unpad({data, size});
    if (plain) {
        if (plain->size() + 2 > size || !std::equal(plain->begin(), plain->end(), data)) std::abort();
    }
    // And padding any input of a valid size round-trips.
    auto padded = pad({data, size});
    if (padded.ok() != (size <= kPaddingMaxInput)) std::abort();
    if (padded) {
        auto back = unpad(*padded);
        if (!back || back->size() != size || !std::equal(back->begin(), back->end(), data)) std::abort();
    }
    return 0;
}
