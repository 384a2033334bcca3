// Packets from the virtual adapter and from the server are described by their headers.
#include "core/protocol/packet.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nolt::core;
    auto info = PacketInfo::parse({data, size});
    if (info && info->src_port.has_value() != info->dst_port.has_value()) std::abort();
    return 0;
}
