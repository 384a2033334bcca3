#pragma once
// What the service does for each pipe request, and the session state that outlives one
// pipe connection (the guards of the filters it installed for the client).
#include "platform/pipe_protocol.hpp"
#include "service/wfp.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nolt::service {

struct TunnelPermits {
    FilterGroupGuard dns;
    FilterGroupGuard dns_transport;
    FilterGroupGuard ipv4;
    FilterGroupGuard inbound_block;
};

struct Session {
    std::optional<SessionBlocks> blocks;
    std::optional<std::string> adapter_name;
    std::optional<TunnelPermits> permits;
};

// The seven operations the handlers reach the filter code through, in slot order.
struct VerbOps {
    std::function<Result<std::pair<SessionBlocks, std::uint64_t>>(Ipv4, std::uint16_t)> install_session_blocks;
    std::function<Result<FilterGroupGuard>(std::uint64_t)> install_dns_permit;
    std::function<Result<FilterGroupGuard>(std::uint64_t)> install_dns_transport_permit;
    std::function<Result<FilterGroupGuard>(std::uint64_t)> install_ipv4_permit;
    std::function<Result<FilterGroupGuard>(std::uint64_t)> install_inbound_tunnel_block;
    std::function<Status(std::uint64_t, const std::string&)> validate_tunnel_adapter;
    std::function<Result<std::uint64_t>()> wipe_all;
};
VerbOps production_verb_ops();

pipe_protocol::Reply handle_request(Session& s, const pipe_protocol::Request& r, std::string_view service_state);
pipe_protocol::Reply dispatch_request(Session& s, const pipe_protocol::Request& r, std::string_view service_state,
                                      const VerbOps& ops);
pipe_protocol::Reply handle_connect(Session& s, Ipv4 server, std::uint16_t port, const std::string& adapter_name,
                                    const VerbOps& ops);
pipe_protocol::Reply handle_tunnel_permit(Session& s, std::uint64_t luid, const VerbOps& ops);
pipe_protocol::Reply handle_disconnect(Session& s, const VerbOps& ops);
Result<TunnelPermits> install_tunnel_permits(std::uint64_t luid, const VerbOps& ops);
Status delete_session_blocks(SessionBlocks blocks);
Status delete_tunnel_permits(TunnelPermits permits);

}  // namespace nolt::service
