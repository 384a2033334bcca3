#pragma once
// The process queries the service makes about a pipe client: OpenProcess with limited query
// rights and QueryFullProcessImageNameW. Here a process is /proc/PID; its image is the
// target of /proc/PID/exe.
#include "common/result.hpp"
#include "platform/platform.hpp"

#include <cstdint>
#include <string>

namespace nolt::platform {

// ERROR_INVALID_PARAMETER for a process that does not exist.
Result<void, SystemError> open_process_query_limited(std::uint32_t pid);
Result<std::u16string, SystemError> query_full_process_image_name(std::uint32_t pid);

}  // namespace nolt::platform
