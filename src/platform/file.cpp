#include "platform/file.hpp"

#include "common/secret.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "platform/file_detail.hpp"
#include "platform/platform.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace nolt::file {

namespace {

// The layer's own errors, each value one of these.
enum OwnError : int {
    kNotUtf8 = 1,
    kTooLarge = 2,
    kNotAFileFirst = 3,  // + NotAFile
};

constexpr int kNotAFileCount = static_cast<int>(NotAFile::Other) + 1;

class FileErrorCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "nolt.file"; }
    std::string message(int value) const override {
        switch (value) {
            case kNotUtf8: return "stream did not contain valid UTF-8";
            case kTooLarge: return "it is larger than the read allows";
            case kNotAFileFirst + static_cast<int>(NotAFile::Folder): return "it is a folder, not a regular file";
            case kNotAFileFirst + static_cast<int>(NotAFile::FolderLink):
                return "it is a link to a folder (a junction), not a regular file";
            case kNotAFileFirst + static_cast<int>(NotAFile::Pipe): return "it is a pipe, not a regular file";
            case kNotAFileFirst + static_cast<int>(NotAFile::Device): return "it is a device, not a regular file";
            case kNotAFileFirst + static_cast<int>(NotAFile::Socket): return "it is a socket, not a regular file";
            default: return "it is not a regular file on a disk";
        }
    }
};

const std::error_category& file_category() {
    static const FileErrorCategory category;
    return category;
}

}  // namespace

std::error_code not_utf8_error() { return {kNotUtf8, file_category()}; }

std::error_code too_large_error() { return {kTooLarge, file_category()}; }

bool is_too_large(std::error_code code) { return code == too_large_error(); }

std::error_code not_a_file_error(NotAFile kind) { return {kNotAFileFirst + static_cast<int>(kind), file_category()}; }

bool is_not_a_file(std::error_code code) {
    return code.category() == file_category() && code.value() >= kNotAFileFirst &&
           code.value() < kNotAFileFirst + kNotAFileCount;
}

std::string size_text(std::size_t bytes) {
    if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
    if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
    return fmt::format("{} {}", bytes, bytes == 1 ? "byte" : "bytes");
}

namespace {

std::string too_large_text(std::size_t max_bytes, std::string_view what) {
    return fmt::format("it is larger than the {} {} may be", size_text(max_bytes), what);
}

}  // namespace

std::string read_error_text(std::error_code code, std::size_t max_bytes, std::string_view what) {
    return is_too_large(code) ? too_large_text(max_bytes, what) : error_text(code);
}

std::string read_error_message(std::error_code code, std::size_t max_bytes, std::string_view what) {
    return is_too_large(code) ? too_large_text(max_bytes, what) : code.message();
}

namespace {

Result<std::string, std::error_code> utf8_only(Result<std::string, std::error_code> text) {
    if (!text) return text;
    if (!utf8::is_valid(*text)) {
        detail::wipe(*text);
        return fail(not_utf8_error());
    }
    return text;
}

}  // namespace

Result<std::string, std::error_code> read_utf8(const std::filesystem::path& path, std::size_t max_bytes) {
    return utf8_only(read_all(path, max_bytes));
}

Result<std::string, std::error_code> read_utf8_no_follow(const platform::Folder& dir, const std::filesystem::path& name,
                                                         std::size_t max_bytes) {
    return utf8_only(read_no_follow(dir, name, max_bytes));
}

std::filesystem::path damaged_name(const std::filesystem::path& path, std::int64_t unix_secs, unsigned n) {
    return aside_name(path, "damaged", unix_secs, n);
}

std::filesystem::path aside_name(const std::filesystem::path& path, std::string_view word, std::int64_t unix_secs,
                                 unsigned n) {
    const CivilTime t = civil_time(unix_secs);
    std::string name = platform::path_to_utf8(path.stem());
    name += fmt::format(".{}-{:04}{:02}{:02}T{:02}{:02}{:02}Z", word, t.year, t.month, t.day, t.hour, t.minute,
                        t.second);
    if (n > 1) name += fmt::format("-{}", n);
    name += platform::path_to_utf8(path.extension());
    return path.parent_path() / platform::path_from_utf8(name);
}

namespace {

// The first free name of `path`'s damaged names, moved to by `rename`.
template <typename Rename>
Result<std::filesystem::path, std::error_code> move_to_free_name(const std::filesystem::path& path,
                                                                 std::int64_t unix_secs, Rename rename) {
    // A person who moved several damaged files aside within one second still finds each.
    constexpr unsigned kNames = 100;
    for (unsigned n = 1;; ++n) {
        const auto aside = damaged_name(path, unix_secs, n);
        auto moved = rename(aside);
        if (moved) return aside;
        if (!is_already_exists(moved.error()) || n == kNames) return fail(moved.error());
    }
}

}  // namespace

Result<std::filesystem::path, std::error_code> keep_aside(const std::filesystem::path& path, std::int64_t unix_secs) {
    return move_to_free_name(path, unix_secs, [&](const std::filesystem::path& aside) {
        return rename_no_replace(path, aside);
    });
}

Result<std::filesystem::path, std::error_code> keep_aside(const platform::Folder& dir, const std::filesystem::path& name,
                                                          std::int64_t unix_secs) {
    return move_to_free_name(name, unix_secs, [&](const std::filesystem::path& aside) {
        return rename_no_replace(dir, name, aside);
    });
}

namespace detail {

void wipe(std::string& s) {
    secure_wipe(s.data(), s.size());
    s.clear();
}

void grow(std::string& buf, std::size_t used, std::size_t limit) {
    std::string bigger(std::min(std::max<std::size_t>(buf.size() * 2, 4096), std::max(limit, buf.size() + 1)), '\0');
    std::copy(buf.data(), buf.data() + used, bigger.data());
    wipe(buf);
    buf.swap(bigger);
}

NewFileMode new_file_mode(const ReplaceOptions& options, std::optional<mode_t> own_existing) {
    const bool owner_only = is_owner_only(options.mode);
    if (!own_existing) return {options.mode, owner_only};
    mode_t mode = *own_existing & 0777;
    if (owner_only) mode &= ~mode_t{077};
    return {mode, true};
}

std::string temp_name(std::string_view name, std::uint64_t tag) { return fmt::format(".{}.{:016x}.tmp", name, tag); }

bool is_temp_name_of(std::string_view entry, std::string_view name) {
    constexpr std::size_t kTag = 16;
    constexpr std::string_view kSuffix = ".tmp";
    if (entry.size() != 1 + name.size() + 1 + kTag + kSuffix.size()) return false;
    if (entry[0] != '.' || entry.substr(1, name.size()) != name || entry[1 + name.size()] != '.') return false;
    const std::string_view tag = entry.substr(name.size() + 2, kTag);
    for (const char c : tag)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return entry.ends_with(kSuffix);
}

}  // namespace detail

}  // namespace nolt::file
