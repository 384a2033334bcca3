#include "platform/instance_lock.hpp"

#include "platform/windows/win32.hpp"

#include <string>
#include <utility>

namespace nolt::platform {

namespace {

// The byte the lock covers: 4 GiB in, never part of the text. Reading a byte another
// handle holds locked fails, so the process id before it stays readable to a refused taker.
constexpr DWORD kLockedOffsetHigh = 1;

OVERLAPPED locked_byte() {
    OVERLAPPED at{};
    at.Offset = 0;
    at.OffsetHigh = kLockedOffsetHigh;
    return at;
}

InstanceLockRefusal last_refusal() {
    return InstanceLockRefusal{SystemError{static_cast<std::uint32_t>(::GetLastError())}, std::nullopt};
}

std::optional<std::uint32_t> read_holder(HANDLE file) {
    char text[detail::kHolderTextMax] = {};
    OVERLAPPED start{};
    DWORD n = 0;
    if (!::ReadFile(file, text, sizeof text, &n, &start)) return std::nullopt;
    return detail::holder_from_text(std::string_view(text, n));
}

}  // namespace

void InstanceLock::release() {
    if (native_ == -1) return;
    const HANDLE file = reinterpret_cast<HANDLE>(std::exchange(native_, -1));
    // Closing the handle drops the lock as well, but only when the system gets to it:
    // unlocking first frees it for the next run at once.
    OVERLAPPED at = locked_byte();
    ::UnlockFileEx(file, 0, 1, 0, &at);
    ::CloseHandle(file);
}

Result<InstanceLock, InstanceLockRefusal> take_instance_lock(const std::filesystem::path& path) {
    // Not inheritable (no security attributes): a program the holder starts never keeps the
    // lock alive after it. The file takes the protection of its folder.
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return fail(last_refusal());
    InstanceLock lock(reinterpret_cast<std::intptr_t>(file));
    OVERLAPPED at = locked_byte();
    if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_LOCK_VIOLATION) {
            return fail(InstanceLockRefusal{SystemError{kErrorLockViolation}, read_holder(file)});
        }
        return fail(InstanceLockRefusal{SystemError{static_cast<std::uint32_t>(error)}, std::nullopt});
    }
    const std::string pid = std::to_string(::GetCurrentProcessId());
    OVERLAPPED start{};
    DWORD written = 0;
    if (!::WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, &start)) return fail(last_refusal());
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(pid.size());
    if (!::SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !::SetEndOfFile(file)) return fail(last_refusal());
    return lock;
}

}  // namespace nolt::platform
