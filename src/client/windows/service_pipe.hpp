#pragma once
// The client's side of the service's control pipe. Each operation is one exchange: open the
// pipe (waiting while another client holds it), prove that LocalSystem serves and owns it,
// write one request frame, read one reply frame, close. Nothing falls back to doing the
// service's work here: an unreachable or untrusted service is an error, and callers stop.
// Every call blocks its thread for the whole exchange.
#include "common/result.hpp"
#include "platform/named_pipe.hpp"
#include "platform/pipe_protocol.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace nolt::windows {

struct ServicePipeOptions {
    // How long a busy pipe is waited for, from the first attempt to open it.
    std::chrono::milliseconds busy_window{2000};
};

struct ConnectOutcome {
    // The number of stale filters the service could not sweep, or the error.
    Result<std::uint64_t> stale;
    // The whole Connect frame reached the pipe: the service may have armed its blocks.
    bool request_sent = false;
};

ConnectOutcome service_connect(const boost::asio::ip::address_v4& server_ip, std::uint16_t server_port,
                               std::string_view adapter_name, const ServicePipeOptions& options = {});
Status service_tunnel_permit(std::uint64_t tunnel_luid, const ServicePipeOptions& options = {});
// The number of filters the service deleted.
Result<std::uint64_t> service_disconnect(const ServicePipeOptions& options = {});

// The steps the operations are made of.
Result<platform::PipeClient> open_service_pipe(const ServicePipeOptions& options = {});
Status verify_pipe_server(const platform::PipeClient& pipe);
Status verify_pipe_owner(const platform::PipeClient& pipe);
Result<platform::PipeClient> send_service_request(const pipe_protocol::Request& request,
                                                  const ServicePipeOptions& options = {});
Result<pipe_protocol::Reply> read_service_reply(platform::PipeClient& pipe);
Result<pipe_protocol::Reply> service_request(const pipe_protocol::Request& request, const ServicePipeOptions& options = {});

// A reply as the unexpected-reply error shows it: `Pong`, `Connected { stale: 0 }`.
std::string reply_debug_text(const pipe_protocol::Reply& reply);

}  // namespace nolt::windows
