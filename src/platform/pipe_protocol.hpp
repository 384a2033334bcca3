#pragma once
// The records that travel on the service's control pipe, shared by the client and the
// service so both speak one format.
//
// A frame is the body's length (u32, little-endian, 1 to 65536) followed by the body, a
// compact JSON value, written as two separate pipe messages. The records are externally
// tagged enumerations: a variant without fields is its bare name ("Ping"), one with fields
// an object {"Connect":{...}}; readers take the fields in any order, skip unknown keys and
// also take the fields as an array in declared order.
#include "common/result.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nolt::pipe_protocol {

inline constexpr std::uint32_t kMaxFrameBody = 65536;
inline constexpr char kPipeName[] = R"(\\.\pipe\nolt-service)";

namespace request {
struct Ping {
    bool operator==(const Ping&) const = default;
};
struct Status {
    bool operator==(const Status&) const = default;
};
struct Connect {
    boost::asio::ip::address_v4 server_ip;
    std::uint16_t server_port = 0;
    std::string adapter_name;
    bool operator==(const Connect&) const = default;
};
struct TunnelPermit {
    std::uint64_t tunnel_luid = 0;
    bool operator==(const TunnelPermit&) const = default;
};
struct Disconnect {
    bool operator==(const Disconnect&) const = default;
};
}  // namespace request
using Request = std::variant<request::Ping, request::Status, request::Connect, request::TunnelPermit,
                             request::Disconnect>;

namespace reply {
struct Pong {
    bool operator==(const Pong&) const = default;
};
struct Status {
    std::string service_state;
    bool tun_active = false;
    bool operator==(const Status&) const = default;
};
struct Ok {
    bool operator==(const Ok&) const = default;
};
struct Connected {
    std::uint64_t stale = 0;
    bool operator==(const Connected&) const = default;
};
struct Disconnected {
    std::uint64_t deleted = 0;
    bool operator==(const Disconnected&) const = default;
};
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};
}  // namespace reply
using Reply = std::variant<reply::Pong, reply::Status, reply::Ok, reply::Connected, reply::Disconnected,
                           reply::Error>;

// Compact JSON bodies.
std::string encode(const Request& r);
std::string encode(const Reply& r);
// One JSON value; the error is the JSON reader's description of the fault with its position.
Result<Request> decode_request(std::string_view body);
Result<Reply> decode_reply(std::string_view body);

// The 4 length bytes of a frame whose body has `n` bytes.
std::array<std::uint8_t, 4> encode_length(std::uint32_t n);
std::uint32_t decode_length(const std::array<std::uint8_t, 4>& bytes);
// 1 to kMaxFrameBody, both inclusive.
constexpr bool frame_length_valid(std::uint32_t n) { return n >= 1 && n <= kMaxFrameBody; }

}  // namespace nolt::pipe_protocol
