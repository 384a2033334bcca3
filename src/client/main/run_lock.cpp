/*
 * Converts the platform's instance lock into a type-erased handle and its refusals into messages.
 */
#include "client/main/run_lock.hpp"

#include "platform/instance_lock.hpp"

#include <fmt/format.h>

namespace nolt::client {

Result<std::shared_ptr<void>> take_run_lock(const std::filesystem::path& dir) {
    const auto path = dir / kRunLockFileName;
    auto taken = platform::take_instance_lock(path);
    // The void pointer keeps InstanceLock's destructor, so dropping the last copy still destroys
    // the lock.
    if (taken) return std::shared_ptr<void>(std::make_shared<platform::InstanceLock>(std::move(taken).value()));
    const auto& refusal = taken.error();
    // Other failures than a held lock keep their own text and gain the path.
    if (refusal.error.code != platform::kErrorLockViolation) {
        return fail(Error(refusal.error.text()).context(fmt::format("Failed to take the lock {}", path.string())));
    }
    if (refusal.holder) {
        return fail(make_error("another full-tunnel run is active (process {}); only one can run at a time",
                               *refusal.holder));
    }
    return fail(Error("another full-tunnel run is active; only one can run at a time"));
}

}  // namespace nolt::client
