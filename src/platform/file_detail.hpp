#pragma once
// What the two halves of platform/file share: buffers that leave no copy of a secret
// behind, and the start of a replacement (its failures, its mode, the names of its
// temporary files).
#include "platform/file.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace nolt::file::detail {

// Overwrites the text and empties it.
void wipe(std::string& s);
// Grows the buffer by moving into a larger one and wiping the old, so no copy of the
// content is left behind in freed memory; the first `used` bytes are kept. The new size is
// at most `limit` (but always larger than the old).
void grow(std::string& buf, std::size_t used, std::size_t limit);

// The whole of an open regular file of at most `max_bytes`, read through
// `read_some(char* into, std::size_t want)`, which gives the bytes read (0 at the end) or
// the system's error. `claimed` is the size the file says it has: only a hint (a file may
// grow or shrink meanwhile), and never more than the cap is allocated for it. At most
// `max_bytes + 1` bytes are read; one more than the cap fails with too_large_error(). Every
// buffer is wiped on the way out of a failure.
template <typename ReadSome>
Result<std::string, std::error_code> read_bounded(std::size_t claimed, std::size_t max_bytes, ReadSome read_some) {
    if (claimed > max_bytes) return fail(too_large_error());
    // One byte beyond the cap tells a file of exactly the cap from a larger one.
    const std::size_t limit = max_bytes == static_cast<std::size_t>(-1) ? max_bytes : max_bytes + 1;
    // One byte beyond the claimed size, so that the read which meets the end needs no growth.
    std::string buf(std::min(limit, claimed + 1), '\0');
    std::size_t used = 0;
    while (used < limit) {
        if (used == buf.size()) grow(buf, used, limit);
        Result<std::size_t, std::error_code> n = read_some(buf.data() + used, buf.size() - used);
        if (!n) {
            wipe(buf);
            return fail(n.error());
        }
        if (*n == 0) break;
        used += *n;
    }
    if (used > max_bytes) {
        wipe(buf);
        return fail(too_large_error());
    }
    // Shrinking the length keeps the same buffer; the tail beyond it holds only zeros.
    buf.resize(used);
    return buf;
}

// A replacement that failed at `step` with the system's error.
inline Result<void, WriteError> failed(WriteStep step, std::error_code code) { return fail(WriteError{step, code}); }

// An owner-only mode (no group or other bits) is set exactly and also narrows an existing
// looser file; any other mode lets an existing file keep its own protection.
constexpr bool is_owner_only(mode_t mode) { return (mode & 077) == 0; }

// The mode a replacement gives its new file (the Linux half): `mode`, set exactly (no umask)
// when `exact`. `own_existing`: the mode of the regular file at the target when it is the
// process's own user's. Only its permission bits (0777) carry over, never set-user-id,
// set-group-id or sticky; an owner-only `options.mode` takes group and other bits away
// from them. Without such a file (nothing there, a link, a stranger's file) the new file
// gets `options.mode` as a new file does.
struct NewFileMode {
    mode_t mode = 0;
    bool exact = false;
};
NewFileMode new_file_mode(const ReplaceOptions& options, std::optional<mode_t> own_existing);

// Whether a file whose owner is `owner` is the process's own, so that a replacement hands
// its protection on: its owner is the user the process runs as, or the owner the system
// gives what the process makes. On Windows that is the token's default owner, which for an
// elevated run is Administrators, not the user: without it such a run would never count its
// own files as its own. Here both are the effective user.
template <typename Owner>
constexpr bool is_own_file(const Owner& owner, const Owner& user, const Owner& default_owner) {
    return owner == user || owner == default_owner;
}

// A fresh tag for temp_name.
inline std::uint64_t random_tag(std::random_device& random) { return (std::uint64_t{random()} << 32) | random(); }

// ".NAME.<16 lower-case hex digits>.tmp": the unique temporary file of a replacement of
// the file NAME (UTF-8), and whether a folder entry is one.
std::string temp_name(std::string_view name, std::uint64_t tag);
bool is_temp_name_of(std::string_view entry, std::string_view name);

}  // namespace nolt::file::detail
