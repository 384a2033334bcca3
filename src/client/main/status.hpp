#pragma once
// The `status` subcommand: whether a client runs (its pid file and the process list)
// and the newest figures of its statistics history, as a framed report.
#include "client/stats/stats.hpp"
#include "common/result.hpp"
#include "platform/process_list.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace nolt::client {

// The status line's time of a history entry (UTC "%Y-%m-%d %H:%M:%S").
std::string format_stats_timestamp(const stats::StatsEntry& entry);

// Runs the process-list query for one PID and returns its captured output, or nothing
// when the query cannot be started.
using ProcessListQuery = std::function<std::optional<std::string>(std::uint32_t pid)>;

// The query through the platform's process list (`tasklist`).
ProcessListQuery system_process_list(const platform::ProcessListOps& ops = platform::system_tasklist());

// Writes the report for the client whose data directory is `data_dir` to `out`,
// listing at most `entries` recent history entries; the Running or Stopped word is
// coloured only with `colour` (a terminal: log::colour_wanted). Fails, before writing
// anything, when the pid file exists but cannot be read or holds no PID.
Status show_status(const std::filesystem::path& data_dir, std::size_t entries, std::ostream& out,
                   const ProcessListQuery& process_list, bool colour);

}  // namespace nolt::client
