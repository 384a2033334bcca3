#pragma once
// The boot check: at a service start under the Service Control Manager, wipe the previous
// boot's filters when the volatile boot marker is gone, then set the marker.
#include "common/result.hpp"
#include "platform/registry.hpp"

#include <functional>
#include <optional>

namespace nolt::service {

inline constexpr char kBootMarkerKey[] = R"(SYSTEM\CurrentControlSet\Services\nolt-service\BootMarker)";
inline constexpr char kBootMarkerSddl[] = "D:P(A;;GA;;;SY)";

struct BootOps {
    // present (an open key), absent (nullopt), or an error
    std::function<Result<std::optional<platform::RegKey>>()> open_boot_marker;
    std::function<Result<platform::RegKey>(bool default_acl)> create_boot_marker_key;
    std::function<std::uint32_t(platform::RegKey)> close_key;
};
BootOps production_boot_ops();

void boot_check();
void check_new_boot(const BootOps& ops, const std::function<Result<std::uint64_t>()>& wipe);
Result<bool> is_new_boot(const BootOps& ops);
Status create_boot_marker(const BootOps& ops);

}  // namespace nolt::service
