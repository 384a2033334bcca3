#include "service/protocol.hpp"

#include "common/utf8.hpp"

#include <fmt/format.h>

namespace nolt::service {

pipe_protocol::Reply reply_to_body(Session& session, std::string_view body, std::string_view service_state) {
    auto request = pipe_protocol::decode_request(body);
    if (!request) return pipe_protocol::reply::Error{fmt::format("malformed request: {}", request.error().one_line())};
    return handle_request(session, *request, service_state);
}

namespace {

// Error texts may quote what a client sent or what the system holds (adapter names, an
// unknown variant's name); cut, they keep every reply far below the frame limit.
constexpr std::size_t kMaxMessage = 4096;

std::string cut(std::string text) {
    if (text.size() <= kMaxMessage) return text;
    text.resize(utf8::prefix_length(text, kMaxMessage));  // whole characters only
    return text + "...";
}

}  // namespace

ReplyFrame reply_frame(const pipe_protocol::Reply& reply) {
    std::string body;
    // The JSON reader's fault descriptions quote the client's bytes as they came, which
    // need not be UTF-8; the reply is JSON text the client must be able to read.
    if (const auto* e = std::get_if<pipe_protocol::reply::Error>(&reply))
        body = pipe_protocol::encode(pipe_protocol::reply::Error{cut(utf8::to_valid_lossy(e->message))});
    else
        body = pipe_protocol::encode(reply);
    return {pipe_protocol::encode_length(static_cast<std::uint32_t>(body.size())), std::move(body)};
}

}  // namespace nolt::service
