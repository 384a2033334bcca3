#include "client/config/sections.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace nolt::client {

namespace {

// The shortest text that reads back to the same double, never with an exponent:
// 1.0 prints as 1, 0.75 as 0.75; "NaN", "inf", "-inf" for the rest.
std::string plain_double(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", v);
    return std::string(buf, end);
}

}  // namespace

Socks5Mode Socks5Config::effective_mode() const {
    if (mode) return *mode;
    return multiplex ? Socks5Mode::Multiplex : Socks5Mode::Legacy;
}

Status Socks5Config::validate() const {
    if (pool_size == 0) return fail(Error("socks5.pool_size must be at least 1"));
    if (pool_max < pool_size) {
        return fail(make_error("socks5.pool_max ({}) must be >= socks5.pool_size ({})", pool_max, pool_size));
    }
    if (max_flows_per_conn == 0) return fail(Error("socks5.max_flows_per_conn must be at least 1"));
    if (rotate_after_secs < 60) {
        return fail(make_error("socks5.rotate_after_secs ({}) must be at least 60", rotate_after_secs));
    }
    if (rotate_after_mb < 16) {
        return fail(make_error("socks5.rotate_after_mb ({}) must be at least 16", rotate_after_mb));
    }
    if (!(rotation_jitter >= 0.0 && rotation_jitter <= 0.5)) {
        return fail(make_error("socks5.rotation_jitter ({}) must be between 0.0 and 0.5", plain_double(rotation_jitter)));
    }
    return {};
}

}  // namespace nolt::client
