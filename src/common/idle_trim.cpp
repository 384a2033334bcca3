#include "common/idle_trim.hpp"

#include "common/buffer_pool.hpp"

#include <vector>

namespace nolt {

namespace {

// On the loop asked; true when it was quiet.
awaitable<bool> trim_if_quiet(const IdleTrim& trim, bool was_busy) {
    const bool quiet = BufferPool::trim_if_idle();
    if (quiet && trim.release) trim.release(was_busy);
    co_return quiet;
}

awaitable<void> trim_when_idle(Runtime& rt, IdleTrim trim) {
    std::vector<bool> busy(rt.loop_count());  // at the previous look
    for (;;) {
        co_await sleep_for(trim.interval);
        // One loop after the other, never two releases at once.
        for (std::size_t i = 0; i < rt.loop_count(); ++i) {
            busy[i] = !co_await run_on(rt.loop(i), trim_if_quiet(trim, busy[i]));
        }
    }
}

}  // namespace

void start_idle_trim(Runtime& rt, IdleTrim trim) {
    spawn(rt.executor(), trim_when_idle(rt, std::move(trim)), "idle trim");
}

}  // namespace nolt
