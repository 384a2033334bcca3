#pragma once
// The soft limit on open descriptors, raised to the hard limit at start as Linux servers
// do: the usual soft default of 1,024 is what let a local program run the listeners out
// of descriptors with a thousand idle connections. (Windows counts no sockets against
// such a limit.)
#include "common/result.hpp"

#include <sys/resource.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace nolt::client {

// The system calls as a table, so every answer of theirs is tested.
struct DescriptorLimitOps {
    std::function<int(rlimit&)> get;        // getrlimit(RLIMIT_NOFILE); -1 and errno on failure
    std::function<int(const rlimit&)> set;  // setrlimit(RLIMIT_NOFILE)
    // The most a process may have when the hard limit is unlimited (fs.nr_open).
    std::function<std::optional<std::uint64_t>()> system_max;
    static const DescriptorLimitOps& production();
};

struct DescriptorLimits {
    std::uint64_t before = 0;
    std::uint64_t after = 0;
};

// Raises the soft limit to the hard one (to the system's maximum when the hard limit is
// unlimited); never lowers it. Error: the system's.
Result<DescriptorLimits> raise_descriptor_limit(const DescriptorLimitOps& ops);
inline Result<DescriptorLimits> raise_descriptor_limit() { return raise_descriptor_limit(DescriptorLimitOps::production()); }

}  // namespace nolt::client
