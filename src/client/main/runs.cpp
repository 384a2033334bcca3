#include "client/main/runs.hpp"

namespace nolt::client {

Result<std::uint64_t> service_disconnect() {
    return fail(Error("--disconnect is not built yet: the nolt-service link is missing from this build"));
}

awaitable<Status> run_tun_mode(ClientConfig) {
    co_return fail(Error("the full-tunnel run is not built yet"));
}

}  // namespace nolt::client
