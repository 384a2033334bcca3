#include "client/config/server_url.hpp"

#include <gtest/gtest.h>

namespace nolt::client {
namespace {

TEST(ParseServerUrl, SplitsHostPortAndPath) {
    struct Case {
        const char* input;
        ServerUrl expected;
    };
    const Case cases[] = {
        {"wss://192.0.2.10", {"192.0.2.10", 443, "/"}},
        {"wss://192.0.2.10:8443/tunnel/ws", {"192.0.2.10", 8443, "/tunnel/ws"}},
        {"ws://192.0.2.10:80/x?y=1", {"192.0.2.10", 80, "/x?y=1"}},
        {"192.0.2.10:9000", {"192.0.2.10", 9000, "/"}},
        {"wss://[2001:db8::1]:8443/ws", {"2001:db8::1", 8443, "/ws"}},
        {"wss://[2001:db8::1]/ws", {"2001:db8::1", 443, "/ws"}},
        {"wss://[2001:db8::1]x", {"2001:db8::1", 443, "/"}},
        {"wss://[2001:db8::1]:x", {"2001:db8::1", 443, "/"}},
        {"wss://192.0.2.10:abc/", {"192.0.2.10", 443, "/"}},
        {"wss://192.0.2.10:70000", {"192.0.2.10", 443, "/"}},
        {"wss://192.0.2.10:65535", {"192.0.2.10", 65535, "/"}},
        {"wss://192.0.2.10:-1", {"192.0.2.10", 443, "/"}},
        {"wss://192.0.2.10:+8080", {"192.0.2.10", 8080, "/"}},
        {"wss://192.0.2.10:+", {"192.0.2.10", 443, "/"}},
        {"wss://192.0.2.10: 80", {"192.0.2.10", 443, "/"}},
        {"wss://192.0.2.10:", {"192.0.2.10", 443, "/"}},
        {"wss://h:1:2", {"h", 443, "/"}},
        {"WSS://192.0.2.10", {"WSS", 443, "//192.0.2.10"}},  // the scheme is not removed
        {"https://h/p", {"https", 443, "//h/p"}},
        {"wss://[2001:db8::1", {"[2001", 443, "/"}},
        {"wss://", {"", 443, "/"}},
        {"", {"", 443, "/"}},
        {"wss://h/a/b#frag", {"h", 443, "/a/b#frag"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(parse_server_url(c.input), c.expected);
    }
}

}  // namespace
}  // namespace nolt::client
