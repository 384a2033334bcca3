#include "client/stats/stats.hpp"

#include "client/stats/stats_record.hpp"
#include "common/log.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace nolt::stats {

NOLT_LOG_TARGET("nolt::stats");

StatsEntry StatsEntry::make(metrics::MetricsSnapshot snapshot) {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return StatsEntry{secs < 0 ? 0 : static_cast<std::uint64_t>(secs), std::move(snapshot)};
}

StatsHistory StatsHistory::with_max_size(std::uint64_t max_size) {
    StatsHistory h;
    h.max_size = max_size;
    h.collection_interval_secs = kCollectionIntervalSecs;
    return h;
}

void StatsHistory::add_entry(StatsEntry entry) {
    if (entries.size() >= max_size && !entries.empty()) entries.pop_front();
    entries.push_back(std::move(entry));
}

std::filesystem::path stats_file_path(const std::filesystem::path& directory) { return directory / kStatsFileName; }

std::string stats_history_to_json(const StatsHistory& history) { return record::to_json_pretty(history, 2); }

Result<StatsHistory> stats_history_from_json(std::string_view text) { return record::from_json<StatsHistory>(text); }

namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            if (i + k >= s.size()) return false;
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

Result<std::string> read_text(const std::filesystem::path& path) {
    // Plain stdio, so that a failing read (a directory in the file's place, an I/O
    // error) reports the system's reason instead of looking like an empty file.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.string().c_str(), "rb"), &std::fclose);
    if (!f) return fail(Error(std::error_code(errno, std::generic_category()).message()));
    std::string text;
    char buf[16384];
    for (;;) {
        const std::size_t got = std::fread(buf, 1, sizeof buf, f.get());
        text.append(buf, got);
        if (got < sizeof buf) break;
    }
    if (std::ferror(f.get())) return fail(Error(std::error_code(errno, std::generic_category()).message()));
    if (!valid_utf8(text)) return fail(Error("stream did not contain valid UTF-8"));
    return text;
}

Error errno_error(std::string_view what, const std::filesystem::path& path) {
    return Error(fmt::format("{} {}: {}", what, path.string(), std::error_code(errno, std::generic_category()).message()));
}

}  // namespace

Result<StatsHistory> load_stats_history(const std::filesystem::path& directory) {
    const auto path = stats_file_path(directory);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) || ec) return StatsHistory::defaults();
    NOLT_TRY(std::string text, read_text(path));
    NOLT_TRY(StatsHistory history, stats_history_from_json(text));
    NOLT_INFO("Loaded {} stats entries from {}", history.entries.size(), path.string());
    return history;
}

Status save_stats_history(const StatsHistory& history, const std::filesystem::path& directory) {
    const auto path = stats_file_path(directory);
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return fail(Error(fmt::format("Failed to create {}: {}", path.parent_path().string(), ec.message())));
    }
    const std::string text = stats_history_to_json(history);

    // Written beside the target and renamed over it, so a reader in another process
    // sees either the previous history or the new one, never a torn file, and a
    // crash mid-write leaves the previous history in place.
    auto tmp = path;
    tmp += ".tmp";
    std::FILE* f = std::fopen(tmp.string().c_str(), "wb");
    if (!f) return fail(errno_error("Failed to open", tmp));
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0;
#ifndef _WIN32
    ok = ok && ::fsync(::fileno(f)) == 0;
#endif
    if (!ok) {
        auto err = errno_error("Failed to write", tmp);
        std::fclose(f);
        std::filesystem::remove(tmp);
        return fail(std::move(err));
    }
    if (std::fclose(f) != 0) {
        auto err = errno_error("Failed to write", tmp);
        std::filesystem::remove(tmp);
        return fail(std::move(err));
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::filesystem::remove(tmp);
        return fail(Error(fmt::format("Failed to replace {}: {}", path.string(), ec.message())));
    }
    NOLT_DEBUG("Stats saved to {}", path.string());
    return {};
}

}  // namespace nolt::stats
