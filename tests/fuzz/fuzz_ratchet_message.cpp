// Ratchet messages arrive from the network as whole WebSocket payloads.
#include "core/protocol/message.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nolt::core;
    auto m = RatchetMessage::from_bytes({data, size});
    if (!m) return 0;
    // What decodes must encode to the bytes it came from (minus any ignored tail).
    auto again = m->to_bytes();
    if (!again || again->size() > size || !std::equal(again->begin(), again->end(), data)) std::abort();
    (void)ratchet_aad(true, m->header);
    return 0;
}
