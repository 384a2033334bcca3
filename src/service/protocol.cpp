#include "service/protocol.hpp"

#include <fmt/format.h>

namespace nolt::service {

pipe_protocol::Reply reply_to_body(Session& session, std::string_view body, std::string_view service_state) {
    auto request = pipe_protocol::decode_request(body);
    if (!request) return pipe_protocol::reply::Error{fmt::format("malformed request: {}", request.error().format_inline())};
    return handle_request(session, *request, service_state);
}

ReplyFrame reply_frame(const pipe_protocol::Reply& reply) {
    std::string body = pipe_protocol::encode(reply);
    return {pipe_protocol::encode_length(static_cast<std::uint32_t>(body.size())), std::move(body)};
}

}  // namespace nolt::service
