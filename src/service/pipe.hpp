#pragma once
// The control pipe server: one client at a time, one reply frame per request frame, each
// frame under its own deadline, and the session state kept across clients.
#include "common/result.hpp"
#include "platform/named_pipe.hpp"
#include "platform/synchronous_io.hpp"
#include "service/verbs.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nolt::service {

inline constexpr char kPipeSddl[] = "O:SYD:(A;;GA;;;SY)(A;;GA;;;BA)";
inline constexpr std::chrono::milliseconds kFrameTimeout{30000};
inline constexpr std::chrono::milliseconds kPollInterval{25};

struct PipeClientInfo {
    std::uint32_t pid = 0;
    std::string image;
};

Result<platform::PipeHandle> create_control_pipe();
// The accept loop; never returns.
[[noreturn]] void serve_control_pipe(const platform::PipeHandle& pipe, std::string_view service_state);
// The same loop for `clients` connections (tests), with the given time limits: for each
// request frame, and for the client to take each reply.
void serve_clients(platform::NamedPipe& pipe, std::string_view service_state, Session& session,
                   std::optional<std::size_t> clients, std::chrono::milliseconds frame_timeout = kFrameTimeout,
                   std::chrono::milliseconds reply_timeout = kFrameTimeout);
Result<PipeClientInfo> identify_pipe_client(platform::NamedPipe& pipe);
// `canceller` ends a reply's write or flush, on the serving thread, that the client holds
// past `reply_timeout`.
Status run_pipe_session(platform::NamedPipe& pipe, std::string_view service_state, Session& session,
                        const platform::CallCanceller& canceller, std::chrono::milliseconds frame_timeout = kFrameTimeout,
                        std::chrono::milliseconds reply_timeout = kFrameTimeout);
Status read_frame_exact(platform::NamedPipe& pipe, std::span<std::uint8_t> buffer,
                        std::chrono::steady_clock::time_point deadline);

}  // namespace nolt::service
