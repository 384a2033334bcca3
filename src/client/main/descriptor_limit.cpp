#include "client/main/descriptor_limit.hpp"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>
#include <system_error>

namespace nolt::client {

namespace {

std::optional<std::uint64_t> read_nr_open() {
    std::ifstream in("/proc/sys/fs/nr_open");
    std::string text;
    if (!(in >> text)) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v == 0) return std::nullopt;
    return v;
}

Error os_error() { return Error(std::error_code(errno, std::system_category()).message()); }

}  // namespace

const DescriptorLimitOps& DescriptorLimitOps::production() {
    static const DescriptorLimitOps ops{
        [](rlimit& lim) { return ::getrlimit(RLIMIT_NOFILE, &lim); },
        [](const rlimit& lim) { return ::setrlimit(RLIMIT_NOFILE, &lim); },
        read_nr_open,
    };
    return ops;
}

Result<DescriptorLimits> raise_descriptor_limit(const DescriptorLimitOps& ops) {
    rlimit lim{};
    if (ops.get(lim) != 0) return fail(os_error());
    const std::uint64_t before = lim.rlim_cur;
    std::uint64_t target = lim.rlim_max;
    if (lim.rlim_max == RLIM_INFINITY) {
        // Linux refuses an unlimited soft limit for descriptors; its own ceiling is the most.
        const auto most = ops.system_max();
        if (!most) return DescriptorLimits{before, before};
        target = *most;
    }
    if (lim.rlim_cur == RLIM_INFINITY || before >= target) return DescriptorLimits{before, before};
    rlimit raised = lim;
    raised.rlim_cur = static_cast<rlim_t>(target);
    if (ops.set(raised) != 0) return fail(os_error());
    return DescriptorLimits{before, target};
}

}  // namespace nolt::client
