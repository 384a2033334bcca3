#pragma once
// A burst's memory goes back to the system once the burst is over. Every few seconds each
// loop is asked whether it has moved data since the last look (its buffer pool's use); a
// quiet loop trims its pool to the floor and lets the allocator hand back what its thread
// freed, which a thread that allocates nothing more would otherwise keep for good. A loop
// in the middle of a burst keeps everything, so the steady state allocates no more than
// before.
//
//   start_idle_trim(runtime, {.release = [](bool burst_over) { mi_collect(true); }});
#include "common/async.hpp"

#include <chrono>
#include <functional>

namespace nolt {

struct IdleTrim {
    // How often the loops are asked: a burst's memory is back within two of these after its
    // last chunks.
    std::chrono::steady_clock::duration interval = std::chrono::seconds(5);
    // Run on a quiet loop's own thread after its pool was trimmed: the allocator's hand-back
    // of what that thread holds free. burst_over: the loop was busy at the previous look, so
    // this is the first quiet look after a burst (once per burst: the place for a thorough
    // hand-back). Never on two loops at once, so it may change process-wide allocator
    // settings while it runs. A loop that moves no data (the control loop) is quiet at every
    // look, so the plain hand-back must cost little when there is nothing to give. Empty:
    // the pool's trim alone.
    std::function<void(bool burst_over)> release;
};

// Asks every loop of `rt` in turn, every interval, from a task on the control loop, for as
// long as the loops run.
void start_idle_trim(Runtime& rt, IdleTrim trim);

}  // namespace nolt
