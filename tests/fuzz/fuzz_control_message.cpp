// Control messages arrive as the payload of flow-0 frames.
#include "core/protocol/multiplex.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nolt::core;
    auto m = ControlMessage::decode({data, size});
    if (!m) return 0;
    auto again = m->encode();
    if (!again || again->size() > size || !std::equal(again->begin(), again->end(), data)) std::abort();
    return 0;
}
