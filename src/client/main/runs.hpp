#pragma once
// The operations the entry dispatches to that live in other parts of the client: the
// service link's Disconnect, the proxy-mode run and the full-tunnel run.
#include "client/config/client_config.hpp"
#include "client/main/proxy_run.hpp"
#include "client/main/stop_requests.hpp"
#include "client/tun/shutdown.hpp"
#include "common/async.hpp"
#include "common/result.hpp"

#include <cstdint>

namespace nolt::client {

// Asks nolt-service to delete every filter it installed; the number deleted.
Result<std::uint64_t> service_disconnect();


// The full-tunnel run: every packet of the machine through the tunnel adapter. Its
// blocking steps (pipe exchanges, route changes, adapter creation) run on `blocking`;
// `stop` is the request to stop, listened for since the program started.
awaitable<Status> run_tun_mode(ClientConfig config, asio::thread_pool& blocking, RunStop stop);

}  // namespace nolt::client
