// The configuration file is TOML or JSON from the user's disk; every input goes through
// both readers, and must only ever give an error or a configuration.
#include "client/config/client_config.hpp"

#include "common/record.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(const nolt::Result<nolt::client::ClientConfig>& config) {
    if (!config) return;
    // What a reader accepts, written back, reads as the same configuration.
    auto again = nolt::record::from_json<nolt::client::ClientConfig>(nolt::record::to_json(*config));
    if (!again || !(*again == *config)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using nolt::client::ClientConfig;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check(nolt::record::from_toml<ClientConfig>(text));
    check(nolt::record::from_json<ClientConfig>(text));
    return 0;
}
