#pragma once
// The built-in tables as the generator writes them (builtin_data.cpp): country networks as
// sorted, non-overlapping ranges, and the three name lists.
#include <cstddef>
#include <cstdint>

namespace nolt::split_tunnel::builtin_data {

struct Range {
    std::uint32_t network;  // host byte order
    std::uint8_t prefix_len;
};

struct Country {
    const char* code;
    const Range* ranges;
    std::size_t count;
};

extern const Country kCountries[];
extern const std::size_t kCountryCount;

extern const char* const kAdDomains[];
extern const std::size_t kAdDomainsCount;
extern const char* const kChinaDomains[];  // with its five repeats
extern const std::size_t kChinaDomainsCount;
extern const char* const kForceTunnelDomains[];
extern const std::size_t kForceTunnelDomainsCount;

}  // namespace nolt::split_tunnel::builtin_data
