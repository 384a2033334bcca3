#pragma once
// The one parser of server addresses ("wss://host:port/path"). It never fails: whatever
// does not fit falls back to port 443 and path "/".
#include <cstdint>
#include <string>
#include <string_view>

namespace nolt::client {

struct ServerUrl {
    std::string host;
    std::uint16_t port = 443;
    std::string path = "/";
    bool operator==(const ServerUrl&) const = default;
};

ServerUrl parse_server_url(std::string_view address);

}  // namespace nolt::client
