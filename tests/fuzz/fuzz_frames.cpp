// Decrypted plaintexts are split into frames.
#include "core/protocol/multiplex.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nolt::core;
    const std::span<const std::uint8_t> in(data, size);
    auto split = decode_frames(in);
    if (split.consumed > size) std::abort();
    // Re-encoding the frames gives back exactly the consumed bytes.
    std::vector<std::uint8_t> out;
    for (const auto& f : split.frames)
        if (!f.encode_into(out)) std::abort();
    if (out.size() != split.consumed || !std::equal(out.begin(), out.end(), data)) std::abort();

    auto first = MuxFrame::decode(in);
    if (first.ok() != !split.frames.empty()) std::abort();
    if (first && !(*first == split.frames.front())) std::abort();
    return 0;
}
