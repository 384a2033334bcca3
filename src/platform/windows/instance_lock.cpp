#include "platform/instance_lock.hpp"

#include "platform/windows/nt_file.hpp"
#include "platform/windows/object_security.hpp"

#include <string>
#include <utility>
#include <vector>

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

// A refusal of a held lock, with what the file says of its holder and who owns it.
InstanceLockRefusal held_by_another(HANDLE file) {
    InstanceLockRefusal refused{.error = SystemError{kErrorLockViolation}, .holder = read_holder(file)};
    ObjectSecurity sec;
    refused.owner_error = win32::object_security(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, sec);
    if (refused.owner_error == 0 && sec.owner) refused.owner = std::move(*sec.owner);
    else if (refused.owner_error == 0) refused.owner_error = ERROR_INVALID_OWNER;
    return refused;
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

// What stands at a name that would not open as a file: a folder or a junction answers
// STATUS_FILE_IS_A_DIRECTORY to an open that asks for a file.
std::optional<LockPathKind> kind_at(const Folder& folder, const std::filesystem::path& name) {
    const auto kind = folder.kind_of(name);
    if (!kind) return std::nullopt;
    switch (*kind) {
        case EntryKind::Link: return LockPathKind::Link;
        case EntryKind::Folder: return LockPathKind::Folder;
        case EntryKind::Other: return LockPathKind::OtherSpecial;
        case EntryKind::File: break;
    }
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

Result<InstanceLock, InstanceLockRefusal> detail::lock_file(const Folder& folder, const std::filesystem::path& name,
                                                           bool take, std::span<const std::uint8_t> owner) {
    // Not inheritable: a program the holder starts never keeps the lock alive after it. The
    // file takes the protection of its folder. A link is opened as itself, never followed, so
    // nothing is written through one.
    win32::EntryOpen how;
    how.access = take ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    how.share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    how.disposition = take ? win32::kFileOpenIf : FILE_OPEN;
    how.options = FILE_NON_DIRECTORY_FILE | win32::kFileOpenReparsePoint;
    // A descriptor that names the owner alone: with no access list of its own, a file made
    // takes its folder's.
    SECURITY_DESCRIPTOR owned{};
    std::vector<std::uint8_t> owner_sid(owner.begin(), owner.end());
    if (take && !owner_sid.empty()) {
        if (!::InitializeSecurityDescriptor(&owned, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorOwner(&owned, owner_sid.data(), FALSE))
            return fail(last_refusal());
        how.security = &owned;
    }
    win32::Handle opened;
    if (const DWORD error = win32::open_entry(reinterpret_cast<HANDLE>(folder.native()), name, how, opened)) {
        if (!take && error == ERROR_FILE_NOT_FOUND) return InstanceLock(-1);
        // A folder's STATUS_FILE_IS_A_DIRECTORY reads as ERROR_ACCESS_DENIED.
        if (error == ERROR_ACCESS_DENIED) {
            if (const auto kind = kind_at(folder, name)) return fail(not_a_file(*kind));
        }
        return fail(refusal(error));
    }
    const HANDLE file = opened.release();
    InstanceLock lock(reinterpret_cast<std::intptr_t>(file));
    DWORD error = ERROR_SUCCESS;
    if (const auto kind = kind_of(file, error)) return fail(not_a_file(*kind));
    if (error != ERROR_SUCCESS) return fail(refusal(error));
    // Wine opens a Unix symbolic link's target even so; a look at the name tells it there.
    if (kind_at(folder, name) == LockPathKind::Link) return fail(not_a_file(LockPathKind::Link));
    OVERLAPPED at = at_offset(kLockedOffsetHigh);
    if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD locked = ::GetLastError();
        if (locked == ERROR_LOCK_VIOLATION) return fail(held_by_another(file));
        return fail(refusal(locked));
    }
    if (take && !write_holder(file)) return fail(last_refusal());
    return lock;
}

}  // namespace nolt::platform
