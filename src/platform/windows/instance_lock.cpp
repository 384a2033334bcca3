#include "platform/instance_lock.hpp"

#include "platform/windows/win32.hpp"

#include <string>
#include <utility>

namespace nolt::platform {

namespace {

// The byte the lock covers: 4 GiB in, never part of the text. Reading a byte another
// handle holds locked fails, so the process id before it stays readable to a refused taker.
constexpr DWORD kLockedOffsetHigh = 1;

OVERLAPPED at_offset(DWORD high) {
    OVERLAPPED at{};
    at.Offset = 0;
    at.OffsetHigh = high;
    return at;
}

InstanceLockRefusal refusal(DWORD code) {
    return InstanceLockRefusal{.error = SystemError{static_cast<std::uint32_t>(code)}};
}
InstanceLockRefusal last_refusal() { return refusal(::GetLastError()); }

// As the open of a folder answers.
InstanceLockRefusal not_a_file(LockPathKind kind) {
    return InstanceLockRefusal{.error = SystemError{ERROR_ACCESS_DENIED}, .not_a_file = kind};
}

// A holder still writing its process id holds the text's bytes locked: the read then names
// nobody, instead of mixing the old id's digits with the new one's. The reader asks for the
// text's bytes shared rather than trusting the read to fail on them, which the mandatory lock
// promises but not every implementation of it keeps.
std::optional<std::uint32_t> read_holder(HANDLE file) {
    OVERLAPPED range = at_offset(0);
    if (!::LockFileEx(file, LOCKFILE_FAIL_IMMEDIATELY, 0, static_cast<DWORD>(detail::kHolderTextMax), 0, &range))
        return std::nullopt;
    char text[detail::kHolderTextMax] = {};
    OVERLAPPED start = at_offset(0);
    DWORD n = 0;
    const bool read = ::ReadFile(file, text, sizeof text, &n, &start);
    ::UnlockFileEx(file, 0, static_cast<DWORD>(detail::kHolderTextMax), 0, &range);
    if (!read) return std::nullopt;
    return detail::holder_from_text(std::string_view(text, n));
}

// The text: truncated and written whole while its bytes are locked against readers.
bool write_holder(HANDLE file) {
    const std::string pid = std::to_string(::GetCurrentProcessId());
    OVERLAPPED text = at_offset(0);
    if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, static_cast<DWORD>(detail::kHolderTextMax), 0, &text))
        return false;
    LARGE_INTEGER zero{};
    OVERLAPPED start = at_offset(0);
    DWORD written = 0;
    bool ok = ::SetFilePointerEx(file, zero, nullptr, FILE_BEGIN) && ::SetEndOfFile(file) &&
              ::WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, &start);
    DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
    if (ok && written != pid.size()) {
        ok = false;
        error = ERROR_HANDLE_DISK_FULL;
    }
    ::UnlockFileEx(file, 0, static_cast<DWORD>(detail::kHolderTextMax), 0, &text);
    ::SetLastError(error);
    return ok;
}

// What stands at a path that would not open as a file: a folder answers ERROR_ACCESS_DENIED
// to an open without backup semantics.
std::optional<LockPathKind> kind_at(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return LockPathKind::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return LockPathKind::Folder;
    return std::nullopt;
}

std::optional<LockPathKind> kind_of(HANDLE file, DWORD& error) {
    error = ERROR_SUCCESS;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info)) {
        error = ::GetLastError();
        return std::nullopt;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return LockPathKind::Link;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return LockPathKind::Folder;
    if (::GetFileType(file) != FILE_TYPE_DISK) return LockPathKind::OtherSpecial;
    if (info.nNumberOfLinks > 1) return LockPathKind::SeveralNames;
    return std::nullopt;
}

}  // namespace

void InstanceLock::release() {
    if (native_ == -1) return;
    const HANDLE file = reinterpret_cast<HANDLE>(std::exchange(native_, -1));
    // Closing the handle drops the lock as well, but only when the system gets to it:
    // unlocking first frees it for the next run at once.
    OVERLAPPED at = at_offset(kLockedOffsetHigh);
    ::UnlockFileEx(file, 0, 1, 0, &at);
    ::CloseHandle(file);
}

Result<InstanceLock, InstanceLockRefusal> take_instance_lock(const std::filesystem::path& path) {
    // Not inheritable (no security attributes): a program the holder starts never keeps the
    // lock alive after it. The file takes the protection of its folder. A link is opened as
    // itself, never followed, so nothing is written through one.
    const HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_ACCESS_DENIED) {
            if (const auto kind = kind_at(path)) return fail(not_a_file(*kind));
        }
        return fail(refusal(error));
    }
    InstanceLock lock(reinterpret_cast<std::intptr_t>(file));
    DWORD error = ERROR_SUCCESS;
    if (const auto kind = kind_of(file, error)) return fail(not_a_file(*kind));
    if (error != ERROR_SUCCESS) return fail(refusal(error));
    OVERLAPPED at = at_offset(kLockedOffsetHigh);
    if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD locked = ::GetLastError();
        if (locked == ERROR_LOCK_VIOLATION) {
            return fail(InstanceLockRefusal{.error = SystemError{kErrorLockViolation}, .holder = read_holder(file)});
        }
        return fail(refusal(locked));
    }
    if (!write_holder(file)) return fail(last_refusal());
    return lock;
}

}  // namespace nolt::platform
