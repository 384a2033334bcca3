#pragma once
// Where the full tunnel's data path runs: two event loops, one for the connection (the
// WebSocket and its TLS, the receive loop), one for the adapter (its uplink and downlink).
// Every packet crosses a chain of hand-offs (adapter read, batch, seal, WebSocket writer,
// TLS, socket, and back the same way); on one loop each hand-off is a push onto that
// thread's own queue, not a wake-up of another thread. The two loops let the adapter's
// side (reading, sealing, writing packets, which runs the system's TCP for them) overlap
// with the TLS side.
//
//   DataPathContext data;                                     // two loops of the runtime
//   auto tunnel = co_await run_on(data.executor(), connect_tunnel(...));
//   auto device = TunDevice::create(data.device_executor(), ...);
//   auto ended = co_await run_on(data.device_executor(), device->run(tunnel, stop));
#include "common/async.hpp"

#include <memory>

namespace nolt::client {

class DataPathContext {
public:
    // Made on a runtime's loop: the next two of that runtime's loops (one and the same
    // when it has only one). Made anywhere else (a test without a runtime): two loops of
    // its own, stopped when it goes.
    DataPathContext();
    ~DataPathContext();
    DataPathContext(const DataPathContext&) = delete;
    DataPathContext& operator=(const DataPathContext&) = delete;

    Executor executor() { return main_; }
    // The adapter's loop.
    Executor device_executor() { return device_; }

private:
    std::unique_ptr<Runtime> own_;
    Executor main_;
    Executor device_;
};

}  // namespace nolt::client
