// The known-hosts file is read from disk at every handshake that checks a server; a
// damaged or hostile file must only ever give an error.
#include "client/transport/known_hosts.hpp"

#include "fuzz/input_file.hpp"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nolt::client;
    const auto path = nolt::fuzz::write_input(data, size, "known_hosts.json");
    auto hosts = KnownHosts::load(path);
    if (!hosts) return 0;
    // What loads, written back, loads as the same record.
    const std::string text = render_known_hosts(*hosts);
    const auto data2 = reinterpret_cast<const std::uint8_t*>(text.data());
    auto again = KnownHosts::load(nolt::fuzz::write_input(data2, text.size(), "known_hosts.json"));
    if (!again || !(*again == *hosts)) std::abort();
    return 0;
}
