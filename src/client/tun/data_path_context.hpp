#pragma once
// The full tunnel's data path runs on execution contexts of its own, each driven by one
// thread: one for the connection (the WebSocket and its TLS, the receive loop), one for
// the adapter (its uplink and downlink). Every packet crosses a chain of hand-offs
// (adapter read, batch, seal, WebSocket writer, TLS, socket, and back the same way); on
// the shared pool each hand-off is a post that wakes another I/O thread, and those
// wake-ups, not the work, bound the throughput. On one thread a hand-off is a push onto
// that thread's own queue. The two threads let the adapter's side (reading, sealing,
// writing packets, which runs the system's TCP for them) overlap with the TLS side.
//
//   DataPathContext data;                                     // starts the threads
//   auto tunnel = co_await run_on(data.executor(), connect_tunnel(...));
//   auto device = TunDevice::create(data.device_executor(), ...);
//   auto ended = co_await run_on(data.device_executor(), device->run(tunnel, stop));
#include "common/async.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <memory>
#include <optional>
#include <thread>

namespace nolt::client {

class DataPathContext {
public:
    DataPathContext() = default;
    // Stops both contexts and joins their threads; whatever is still pending there is
    // abandoned, as the runtime abandons its own tasks when it stops.
    ~DataPathContext();
    DataPathContext(const DataPathContext&) = delete;
    DataPathContext& operator=(const DataPathContext&) = delete;

    Executor executor() { return main_.io.get_executor(); }
    // The adapter's thread.
    Executor device_executor() { return device_.io.get_executor(); }

private:
    struct Thread {
        Thread();
        ~Thread() { stop(); }
        void stop();
        // Driven by exactly one thread: posts from that thread stay on its own queue.
        asio::io_context io{1};
        std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
        std::thread thread;
    };
    Thread main_;
    Thread device_;
};

}  // namespace nolt::client
