#pragma once
// Turns the [dashboard] section into a running dashboard: installs the process-wide
// counters, binds the listener, parses the allow list and starts the sampler and the
// server. Every failure is logged and leaves the dashboard off; the run goes on.
#include "client/config/sections.hpp"
#include "client/dashboard/allow_list.hpp"
#include "client/dashboard/sampler.hpp"
#include "client/dashboard/server.hpp"
#include "common/async.hpp"

#include <optional>
#include <string_view>

namespace nolt::dashboard {

// Test seams; the defaults are what the client runs with.
struct DashboardTuning {
    SamplerOptions sampler;
    ServerLimits limits;
};

// Runs on the caller's executor and spawns the dashboard's tasks there (the section
// is taken by value: the coroutine may start after the caller's copy is gone). With a
// shutdown receiver both tasks end at the shutdown signal; without, they run until
// the process ends. Returns the bound address when the dashboard started.
awaitable<std::optional<tcp::endpoint>> start_dashboard(client::DashboardConfig config,
                                                        std::optional<ShutdownReceiver> shutdown,
                                                        DashboardTuning tuning);
inline awaitable<std::optional<tcp::endpoint>> start_dashboard(client::DashboardConfig config,
                                                               std::optional<ShutdownReceiver> shutdown) {
    return start_dashboard(std::move(config), std::move(shutdown), DashboardTuning{});
}

// An allow-list entry as a network, or nullopt after a warning naming the reason.
std::optional<IpNetwork> parse_allow_cidr(std::string_view entry);
bool is_loopback_cidr(std::string_view entry);

}  // namespace nolt::dashboard
