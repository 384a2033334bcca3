#include "client/relay/setup_slots.hpp"

namespace nolt::client {

void SetupSlots::Slot::release() {
    if (!state_) return;
    {
        std::lock_guard g(state_->mu);
        ++state_->free;
    }
    state_->freed.notify_one();
    state_.reset();
}

awaitable<SetupSlots::Slot> SetupSlots::acquire() {
    auto st = state_;
    for (;;) {
        bool taken = false;
        bool more = false;
        {
            std::lock_guard g(st->mu);
            if (st->free > 0) {
                --st->free;
                taken = true;
                more = st->free > 0;
            }
        }
        if (taken) {
            // Several places freed while nobody waited leave one stored wake-up; whoever
            // takes a place hands the next one on, so no waiter sleeps beside a free place.
            if (more) st->freed.notify_one();
            co_return Slot(st);
        }
        co_await st->freed.notified();
    }
}

std::size_t SetupSlots::available() const {
    std::lock_guard g(state_->mu);
    return state_->free;
}

SetupSlots& relay_setup_slots() {
    static SetupSlots slots(kRelaySetupsAtOnce);
    return slots;
}

}  // namespace nolt::client
