#pragma once
// The full tunnel's data path (the connection's WebSocket and TLS, its receive loop, the
// adapter's uplink and downlink) runs on an execution context of its own, driven by one
// thread. Every packet crosses a chain of hand-offs (adapter read, batch, seal, WebSocket
// writer, TLS, socket, and back the same way); on the shared pool each hand-off is a post
// that wakes another I/O thread, and those wake-ups, not the work, bound the throughput.
// On one thread a hand-off is a push onto that thread's own queue.
//
//   DataPathContext data;                                     // starts the thread
//   auto tunnel = co_await run_on(data.executor(), connect_tunnel(...));
//   auto ended = co_await run_on(data.executor(), device.run(tunnel, stop));
#include "common/async.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <optional>
#include <thread>

namespace nolt::client {

class DataPathContext {
public:
    DataPathContext();
    // Stops the context and joins its thread; whatever is still pending there is
    // abandoned, as the runtime abandons its own tasks when it stops.
    ~DataPathContext();
    DataPathContext(const DataPathContext&) = delete;
    DataPathContext& operator=(const DataPathContext&) = delete;

    Executor executor() { return io_.get_executor(); }

private:
    // Driven by exactly one thread: posts from that thread stay on its own queue.
    asio::io_context io_{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    std::thread thread_;
};

namespace detail {
template <typename T>
awaitable<std::optional<T>> into_optional(awaitable<T> task) {
    co_return co_await std::move(task);
}
}  // namespace detail

// Runs `task` on `ex` and resumes the caller on its own executor with the task's result
// (or its exception). Cancelling the caller cancels the task.
template <typename T>
awaitable<T> run_on(Executor ex, awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
        co_await asio::co_spawn(std::move(ex), std::move(task), use_awaitable);
    } else {
        // Through an optional, so results without a default constructor work too.
        auto out = co_await asio::co_spawn(std::move(ex), detail::into_optional(std::move(task)), use_awaitable);
        co_return std::move(*out);
    }
}

}  // namespace nolt::client
