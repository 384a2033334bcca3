#pragma once
// The Linux model's blocking calls that CancelSynchronousIo may end (synchronous_io.hpp):
// while one of these lives, its thread is in a blocking call, and a cancel sent to the
// thread meanwhile is seen by cancelled().
#include <memory>

namespace nolt::platform::model {

struct ThreadCallState;

class CancellableWait {
public:
    CancellableWait();
    ~CancellableWait();
    CancellableWait(const CancellableWait&) = delete;
    CancellableWait& operator=(const CancellableWait&) = delete;
    bool cancelled() const;

private:
    std::shared_ptr<ThreadCallState> state_;
};

}  // namespace nolt::platform::model
