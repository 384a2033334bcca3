#pragma once
// The process queries the service makes about a pipe client: OpenProcess with limited query
// rights and QueryFullProcessImageNameW; and whether a process still runs (OpenProcess and
// a wait that does not block). Here a process is /proc/PID; its image is the target of
// /proc/PID/exe, and one that has ended but is not yet reaped (a zombie) runs no more.
#include "common/result.hpp"
#include "platform/platform.hpp"

#include <cstdint>
#include <string>

namespace nolt::platform {

// ERROR_INVALID_PARAMETER for a process that does not exist.
Result<void, SystemError> open_process_query_limited(std::uint32_t pid);
Result<std::u16string, SystemError> query_full_process_image_name(std::uint32_t pid);
// Whether a process with this id exists and has not ended. A process this one may not open
// runs: only one that runs can refuse.
bool process_is_running(std::uint32_t pid);

}  // namespace nolt::platform
