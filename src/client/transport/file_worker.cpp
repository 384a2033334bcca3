/*
 * Chooses the lane for file work: the installed runtime's, or one on a private single-thread pool
 * when there is none.
 */
#include "client/transport/file_worker.hpp"

#include <boost/asio/post.hpp>

#include <future>

namespace nolt::client {

namespace {

// Only for code run outside any runtime.
struct Fallback {
    asio::thread_pool pool{1};
    BlockingLane worker = asio::make_strand(pool.get_executor());
    BlockingLane writer = asio::make_strand(pool.get_executor());
};

// Built on the first call that finds no runtime, so a process that always has one never starts
// this thread.
Fallback& fallback() {
    static Fallback f;
    return f;
}

}  // namespace

BlockingLane file_worker() {
    if (auto* rt = Runtime::installed()) return rt->file_lane();
    return fallback().worker;
}

BlockingLane file_writer() {
    if (auto* rt = Runtime::installed()) return rt->background_lane();
    return fallback().writer;
}

void settle_file_worker() {
    for (const BlockingLane& lane : {file_worker(), file_writer()}) {
        // A lane runs its work in order, so this marker runs after what was queued before it.
        // Calling this from one of the lanes would wait on itself forever.
        std::promise<void> done;
        boost::asio::post(lane, [&done] { done.set_value(); });
        done.get_future().wait();
    }
}

}  // namespace nolt::client
