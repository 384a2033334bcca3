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

class FileErrorCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "nolt.file"; }
    std::string message(int) const override { return "stream did not contain valid UTF-8"; }
};

}  // namespace

std::error_code not_utf8_error() {
    static const FileErrorCategory category;
    return {1, category};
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

Result<std::string, std::error_code> read_utf8(const std::filesystem::path& path) { return utf8_only(read_all(path)); }

Result<std::string, std::error_code> read_utf8_no_follow(const platform::Folder& dir, const std::filesystem::path& name) {
    return utf8_only(read_no_follow(dir, name));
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

void grow(std::string& buf, std::size_t used) {
    std::string bigger(std::max<std::size_t>(buf.size() * 2, 4096), '\0');
    std::copy(buf.data(), buf.data() + used, bigger.data());
    wipe(buf);
    buf.swap(bigger);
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
