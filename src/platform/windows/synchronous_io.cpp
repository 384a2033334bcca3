#include "platform/synchronous_io.hpp"

#include "platform/windows/win32.hpp"

namespace nolt::platform {

class CancellableThread {
public:
    explicit CancellableThread(HANDLE h) : handle(h) {}
    win32::Handle handle;
};

Result<std::shared_ptr<CancellableThread>, SystemError> open_current_thread() {
    // GetCurrentThread is a pseudo handle that means the caller wherever it is used: the
    // watcher needs a real one.
    HANDLE thread = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &thread, THREAD_TERMINATE,
                           FALSE, 0))
        return fail(SystemError{static_cast<std::uint32_t>(::GetLastError())});
    return std::make_shared<CancellableThread>(thread);
}

std::uint32_t cancel_synchronous_io(CancellableThread& thread) {
    return ::CancelSynchronousIo(thread.handle.get()) ? 0 : static_cast<std::uint32_t>(::GetLastError());
}

}  // namespace nolt::platform
