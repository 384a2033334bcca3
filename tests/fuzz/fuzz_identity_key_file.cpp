// The identity key file is read from disk; a damaged or hostile file must only ever
// give an error, never a read out of bounds or a leak.
#include "core/crypto/identity.hpp"

#include "fuzz/input_file.hpp"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nolt::core;
    (void)load_identity_key_file(nolt::fuzz::write_input(data, size, "identity.key"));
    return 0;
}
