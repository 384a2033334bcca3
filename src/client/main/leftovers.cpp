#include "client/main/leftovers.hpp"

#include "client/main/pid_file.hpp"
#include "client/stats/stats.hpp"
#include "client/transport/known_hosts.hpp"
#include "platform/file.hpp"
#include "common/log.hpp"
#include "common/untrusted.hpp"

namespace nolt::client {

NOLT_LOG_TARGET("nolt");

namespace {

void report(const std::filesystem::path& removed, const std::filesystem::path& file) {
    NOLT_WARN("removed leftover temp file {} (a save of {} that never finished)", untrusted_path(removed),
              untrusted_path(file));
}

}  // namespace

void remove_leftover_temp_files(const std::vector<std::filesystem::path>& files) {
    for (const auto& file : files) {
        for (const auto& removed : file::remove_stale_temps(file)) report(removed, file);
    }
}

void remove_run_leftovers(const platform::Folder& data_dir, const ClientConfig& config) {
    for (const std::filesystem::path name : {kPidFileName, stats::kStatsFileName}) {
        for (const auto& removed : file::remove_stale_temps(data_dir, name))
            report(data_dir.path() / removed, data_dir.path() / name);
    }
    // The known-hosts file's folder as the run holds it, when it does: no link on the way.
    if (const auto& held = config.server_identity.known_hosts_hold) {
        if (!held->folder) return;
        for (const auto& removed : file::remove_stale_temps(*held->folder, held->name))
            report(held->folder->path() / removed, held->path);
        return;
    }
    remove_leftover_temp_files({config.server_identity.known_hosts_file});
}

}  // namespace nolt::client
