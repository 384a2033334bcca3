#pragma once
// A lock that one process of the machine holds at a time, for as long as it keeps a file
// open: CreateFileW (OPEN_ALWAYS, reading and writing shared, never inherited, a reparse
// point opened as itself) and LockFileEx (exclusive, failing at once) on one byte far past
// the file's text. The system drops the lock with the handle, so also when the process is
// killed: nothing stale is left to clean up, and the file itself stays where it is. The
// holder writes its process id into the file for a refused taker to name it: Windows locks
// are mandatory, and the locked byte lies outside the text so that the text stays readable.
// While the holder writes, it holds the text's bytes locked as well, so a taker reads one
// whole process id or nothing, never old and new digits mixed.
//
// The file is one entry of a folder held open (folder.hpp), reached through it. A refused
// taker also learns the file's owner, read through the handle it opened: who made the file
// tells whether its holder can be a program of the machine's own. Only a plain
// file is taken: a folder, a link, a FIFO or a file with more than one name at the name is
// refused, and the refusal says which; nothing is written through one. While the file is
// open, Windows does not rename the folder it is in.
//
// Here: openat(O_CREAT, no link followed, not inherited across exec) and flock(LOCK_EX |
// LOCK_NB), dropped with the descriptor; a lock held elsewhere answers ERROR_LOCK_VIOLATION.
// The text's bytes are guarded by an open-file-description lock, which every taker here asks
// for before it reads, standing in for the mandatory lock. A held lock keeps its folder from
// being moved (folder_guard.hpp), as its open file does on Windows.
#include "common/result.hpp"
#include "platform/folder.hpp"
#include "platform/platform.hpp"
#include "platform/security_descriptor.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace nolt::platform {

inline constexpr std::uint32_t kErrorLockViolation = 33;  // ERROR_LOCK_VIOLATION

class InstanceLock {
public:
    explicit InstanceLock(std::intptr_t native, std::intptr_t in_use = -1) : native_(native), in_use_(in_use) {}
    InstanceLock(InstanceLock&& other) noexcept
        : native_(std::exchange(other.native_, -1)), in_use_(std::exchange(other.in_use_, -1)) {}
    InstanceLock& operator=(InstanceLock&& other) noexcept {
        if (this != &other) {
            release();
            native_ = std::exchange(other.native_, -1);
            in_use_ = std::exchange(other.in_use_, -1);
        }
        return *this;
    }
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock() { release(); }

private:
    // Unlocks and closes.
    void release();
    std::intptr_t native_;      // the handle, or the descriptor here; -1 when none
    std::intptr_t in_use_ = -1;  // here: what holds the folder in use; -1 when none
};

// What stands at the lock's path when it is not a plain file.
enum class LockPathKind {
    Folder,
    Link,          // a symbolic link, or a junction or other reparse point
    Fifo,
    OtherSpecial,  // a device or a socket
    SeveralNames,  // a file with hard links: writing it would write the other names' file
};

struct InstanceLockRefusal {
    // kErrorLockViolation: another process holds the lock; otherwise the file could not be
    // opened, locked or written.
    SystemError error;
    // The holder's process id as its file names it, with kErrorLockViolation only.
    std::optional<std::uint32_t> holder = std::nullopt;
    // With kErrorLockViolation only: the file's owner, read through the handle that found the
    // lock held (GetSecurityInfo; here its uid, as security_descriptor.hpp maps uids to
    // SIDs); empty when it could not be read, `owner_error` then saying why.
    SidBytes owner = {};
    std::uint32_t owner_error = 0;
    // Set when what stands at the path is not a plain file (the error is then the one its
    // open or its check gave).
    std::optional<LockPathKind> not_a_file = std::nullopt;
};

// Opens or creates the file `name` in `folder` and takes the lock, then writes this
// process's id into it as decimal digits. `owner`, when given, owns a file the take makes
// (its access list still comes from the folder), whatever owner this process's token would
// give it; here the file is the process's own, root's being LocalSystem's.
Result<InstanceLock, InstanceLockRefusal> take_instance_lock(const Folder& folder, const std::filesystem::path& name,
                                                             std::span<const std::uint8_t> owner = {});
// Whether another process holds that lock, asked without making, writing or keeping
// anything: the lock is tried and let go at once. No file there: nobody holds it.
Result<void, InstanceLockRefusal> probe_instance_lock(const Folder& folder, const std::filesystem::path& name);

namespace detail {
// How many bytes of the file a refused taker reads: more than any process id's digits.
inline constexpr std::size_t kHolderTextMax = 16;
// The lock tried: taken and named as this process's (`take`), or only tried and let go at
// once, with nothing made or written (a missing file is then a lock nobody holds, and the
// lock returned holds nothing).
Result<InstanceLock, InstanceLockRefusal> lock_file(const Folder& folder, const std::filesystem::path& name, bool take,
                                                   std::span<const std::uint8_t> owner = {});
// The process id in the text a holder wrote (the first bytes of its file, fewer than
// kHolderTextMax), when the text is exactly one.
std::optional<std::uint32_t> holder_from_text(std::string_view text);
}  // namespace detail

}  // namespace nolt::platform
