/*
 * Decides whether a client runs by matching the number in its pid file against the process list,
 * then prints that and the saved statistics in a box drawn with Unicode characters. The pid file
 * is read and parsed before the first output, so its errors leave the stream untouched. A history
 * that cannot be loaded becomes a line inside the box instead, and the report still succeeds. The
 * process query is passed in as a function, so the report does not depend on how the list is
 * obtained.
 */
#include "client/main/status.hpp"

#include "client/config/file_text.hpp"
#include "client/main/pid_file.hpp"
#include "client/main/status_format.hpp"
#include "common/untrusted.hpp"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

namespace nolt::client {

namespace {

// Draws 62 bars between the two corner pieces. Each bar is one column on the screen but three
// bytes in UTF-8, so the string's size is not its width.
std::string border(const char* left, const char* right) {
    std::string line = left;
    for (int i = 0; i < 62; ++i) line += "\u2550";
    return line + right + "\n";
}

// One framed line: the text, then `spaces` blanks, then the closing frame.
std::string framed(std::string_view text, int spaces) {
    // The padding is the count the caller gives, not one worked out from the text, so a change to
    // a label needs a matching change to its number. It must not be negative: the cast would make
    // it a huge length.
    return fmt::format("{}{}\u2551\n", text, std::string(static_cast<std::size_t>(spaces), ' '));
}

// Returns a view into `s`, so the caller's text must outlive it. For "  42\n" the first kept index
// is 2 and the last is 3, giving a length of 2.
std::string_view trim(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    const auto first = s.find_first_not_of(ws);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

Result<std::uint32_t> parse_pid(std::string_view text) {
    std::uint32_t pid = 0;
    auto t = trim(text);
    // `from_chars` takes no plus sign, so one is removed: "+42" reads as 42. A lone "+" is kept
    // and fails below as an invalid digit.
    if (t.starts_with('+') && t.size() > 1) t.remove_prefix(1);
    if (t.empty()) return fail(Error("cannot parse integer from empty string"));
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
    // Comes before the check for leftover characters, so 4294967296 is reported as too large for
    // 32 bits and not as a bad digit.
    if (ec == std::errc::result_out_of_range) return fail(Error("number too large to fit in target type"));
    // Parsing stops at the first character that is no digit, so "12x" yields 12 with `end` short
    // of the text; comparing `end` rejects it.
    if (ec != std::errc() || end != t.data() + t.size()) return fail(Error("invalid digit found in string"));
    return pid;
}

}  // namespace

ProcessListQuery system_process_list(const platform::ProcessListOps& ops) {
    // Captures a copy of the table, since `ops` may refer to a temporary that is gone once this
    // function returns.
    return [ops](std::uint32_t pid) -> std::optional<std::string> {
        auto output = ops.run_tasklist(platform::tasklist_pid_filter_args(pid));
        if (!output) return std::nullopt;
        return std::move(*output);
    };
}

std::string format_stats_timestamp(const stats::StatsEntry& entry) {
    return format_unix_timestamp(entry.timestamp_secs);
}

Status show_status(const std::filesystem::path& data_dir, std::size_t entries, std::ostream& out,
                   const ProcessListQuery& process_list, bool colour) {
    const auto pid_path = data_dir / kPidFileName;

    bool running = false;
    std::error_code ec;
    // This overload does not throw: a failed look gives false, and the report then says Stopped.
    if (std::filesystem::exists(pid_path, ec)) {
        auto text = read_utf8_file(pid_path, kPidFileMaxBytes, kPidFileWhat);
        if (!text) return fail(text.error().context(fmt::format("Failed to read the pid file {}", untrusted_path(pid_path))));
        auto pid = parse_pid(*text);
        if (!pid) return fail(pid.error().context(fmt::format("Failed to parse the pid file {}", untrusted_path(pid_path))));
        // A pid file can outlive its process, so the file alone is not enough. If the query cannot
        // be started, `running` stays false.
        if (auto output = process_list(*pid)) running = tasklist_has_pid(*pid, *output);
    }

    out << border("\u2554", "\u2557");
    out << framed("\u2551                    N-OLT Client Status", 22);
    out << border("\u2560", "\u2563");
    // The escape sequences take no room on the screen: the frame's spaces stay the same
    // with or without them.
    auto state = [colour](std::string_view word, std::string_view sgr) {
        return colour ? fmt::format("\u2551  Status: \x1b[{}m{}\x1b[0m", sgr, word)
                      : fmt::format("\u2551  Status: {}", word);
    };
    if (running) {
        out << framed(state("Running", "32"), 46);
        // The run may have removed its pid file since the first read.
        if (auto again = read_utf8_file(pid_path, kPidFileMaxBytes, kPidFileWhat)) {
            out << framed(fmt::format("\u2551  PID: {}", trim(*again)), 49);
        }
    } else {
        out << framed(state("Stopped", "31"), 45);
    }
    // The report so far is shown before the history is read: a slow or failing read
    // leaves the status line on the screen, and the loader's log line, on standard
    // error, comes after it in a terminal.
    out.flush();

    auto history = stats::load_stats_history(data_dir);
    if (!history) {
        out << border("\u2560", "\u2563");
        // The whole chain: the step with the file's path, then the reader's reason.
        out << framed(fmt::format("\u2551  Error loading stats: {}", history.error().one_line()), 34);
    } else {
        const auto& list = history->entries;
        out << border("\u2560", "\u2563");
        out << framed(fmt::format("\u2551  Historical Stats ({} entries)", list.size()), 31);
        out << border("\u2560", "\u2563");
        if (!list.empty()) {
            // The history is taken as oldest first, so its last entry is the newest.
            const auto& last = list.back();
            const auto& s = last.snapshot;
            out << framed(fmt::format("\u2551  Last Update: {}", format_stats_timestamp(last)), 35);
            out << framed(fmt::format("\u2551  Connection Uptime: {}", format_duration_hms(s.connection_uptime_secs)),
                          30);
            out << framed(fmt::format("\u2551  Messages Sent: {}", format_count(s.messages_sent_total)), 33);
            out << framed(fmt::format("\u2551  Messages Received: {}", format_count(s.messages_received_total)),
                          29);
            out << framed(fmt::format("\u2551  Data Sent: {}", format_bytes(s.bytes_sent_total)), 38);
            out << framed(fmt::format("\u2551  Data Received: {}", format_bytes(s.bytes_received_total)), 34);
        } else {
            out << framed("\u2551  No historical data available", 30);
        }
        // A single entry is already shown above, so the list needs at least two; zero `entries`
        // turns it off.
        if (entries != 0 && list.size() > 1) {
            out << border("\u2560", "\u2563");
            out << framed(fmt::format("\u2551  Recent Entries (last {})", entries), 32);
            out << border("\u2560", "\u2563");
            std::size_t shown = 0;
            // Walks from newest to oldest: with five entries and a limit of 3, it prints indexes
            // 4, 3 and 2.
            for (auto it = list.rbegin(); it != list.rend() && shown < entries; ++it, ++shown) {
                out << framed(fmt::format("\u2551  {} - {:.1f} msg/s", format_stats_timestamp(*it),
                                          it->snapshot.messages_received_per_sec),
                              27);
            }
        }
    }
    out << border("\u255a", "\u255d");
    out.flush();
    return {};
}

}  // namespace nolt::client
