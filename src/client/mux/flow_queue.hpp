#pragma once
// A bounded queue whose producer can end the stream without waiting for room: the
// consumer still drains what is queued, then sees the end. (The runtime's Queue::finish
// waits for room, which a destructor or a lock holder cannot do; Queue::close drops what
// is buffered, which would lose bytes of a stream.)
#include "common/async.hpp"

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

namespace nolt::client {

template <typename T>
class EndableQueue {
public:
    EndableQueue(Executor ex, std::size_t capacity) : q_(std::move(ex), capacity + 1) , capacity_(capacity) {}

    // Without waiting. Full: false with `full` set; ended or closed: false.
    bool try_send(T item, bool& full) {
        full = false;
        if (ended_.load(std::memory_order_acquire) || !q_.is_open()) return false;
        if (count_.load(std::memory_order_acquire) >= capacity_) {
            full = true;
            return false;
        }
        count_.fetch_add(1, std::memory_order_acq_rel);
        if (q_.try_send(std::optional<T>(std::move(item)))) return true;
        count_.fetch_sub(1, std::memory_order_acq_rel);
        full = q_.is_open();
        return false;
    }
    // Waits for room; false once ended or closed.
    awaitable<bool> send(T item) {
        if (ended_.load(std::memory_order_acquire)) co_return false;
        count_.fetch_add(1, std::memory_order_acq_rel);
        const bool ok = co_await q_.send(std::optional<T>(std::move(item)));
        if (!ok) count_.fetch_sub(1, std::memory_order_acq_rel);
        co_return ok;
    }
    // The producer is done. Never waits: the queue keeps one place beyond its capacity
    // for this marker, and a consumer that finds the queue empty checks the flag too.
    void end() {
        ended_.store(true, std::memory_order_release);
        (void)q_.try_send(std::optional<T>{});
    }
    // The consumer is gone: sends fail from now on, and what is queued is dropped.
    void close() { q_.close(); }
    bool is_open() const { return q_.is_open() && !ended_.load(std::memory_order_acquire); }
    bool is_ended() const { return ended_.load(std::memory_order_acquire); }
    std::size_t size() const { return count_.load(std::memory_order_acquire); }

    // The next item; nullopt once the stream ended (after what was queued) or was closed.
    awaitable<std::optional<T>> receive() {
        for (;;) {
            // The end is read before the queue. Read only after, it could follow a last
            // item and an end that a producer on another thread sent between the two
            // looks: the queue looked empty and the item was lost. Whatever was sent
            // before the end is in the queue once the flag says so.
            const bool ended = ended_.load(std::memory_order_acquire) || !q_.is_open();
            if (auto item = try_take()) co_return item;
            if (ended) co_return std::nullopt;
            // An end that came during the look may have had its marker taken by it, and
            // then no marker is left to wake the wait below: look again.
            if (ended_.load(std::memory_order_acquire)) continue;
            auto slot = co_await q_.receive();
            if (!slot) co_return std::nullopt;
            if (*slot) {
                count_.fetch_sub(1, std::memory_order_acq_rel);
                co_return std::move(*slot);
            }
        }
    }
    std::optional<T> try_receive() { return try_take(); }

private:
    std::optional<T> try_take() {
        while (auto slot = q_.try_receive()) {
            if (*slot) {
                count_.fetch_sub(1, std::memory_order_acq_rel);
                return std::move(*slot);
            }
        }
        return std::nullopt;
    }

    Queue<std::optional<T>> q_;
    std::size_t capacity_;
    std::atomic<std::size_t> count_{0};
    std::atomic<bool> ended_{false};
};

}  // namespace nolt::client
