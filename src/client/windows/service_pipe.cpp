#include "client/windows/service_pipe.hpp"

#include "client/windows/sec.hpp"
#include "common/debug_text.hpp"
#include "platform/process_query.hpp"
#include "platform/security_descriptor.hpp"
#include "platform/token.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

namespace nolt::windows {

namespace pp = pipe_protocol;

namespace {

constexpr std::uint32_t kLocalSystemSidBuffer = 16;

// CreateWellKnownSid(WinLocalSystemSid) into a 16-byte buffer.
Result<platform::SidBytes> local_system_sid() {
    platform::SidBytes sid(kLocalSystemSidBuffer, 0);
    std::uint32_t size = kLocalSystemSidBuffer;
    if (const auto code = platform::create_well_known_sid(platform::kWinLocalSystemSid, sid, size); code != 0)
        return fail(system_error(code).context("cannot build the LocalSystem SID (fail closed)"));
    sid.resize(size);
    return sid;
}

// Reads exactly buffer.size() bytes; the server's end closing first is a broken pipe.
Result<void, platform::SystemError> read_exact(platform::PipeClient& pipe, std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        auto n = pipe.read(buffer.subspan(done));
        if (!n) return fail(n.error());
        if (*n == 0) return fail(platform::SystemError{platform::kErrorBrokenPipe});
        done += *n;
    }
    return {};
}

Error unexpected(const pp::Reply& reply) { return make_error("unexpected reply from nolt-service: {}", reply_debug_text(reply)); }

}  // namespace

std::string reply_debug_text(const pp::Reply& reply) {
    return std::visit(
        [](const auto& r) -> std::string {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, pp::reply::Pong>) return "Pong";
            else if constexpr (std::is_same_v<T, pp::reply::Ok>) return "Ok";
            else if constexpr (std::is_same_v<T, pp::reply::Status>)
                return fmt::format("Status {{ service_state: {}, tun_active: {} }}", debug_quoted(r.service_state), r.tun_active);
            else if constexpr (std::is_same_v<T, pp::reply::Connected>) return fmt::format("Connected {{ stale: {} }}", r.stale);
            else if constexpr (std::is_same_v<T, pp::reply::Disconnected>)
                return fmt::format("Disconnected {{ deleted: {} }}", r.deleted);
            else return fmt::format("Error {{ message: {} }}", debug_quoted(r.message));
        },
        reply);
}

Result<platform::PipeClient> open_service_pipe(const ServicePipeOptions& options) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + options.busy_window;
    for (;;) {
        auto pipe = platform::open_pipe_client(pp::kPipeName);
        if (pipe) return std::move(*pipe);
        const auto now = Clock::now();
        if (pipe.error().code != platform::kErrorPipeBusy || now >= deadline)
            return fail(Error(pipe.error().text())
                            .context("cannot reach nolt-service (is the service running, and this client elevated?); "
                                     "refusing to proceed without it (fail closed: no local fallback)"));
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        (void)platform::wait_named_pipe(pp::kPipeName,
                                        static_cast<std::uint32_t>(std::clamp<long long>(left, 1, 4294967295LL)));
    }
}

Status verify_pipe_server(const platform::PipeClient& pipe) {
    std::uint32_t pid = 0;
    if (const auto code = platform::get_named_pipe_server_process_id(pipe, pid); code != 0)
        return fail(system_error(code).context("cannot identify the pipe server process (fail closed)"));
    if (auto opened = platform::open_process_query_limited(pid); !opened)
        return fail(Error(opened.error().text()).context("cannot open the pipe server process (fail closed)"));
    auto token = platform::open_process_token(pid);
    if (!token) return fail(Error(token.error().text()).context("cannot open the pipe server token (fail closed)"));
    std::uint32_t needed = 0;
    (void)platform::get_token_user(*token, {}, needed);  // asks for the size; its failure is expected
    std::vector<std::uint8_t> user(needed, 0);
    std::uint32_t code = needed == 0 ? platform::kErrorInsufficientBuffer : platform::get_token_user(*token, user, needed);
    if (code != 0) return fail(system_error(code).context("cannot read the pipe server token's user (fail closed)"));
    NOLT_TRY(const auto system, local_system_sid());
    if (!platform::equal_sid(user, system)) return fail(Error("the pipe server is not LocalSystem; refusing to trust it"));
    return verify_pipe_owner(pipe);
}

Status verify_pipe_owner(const platform::PipeClient& pipe) {
    platform::ObjectSecurity sec;
    if (const auto code = platform::get_pipe_security_info(pipe, platform::kOwnerSecurityInformation, sec); code != 0)
        return fail(make_error("cannot read the pipe's owner (fail closed): WIN32_ERROR({})", code));
    if (!sec.owner) return fail(Error("the pipe has no owner SID (fail closed)"));
    NOLT_TRY(const auto system, local_system_sid());
    if (!platform::equal_sid(*sec.owner, system)) return fail(Error("the pipe is not owned by LocalSystem; refusing to trust it"));
    return {};
}

Result<platform::PipeClient> send_service_request(const pp::Request& request, const ServicePipeOptions& options) {
    NOLT_TRY(auto pipe, open_service_pipe(options));
    NOLT_TRY_VOID(verify_pipe_server(pipe));
    const std::string body = pp::encode(request);
    const auto length = pp::encode_length(static_cast<std::uint32_t>(body.size()));
    auto wrote = pipe.write(length);
    if (wrote) wrote = pipe.write(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    if (!wrote) return fail(Error(wrote.error().text()).context("writing the request to nolt-service"));
    // Flushing a pipe handle does nothing here: every write is already the peer's.
    return pipe;
}

Result<pp::Reply> read_service_reply(platform::PipeClient& pipe) {
    std::array<std::uint8_t, 4> length{};
    if (auto got = read_exact(pipe, length); !got)
        return fail(Error(got.error().text()).context("reading the reply length from nolt-service"));
    const auto n = pp::decode_length(length);
    if (!pp::frame_length_valid(n)) return fail(make_error("nolt-service sent an invalid reply length {}", n));
    std::vector<std::uint8_t> body(n, 0);
    if (auto got = read_exact(pipe, body); !got)
        return fail(Error(got.error().text()).context("reading the reply from nolt-service"));
    auto reply = pp::decode_reply(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!reply) return fail(std::move(reply).error().context("decoding the nolt-service reply"));
    return std::move(*reply);
}

Result<pp::Reply> service_request(const pp::Request& request, const ServicePipeOptions& options) {
    NOLT_TRY(auto pipe, send_service_request(request, options));
    return read_service_reply(pipe);  // the pipe closes as it goes out of scope
}

ConnectOutcome service_connect(const boost::asio::ip::address_v4& server_ip, std::uint16_t server_port,
                               std::string_view adapter_name, const ServicePipeOptions& options) {
    const pp::Request request = pp::request::Connect{server_ip, server_port, std::string(adapter_name)};
    auto pipe = send_service_request(request, options);
    if (!pipe) return {fail(std::move(pipe).error()), false};
    auto reply = read_service_reply(*pipe);
    if (!reply) return {fail(std::move(reply).error().context("the Connect reply was lost; the filters may be armed")), true};
    if (const auto* connected = std::get_if<pp::reply::Connected>(&*reply)) return {connected->stale, true};
    if (const auto* error = std::get_if<pp::reply::Error>(&*reply))
        return {fail(make_error("nolt-service could not connect: {}", error->message)), true};
    return {fail(unexpected(*reply)), true};
}

Status service_tunnel_permit(std::uint64_t tunnel_luid, const ServicePipeOptions& options) {
    NOLT_TRY(const auto reply, service_request(pp::request::TunnelPermit{tunnel_luid}, options));
    if (std::holds_alternative<pp::reply::Ok>(reply)) return {};
    if (const auto* error = std::get_if<pp::reply::Error>(&reply))
        return fail(make_error("nolt-service could not install the tunnel permits: {}", error->message));
    return fail(unexpected(reply));
}

Result<std::uint64_t> service_disconnect(const ServicePipeOptions& options) {
    NOLT_TRY(const auto reply, service_request(pp::request::Disconnect{}, options));
    if (const auto* done = std::get_if<pp::reply::Disconnected>(&reply)) return done->deleted;
    if (const auto* error = std::get_if<pp::reply::Error>(&reply))
        return fail(make_error("nolt-service could not disconnect: {}", error->message));
    return fail(unexpected(reply));
}

}  // namespace nolt::windows
