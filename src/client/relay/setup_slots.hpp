#pragma once
// A bound on how many relays set themselves up at once (connect, TLS, upgrade, handshake).
//
// A burst of proxied connections (a browser opening hundreds, a load test thousands) would
// otherwise start every handshake together. A server that works through handshakes one
// after another then shares itself among all of them, every handshake lasts about as long
// as the whole burst, and the set-up time limit ends the ones at the back although nothing
// was wrong but the crowd. With a bound, the admitted ones finish in a fraction of the
// time and the rest wait their turn; the time limit counts only the set-up itself.
//
//   auto slot = co_await relay_setup_slots().acquire();
//   ... connect and handshake ...
//   slot.release();   // or let it go out of scope
#include "common/async.hpp"

#include <cstddef>
#include <memory>
#include <mutex>

namespace nolt::client {

// Enough that a burst a browser makes never waits, few enough that a server working
// through them one by one finishes each well within the set-up time limit.
inline constexpr std::size_t kRelaySetupsAtOnce = 128;

class SetupSlots {
    struct State {
        explicit State(std::size_t n) : free(n) {}
        std::mutex mu;  // held only to count, never across a wait
        std::size_t free;
        Notify freed;
    };

public:
    // One admitted set-up; gives its place back when released or destroyed.
    class Slot {
    public:
        Slot(Slot&& o) noexcept : state_(std::move(o.state_)) {}
        Slot& operator=(Slot&& o) noexcept {
            if (this != &o) {
                release();
                state_ = std::move(o.state_);
            }
            return *this;
        }
        ~Slot() { release(); }
        // Gives the place back now; later calls do nothing.
        void release();

    private:
        friend class SetupSlots;
        explicit Slot(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::shared_ptr<State> state_;
    };

    explicit SetupSlots(std::size_t n) : state_(std::make_shared<State>(n)) {}

    // A place once one is free; waiters are woken in the order they began to wait. A
    // cancelled wait takes no place and loses none.
    awaitable<Slot> acquire();
    // Places free now.
    std::size_t available() const;

private:
    std::shared_ptr<State> state_;
};

// The process's bound on stream-relay set-ups, kRelaySetupsAtOnce places.
SetupSlots& relay_setup_slots();

}  // namespace nolt::client
