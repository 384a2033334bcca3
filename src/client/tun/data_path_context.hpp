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

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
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

namespace detail {

template <typename T>
awaitable<std::optional<T>> into_optional(awaitable<T> task) {
    co_return co_await std::move(task);
}

// The task's cancellation signal, shared by the task's completion and whoever forwards a
// cancellation, so a cancellation that crosses with the completion finds it still there.
// `done` is touched only on the task's strand.
struct RunOnState {
    asio::cancellation_signal signal;
    bool done = false;
};

}  // namespace detail

// Runs `task` on `ex` and resumes the caller on its own executor with the task's result
// (or its exception). Cancelling the caller cancels the task. (Not co_spawn's own
// forwarding: it hands the task's executor a bare pointer to a signal that a completing
// task frees, so a cancellation crossing a completion touches freed memory.)
template <typename T>
awaitable<T> run_on(Executor target, awaitable<T> task) {
    // The completion and a forwarded cancellation meet on one strand.
    Executor ex = own_strand(std::move(target));
    using Value = std::conditional_t<std::is_void_v<T>, void, std::optional<T>>;
    using Signature = std::conditional_t<std::is_void_v<T>, void(std::exception_ptr),
                                         void(std::exception_ptr, std::optional<T>)>;
    auto state = std::make_shared<detail::RunOnState>();
    auto body = [&task]() -> awaitable<Value> {
        if constexpr (std::is_void_v<T>) {
            return std::move(task);
        } else {
            return detail::into_optional(std::move(task));
        }
    };
    auto initiation = [ex, state, &body](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([ex, state](asio::cancellation_type type) {
                asio::post(ex, [state, type] {
                    if (!state->done) state->signal.emit(type);
                });
            });
        }
        auto done = [state, h = std::move(handler)](std::exception_ptr e, auto&&... value) mutable {
            state->done = true;
            auto back = asio::get_associated_executor(h);
            asio::dispatch(back, [h = std::move(h), e, ... v = std::move(value)]() mutable {
                std::move(h)(e, std::move(v)...);
            });
        };
        asio::co_spawn(ex, body(), asio::bind_cancellation_slot(state->signal.slot(), std::move(done)));
    };
    auto token = asio::as_tuple(use_awaitable);
    auto out = co_await asio::async_initiate<decltype(token), Signature>(std::move(initiation), token);
    if (std::get<0>(out)) std::rethrow_exception(std::get<0>(out));
    if constexpr (std::is_void_v<T>) {
        co_return;
    } else {
        co_return std::move(*std::get<1>(out));
    }
}

}  // namespace nolt::client
