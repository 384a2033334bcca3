#include "platform/synchronous_io.hpp"

#include "platform/linux/cancellable_wait.hpp"

#include <mutex>

namespace nolt::platform {

namespace model {

struct ThreadCallState {
    std::mutex mutex;
    bool in_call = false;
    bool cancel = false;
};

namespace {

// Shared, so a handle to the thread stays valid after the thread has ended.
const std::shared_ptr<ThreadCallState>& this_thread_calls() {
    thread_local const auto state = std::make_shared<ThreadCallState>();
    return state;
}

}  // namespace

CancellableWait::CancellableWait() : state_(this_thread_calls()) {
    std::lock_guard lock(state_->mutex);
    state_->in_call = true;
    state_->cancel = false;
}

CancellableWait::~CancellableWait() {
    std::lock_guard lock(state_->mutex);
    state_->in_call = false;
    state_->cancel = false;
}

bool CancellableWait::cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancel;
}

}  // namespace model

class CancellableThread {
public:
    explicit CancellableThread(std::shared_ptr<model::ThreadCallState> state) : state(std::move(state)) {}
    std::shared_ptr<model::ThreadCallState> state;
};

Result<std::shared_ptr<CancellableThread>, SystemError> open_current_thread() {
    return std::make_shared<CancellableThread>(model::this_thread_calls());
}

std::uint32_t cancel_synchronous_io(CancellableThread& thread) {
    std::lock_guard lock(thread.state->mutex);
    if (!thread.state->in_call) return kErrorNoCallToCancel;
    thread.state->cancel = true;
    return 0;
}

}  // namespace nolt::platform
