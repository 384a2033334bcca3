#include "client/windows/run_lock.hpp"

#include "client/windows/sec.hpp"
#include "platform/instance_lock.hpp"
#include "platform/process_query.hpp"
#include "common/untrusted.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace nolt::windows {

namespace {

std::string_view described(platform::LockPathKind kind) {
    switch (kind) {
        case platform::LockPathKind::Folder: return "is a folder, not a file";
        case platform::LockPathKind::Link: return "is a symbolic link or junction, not a file";
        case platform::LockPathKind::Fifo: return "is a FIFO, not a file";
        case platform::LockPathKind::OtherSpecial: return "is a device or socket, not a file";
        case platform::LockPathKind::SeveralNames:
            return "is a file with other names (hard links), which the lock would write through";
    }
    return "is not a file";
}

}  // namespace

namespace {

// One try after another of `attempt` (the lock taken, or only tried), until it succeeds, or a
// running holder is named, or a holder not known to run has been waited for long enough.
using Attempt = std::function<Result<std::shared_ptr<void>, platform::InstanceLockRefusal>()>;

// Why the holder of a lock file with this owner is no run, or nothing when it may be one.
std::optional<std::string> not_a_run(const platform::InstanceLockRefusal& refusal) {
    if (refusal.owner.empty())
        return fmt::format("its owner could not be read ({})", platform::SystemError{refusal.owner_error}.text());
    auto trusted = trusted_principals();
    if (!trusted) return fmt::format("its owner could not be judged ({})", trusted.error().one_line());
    if (sid_in_set(refusal.owner, *trusted)) return std::nullopt;
    return fmt::format("the file is owned by {}, neither SYSTEM nor Administrators", sid_to_string(refusal.owner));
}

// `judge_owner`: a held lock whose file no run made ends the tries at once (Foreign).
Result<std::shared_ptr<void>, RunLockRefusal> try_lock(const platform::Folder& dir, const RunLockWait& wait,
                                                       bool judge_owner, const Attempt& attempt) {
    using Kind = RunLockRefusal::Kind;
    const auto path = escape_untrusted_path(dir.path() / kRunLockFileName);
    // Counted in looks rather than read off a clock, so the wait is the same whatever the
    // looks themselves take.
    const auto interval = std::max(wait.interval, std::chrono::milliseconds(1));
    const auto looks = 1 + wait.window / interval;
    for (std::int64_t look = 1;; ++look) {
        auto tried = attempt();
        if (tried) return std::move(tried).value();
        const auto& refusal = tried.error();
        if (refusal.not_a_file) {
            return fail(RunLockRefusal{
                Kind::NotAFile, make_error("{} {}: remove it, and the next start makes the lock file itself",
                                           path, described(*refusal.not_a_file))
                                    .context(fmt::format("Failed to take the lock {}", path))});
        }
        if (refusal.error.code != platform::kErrorLockViolation) {
            return fail(RunLockRefusal{Kind::Failed, Error(refusal.error.text())
                                                         .context(fmt::format("Failed to take the lock {}", path))});
        }
        if (judge_owner) {
            if (auto why = not_a_run(refusal)) {
                return fail(RunLockRefusal{
                    Kind::Foreign, make_error("another program holds its lock file {}, which no full-tunnel run made: {}",
                                              path, *why)});
            }
        }
        // The file names the last process that wrote it, which need not be the holder: a
        // process is named only while it runs.
        if (refusal.holder && platform::process_is_running(*refusal.holder)) {
            return fail(RunLockRefusal{
                Kind::Held,
                make_error("another full-tunnel run is active (process {}); only one can run at a time", *refusal.holder)});
        }
        if (look >= looks) {
            return fail(RunLockRefusal{
                Kind::Held, make_error("another process holds the lock {}; only one full-tunnel run can run at a time",
                                       path)});
        }
        if (wait.sleep) wait.sleep(interval);
        else std::this_thread::sleep_for(interval);
    }
}

}  // namespace

Result<std::shared_ptr<void>, RunLockRefusal> take_run_lock(const platform::Folder& dir, const RunLockWait& wait) {
    auto owner = owner_to_name();
    if (!owner) {
        return fail(RunLockRefusal{RunLockRefusal::Kind::Failed,
                                   std::move(owner).error().context(fmt::format(
                                       "Failed to take the lock {}", untrusted_path(dir.path() / kRunLockFileName)))});
    }
    return try_lock(dir, wait, false, [&]() -> Result<std::shared_ptr<void>, platform::InstanceLockRefusal> {
        auto taken = platform::take_instance_lock(dir, kRunLockFileName, *owner);
        if (!taken) return fail(std::move(taken).error());
        return std::shared_ptr<void>(std::make_shared<platform::InstanceLock>(std::move(taken).value()));
    });
}

Result<void, RunLockRefusal> probe_run_lock(const platform::Folder& dir, const RunLockWait& wait) {
    auto probed = try_lock(dir, wait, true, [&]() -> Result<std::shared_ptr<void>, platform::InstanceLockRefusal> {
        auto tried = platform::probe_instance_lock(dir, kRunLockFileName);
        if (!tried) return fail(std::move(tried).error());
        return std::shared_ptr<void>();
    });
    if (!probed) return fail(std::move(probed).error());
    return {};
}

}  // namespace nolt::windows
