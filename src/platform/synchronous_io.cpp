#include "platform/synchronous_io.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace nolt::platform {

Result<CallCanceller, SystemError> canceller_for_current_thread() {
    auto thread = open_current_thread();
    if (!thread) return fail(thread.error());
    CallCanceller canceller;
    canceller.cancel = [thread = *thread] { return cancel_synchronous_io(*thread); };
    return canceller;
}

bool run_with_deadline(const std::function<void()>& call, std::chrono::steady_clock::time_point deadline,
                       const CallCanceller& canceller) {
    std::mutex mutex;
    std::condition_variable returned;
    bool done = false;
    bool reached = false;
    std::thread watcher([&] {
        std::unique_lock lock(mutex);
        if (returned.wait_until(lock, deadline, [&] { return done; })) return;
        while (!done) {
            lock.unlock();
            const bool hit = canceller.cancel() == 0;
            lock.lock();
            reached = reached || hit;
            returned.wait_for(lock, canceller.retry, [&] { return done; });
        }
    });
    // The watcher refers to this frame: it must be gone before the frame is, however the
    // call leaves.
    struct Release {
        std::mutex& mutex;
        std::condition_variable& returned;
        bool& done;
        std::thread& watcher;
        ~Release() {
            {
                std::lock_guard lock(mutex);
                done = true;
            }
            returned.notify_all();
            watcher.join();
        }
    };
    {
        Release release{mutex, returned, done, watcher};
        call();
    }
    return reached;
}

}  // namespace nolt::platform
