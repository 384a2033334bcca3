#pragma once
// Conversions of the hex test vectors into the core's key types.
#include "common/secret.hpp"
#include "support/protocol_hex.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace nolt::test {

template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view hex_text) {
    auto v = hex(hex_text);
    if (v.size() != N) throw std::invalid_argument("vector length");
    std::array<std::uint8_t, N> a{};
    std::copy(v.begin(), v.end(), a.begin());
    return a;
}

template <std::size_t N>
SecretArray<N> secret(std::string_view hex_text) {
    auto a = arr<N>(hex_text);
    return SecretArray<N>::take(a);
}

inline std::vector<std::uint8_t> to_vec(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

}  // namespace nolt::test
