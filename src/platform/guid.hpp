#pragma once
// A Windows GUID: the key type of the filtering engine's providers, sublayers, layers and
// filters.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nolt::platform {

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};

    bool operator==(const Guid&) const = default;
    auto operator<=>(const Guid&) const = default;

    // Upper-case 8-4-4-4-12 hexadecimal digits, no braces.
    std::string to_string() const;
    // The same form, case-insensitive, with or without braces.
    static std::optional<Guid> parse(std::string_view text);
};

}  // namespace nolt::platform
