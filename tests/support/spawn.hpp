#pragma once
// Starting helper programs from multi-threaded tests.
#include <string>
#include <sys/types.h>
#include <vector>

namespace nolt::testing {

// Starts args[0] with args, its standard output sent to /dev/null; returns its pid, or -1.
// posix_spawn, not fork: a forked child of a threaded process may not allocate (another
// thread can hold the allocator's lock at the fork, and the child then waits for ever).
pid_t spawn_quiet(const std::vector<std::string>& args);

}  // namespace nolt::testing
