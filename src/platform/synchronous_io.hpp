#pragma once
// Ending a blocking call of another thread (CancelSynchronousIo), and a deadline for a
// blocking call of the calling thread that a watcher thread enforces with it.
//
// On Windows a call on a synchronous handle that waits for the other end (a pipe's
// WriteFile or FlushFileBuffers, which wait until the client has read) can be ended only
// from another thread: CancelSynchronousIo makes the blocked call return
// ERROR_OPERATION_ABORTED. While the thread is not yet, or no longer, in such a call the
// cancel finds nothing (ERROR_NOT_FOUND) and is lost.
//
// Linux model: the calls of this layer's models that block where Windows blocks (the pipe
// model's write and flush, named_pipe.hpp) wait in a way a cancel ends with
// ERROR_OPERATION_ABORTED; a thread in none of them has nothing to cancel.
#include "common/result.hpp"
#include "platform/platform.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace nolt::platform {

inline constexpr std::uint32_t kErrorOperationAborted = 995;  // ERROR_OPERATION_ABORTED
inline constexpr std::uint32_t kErrorNoCallToCancel = 1168;   // ERROR_NOT_FOUND

// A thread whose blocking calls another thread may cancel.
class CancellableThread;

// The calling thread, with the right CancelSynchronousIo needs (THREAD_TERMINATE).
Result<std::shared_ptr<CancellableThread>, SystemError> open_current_thread();
// CancelSynchronousIo: 0 when a blocking call of the thread was marked cancelled,
// ERROR_NOT_FOUND when the thread is in none.
std::uint32_t cancel_synchronous_io(CancellableThread& thread);

// How a watcher ends the call it watches: a table of one operation, so the deadline can be
// tried with blocking calls and cancels of a test's own.
struct CallCanceller {
    // Cancels the watched thread's blocking call: 0, or the error (ERROR_NOT_FOUND when
    // the thread is in none).
    std::function<std::uint32_t()> cancel;
    // How long the watcher waits before it cancels again.
    std::chrono::milliseconds retry{25};
};
// CancelSynchronousIo on the calling thread.
Result<CallCanceller, SystemError> canceller_for_current_thread();

// Runs `call` on the calling thread. Once `deadline` has passed and for as long as `call`
// has not returned, a watcher thread cancels it every `retry`: a cancel that comes before
// the call blocks finds nothing, and a call made of several blocking steps may block
// again after one was cancelled. True when a cancel reached the call, which may still
// have finished normally.
bool run_with_deadline(const std::function<void()>& call, std::chrono::steady_clock::time_point deadline,
                       const CallCanceller& canceller);

}  // namespace nolt::platform
