// The route-state file is read at every full-tunnel start to repair a crashed run; a damaged
// file must only ever give an error, and what reads must write back to the same record.
#include "client/windows/routes_state.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nolt::windows;
    auto state = route_state_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!state) return 0;
    auto again = route_state_from_json(route_state_to_json(*state));
    if (!again || !(*again == *state)) std::abort();
    return 0;
}
