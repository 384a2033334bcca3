#include "client/main/runs.hpp"

#include "client/windows/service_pipe.hpp"

namespace nolt::client {

Result<std::uint64_t> service_disconnect() {
    return windows::service_disconnect();
}

awaitable<Status> run_socks5_mode(ClientConfig) {
    co_return fail(Error("the proxy-mode run is not built yet"));
}

awaitable<Status> run_tun_mode(ClientConfig) {
    co_return fail(Error("the full-tunnel run is not built yet"));
}

}  // namespace nolt::client
