/*
 * Carries out one decoded client request against the Session and turns the outcome into a reply.
 * Connect installs the blocking filters and records the adapter name; TunnelPermit needs those
 * blocks, checks the adapter and adds permits for it; Disconnect removes the filters and empties
 * the Session. Blocks and adapter name are set and cleared together, and permits are held only
 * while blocks are. Filter work goes through a VerbOps table, so the handlers can run with other
 * operations in its place.
 */
#include "service/verbs.hpp"

#include "common/log.hpp"
#include "common/untrusted.hpp"
#include "service/adapter.hpp"

namespace nolt::service {

NOLT_LOG_TARGET("nolt_service::verbs");

namespace pp = pipe_protocol;

namespace {

pp::Reply error_reply(std::string message) { return pp::reply::Error{std::move(message)}; }

}  // namespace

VerbOps production_verb_ops() {
    // The entries are positional and must stand in the order of VerbOps' members. The lambda
    // supplies the third argument, which the table's two-argument call leaves out.
    return {[](Ipv4 a, std::uint16_t p) { return install_session_blocks(a, p, production_session_block_ops()); },
            install_dns_permit,
            install_dns_transport_permit,
            install_ipv4_permit,
            install_inbound_tunnel_block,
            validate_tunnel_adapter,
            wipe_all};
}

pp::Reply handle_request(Session& s, const pp::Request& r, std::string_view service_state) {
    return dispatch_request(s, r, service_state, production_verb_ops());
}

// The last branch takes whatever kind the others do not name, now Disconnect: a kind added to the
// variant would be handled as one until it has its own branch.
pp::Reply dispatch_request(Session& s, const pp::Request& r, std::string_view service_state, const VerbOps& ops) {
    return std::visit(
        [&](const auto& req) -> pp::Reply {
            using T = std::decay_t<decltype(req)>;
            if constexpr (std::is_same_v<T, pp::request::Ping>) return pp::reply::Pong{};
            else if constexpr (std::is_same_v<T, pp::request::Status>)
                return pp::reply::Status{std::string(service_state), s.permits.has_value()};
            else if constexpr (std::is_same_v<T, pp::request::Connect>)
                return handle_connect(s, req.server_ip.to_bytes(), req.server_port, req.adapter_name, ops);
            else if constexpr (std::is_same_v<T, pp::request::TunnelPermit>)
                return handle_tunnel_permit(s, req.tunnel_luid, ops);
            else return handle_disconnect(s, ops);
        },
        r);
}

pp::Reply handle_connect(Session& s, Ipv4 server, std::uint16_t port, const std::string& adapter_name,
                         const VerbOps& ops) {
    if (adapter_name.empty()) return error_reply("Connect refused: the tunnel adapter name is empty");
    // The Session changes only after the new blocks are in, so a failed install leaves the earlier
    // session's record as it was.
    auto installed = ops.install_session_blocks(server, port);
    if (!installed)
        return error_reply(
            fmt::format("Connect failed (previous session untouched): {}", installed.error().one_line()));
    auto& [blocks, stale] = installed.value();
    NOLT_INFO("Connect: leak blocks installed for {}.{}.{}.{}:{} ({} filters, adapter '{}', {} unswept stale filter(s))",
              server[0], server[1], server[2], server[3], port, filter_count(blocks), untrusted(adapter_name), stale);
    s.blocks.reset();
    s.blocks.emplace(std::move(blocks));
    s.adapter_name = adapter_name;
    s.permits.reset();
    return pp::reply::Connected{stale};
}

// All four or none: a failure deletes what was installed so far, newest first, and returns the
// install's error, dropping the deletes' own results. If the IPv4 permit fails, transport goes,
// then DNS.
Result<TunnelPermits> install_tunnel_permits(std::uint64_t luid, const VerbOps& ops) {
    NOLT_TRY(FilterGroupGuard dns, ops.install_dns_permit(luid));
    auto transport = ops.install_dns_transport_permit(luid);
    if (!transport) {
        (void)dns.delete_all();
        return fail(std::move(transport).error());
    }
    auto ipv4 = ops.install_ipv4_permit(luid);
    if (!ipv4) {
        (void)transport->delete_all();
        (void)dns.delete_all();
        return fail(std::move(ipv4).error());
    }
    auto inbound = ops.install_inbound_tunnel_block(luid);
    if (!inbound) {
        (void)ipv4->delete_all();
        (void)transport->delete_all();
        (void)dns.delete_all();
        return fail(std::move(inbound).error());
    }
    return TunnelPermits{std::move(dns), std::move(*transport), std::move(*ipv4), std::move(*inbound)};
}

pp::Reply handle_tunnel_permit(Session& s, std::uint64_t luid, const VerbOps& ops) {
    if (!s.blocks) return error_reply("TunnelPermit before Connect: no session blocks installed");
    // Has a value whenever blocks does, as Connect sets both and Disconnect clears both.
    const std::string adapter = *s.adapter_name;
    auto valid = ops.validate_tunnel_adapter(luid, adapter);
    if (!valid) return error_reply(fmt::format("TunnelPermit rejected: {}", valid.error().one_line()));
    // The old permits go only after the adapter check, so a rejected LUID leaves them in place.
    if (s.permits) {
        auto old = std::move(*s.permits);
        // Moving out of an optional leaves it engaged, so it is emptied by hand; if the install
        // below fails, Status then reports no permits.
        s.permits.reset();
        auto st = delete_tunnel_permits(std::move(old));
        if (!st) NOLT_WARN("previous attempt's permits failed to delete cleanly: {}", st.error().one_line());
    }
    auto permits = install_tunnel_permits(luid, ops);
    if (!permits)
        return error_reply(fmt::format("TunnelPermit failed (no permit installed; the blocks keep the machine fail "
                                       "closed): {}",
                                       permits.error().one_line()));
    NOLT_INFO("TunnelPermit: permits installed for tunnel LUID {:#x}", luid);
    s.permits.emplace(std::move(permits).value());
    return pp::reply::Ok{};
}

// The braces run all five deletes before the loop starts, so one failure does not stop the others.
// The loop keeps only the first error: if dns and ipv4 fail, dns's is returned.
Status delete_session_blocks(SessionBlocks blocks) {
    Status first;
    for (Status st : {blocks.ipv6.delete_all(), blocks.dns.delete_all(), blocks.dns_transport.delete_all(),
                      blocks.ipv4.delete_all(), blocks.inbound.delete_all()})
        if (!st && first.ok()) first = std::move(st);
    return first;
}

Status delete_tunnel_permits(TunnelPermits permits) {
    Status first;
    for (Status st : {permits.dns.delete_all(), permits.dns_transport.delete_all(), permits.ipv4.delete_all(),
                      permits.inbound_block.delete_all()})
        if (!st && first.ok()) first = std::move(st);
    return first;
}

// The guards are deleted whether or not the wipe worked, and the Session ends empty even on
// failure. A guard's error decides the reply first, then the wipe's; the count in Disconnected is
// the wipe's alone.
pp::Reply handle_disconnect(Session& s, const VerbOps& ops) {
    auto wiped = ops.wipe_all();
    if (!wiped)
        NOLT_WARN("Disconnect: the filter wipe failed ({}); falling through to the in-memory guard deletes as best effort",
                  wiped.error().one_line());
    Status first;
    if (s.permits) {
        auto permits = std::move(*s.permits);
        s.permits.reset();
        first = delete_tunnel_permits(std::move(permits));
    }
    if (s.blocks) {
        auto blocks = std::move(*s.blocks);
        s.blocks.reset();
        auto st = delete_session_blocks(std::move(blocks));
        // An error from the permits is kept over one from the blocks, which are deleted either
        // way.
        if (first.ok() && !st) first = std::move(st);
    }
    s.adapter_name.reset();
    if (!first) return error_reply(fmt::format("Disconnect: some filters could not be deleted: {}", first.error().one_line()));
    if (wiped) {
        NOLT_INFO("Disconnect: deleted {} Nolt WFP filter(s)", *wiped);
        return pp::reply::Disconnected{*wiped};
    }
    return error_reply(
        "Disconnect: the enumeration wipe failed, so orphaned filters may remain; the in-memory guards' filters were "
        "deleted. Re-run Disconnect or use --reset-filters to verify.");
}

}  // namespace nolt::service
