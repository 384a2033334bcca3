#pragma once
// Time that moves only when the test says so, as the pools and the multiplexed-tunnel slot
// take it (PoolClock): sleeps end once the test has moved the clock past them.
#include "client/pool/tunnel_pool.hpp"
#include "common/async.hpp"

#include <chrono>
#include <memory>

namespace nolt::testing {

class ManualClock {
public:
    using Clock = std::chrono::steady_clock;

    client::PoolClock pool() const {
        client::PoolClock c;
        c.now = [t = t_] { return t->current(); };
        c.sleep = [t = t_](Clock::duration d) { return sleep(t, d); };
        return c;
    }
    Clock::time_point now() const { return t_->current(); }
    void advance(Clock::duration d) { t_->set(t_->current() + d); }

private:
    static asio::awaitable<void> sleep(std::shared_ptr<Watch<Clock::time_point>> t, Clock::duration d) {
        const auto target = t->current() + d;
        const auto reached = [target](Clock::time_point v) { return v >= target; };
        (void)co_await t->wait_until(reached);
    }

    std::shared_ptr<Watch<Clock::time_point>> t_ = std::make_shared<Watch<Clock::time_point>>(Clock::now());
};

}  // namespace nolt::testing
