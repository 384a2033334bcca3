#include "platform/instance_lock.hpp"

#include <charconv>

namespace nolt::platform::detail {

std::optional<std::uint32_t> holder_from_text(std::string_view text) {
    if (text.empty() || text.size() >= kHolderTextMax) return std::nullopt;
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return pid;
}

}  // namespace nolt::platform::detail

namespace nolt::platform {

Result<InstanceLock, InstanceLockRefusal> take_instance_lock(const Folder& folder, const std::filesystem::path& name,
                                                             std::span<const std::uint8_t> owner) {
    return detail::lock_file(folder, name, true, owner);
}

Result<void, InstanceLockRefusal> probe_instance_lock(const Folder& folder, const std::filesystem::path& name) {
    auto tried = detail::lock_file(folder, name, false);
    if (!tried) return fail(std::move(tried).error());
    return {};
}

}  // namespace nolt::platform
