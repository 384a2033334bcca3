#pragma once
// The service's side of the pipe format: how a request body becomes a reply and how a reply
// goes out as a frame.
#include "platform/pipe_protocol.hpp"
#include "service/verbs.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace nolt::service {

// The reply to one request body: "malformed request: ..." when it is not a Request.
pipe_protocol::Reply reply_to_body(Session& session, std::string_view body, std::string_view service_state);

struct ReplyFrame {
    std::array<std::uint8_t, 4> length;
    std::string body;
};
ReplyFrame reply_frame(const pipe_protocol::Reply& reply);

}  // namespace nolt::service
