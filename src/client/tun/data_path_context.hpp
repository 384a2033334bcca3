#pragma once
// Where the full tunnel's data path runs: three event loops. One for the connection (the
// WebSocket and its TLS), one for the uplink (adapter reads, batching, sealing), one for
// the downlink (opening what the server sent, adapter writes). Each of the three is a
// core's worth of work at full speed: a send on the connection runs the receiver's side
// of the system's TCP inline, an adapter write runs the sending application's TCP, and
// sealing costs as much again as reading. On two loops the two busiest threads did both
// system calls and crypto and each ran out of core; with three, the hand-offs between
// them are one per message (the WebSocket's queues), never one per packet.
//
//   DataPathContext data;                                     // three loops of the runtime
//   options.receive_executor = data.downlink_executor();
//   auto tunnel = co_await run_on(data.executor(), connect_tunnel(..., options));
//   auto device = TunDevice::create(data.device_executor(), ...);
//   device->place_downlink(data.downlink_executor());
//   auto ended = co_await run_on(data.device_executor(), device->run(tunnel, stop));
#include "common/async.hpp"

#include <memory>

namespace nolt::client {

class DataPathContext {
public:
    // Made on a runtime's loop: the next three of that runtime's loops (shared when it has
    // fewer). Made anywhere else (a test without a runtime): three loops of its own,
    // stopped when it goes.
    DataPathContext();
    ~DataPathContext();
    DataPathContext(const DataPathContext&) = delete;
    DataPathContext& operator=(const DataPathContext&) = delete;

    Executor executor() { return main_; }
    // The adapter's loop: its uplink.
    Executor device_executor() { return device_; }
    // The downlink's loop: the receive loop's opening and the adapter's writes.
    Executor downlink_executor() { return downlink_; }

private:
    std::unique_ptr<Runtime> own_;
    Executor main_;
    Executor device_;
    Executor downlink_;
};

}  // namespace nolt::client
