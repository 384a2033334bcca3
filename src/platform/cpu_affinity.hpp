#pragma once
// The processors this process may run on: GetProcessAffinityMask on Windows, the bits set
// in its mask (one bit per logical processor of the process's group).
//
// Linux model: the affinity mask of the calling thread (sched_getaffinity), which at start
// is the process's and is what `taskset`, cgroup cpusets and a container's CPU list narrow.
// Asked before the program starts threads of its own, it is the process's mask.
#include <cstddef>

namespace nolt::platform {

// How many logical processors the calling thread may run on; at least 1 (1 as well when
// the system will not say).
std::size_t usable_cpu_count();

}  // namespace nolt::platform
