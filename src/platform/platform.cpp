#include "platform/platform.hpp"

#include "common/utf8.hpp"
#include "platform/system_message.hpp"

#include <fmt/format.h>

namespace nolt::platform {

std::string SystemError::text() const {
    if (code & 0x80000000u) {
        // An HRESULT of a Win32 error reads as that error.
        std::optional<std::string> message;
        if ((code & 0xFFFF0000u) == 0x80070000u) message = system_message(code & 0xFFFFu);
        if (!message) message = system_message(code);
        return fmt::format("{} (0x{:08X})", message.value_or("Unknown error"), code);
    }
    return fmt::format("{} (os error {})", system_message(code).value_or("Unknown error"), code);
}

std::u16string widen_path(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto d = utf8::decode(bytes, i);
        if (!d.ok()) {
            // One lone surrogate per stray byte.
            out.push_back(static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(bytes[i])));
            ++i;
            continue;
        }
        char32_t cp = d.code_point;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += d.length;
    }
    return out;
}

std::string narrow_path(std::u16string_view text) {
    std::string out;
    utf8::append_utf16(out, text, [&](char16_t u) {
        if (u >= 0xDC80 && u <= 0xDCFF) out.push_back(static_cast<char>(u - 0xDC00));  // a stray byte
        else out += "\xEF\xBF\xBD";  // a surrogate no byte came from: U+FFFD
        return true;
    });
    return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
    std::string out;
    if (!utf8::append_utf16(out, text, [](char16_t) { return false; })) return std::nullopt;
    return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view text) { return utf8::from_utf16_lossy(text); }

namespace {

// A path's own text: UTF-16 units on Windows, bytes on Linux. Templates, so that each
// target compiles only its own branch.
template <typename Native>
std::u16string wide_of(const Native& native) {
    if constexpr (sizeof(typename Native::value_type) == sizeof(char16_t))
        return std::u16string(native.begin(), native.end());
    else return widen_path(native);
}

template <typename Native>
Native native_of(std::u16string_view text) {
    if constexpr (sizeof(typename Native::value_type) == sizeof(char16_t)) return Native(text.begin(), text.end());
    else return narrow_path(text);
}

using Native = std::filesystem::path::string_type;
constexpr bool kWidePaths = sizeof(Native::value_type) == sizeof(char16_t);

}  // namespace

std::filesystem::path path_from_wide(std::u16string_view text) { return native_of<Native>(text); }

std::u16string path_to_wide(const std::filesystem::path& path) { return wide_of(path.native()); }

std::filesystem::path path_from_utf8(std::string_view text) {
    if (kWidePaths) return path_from_wide(widen_path(text));
    return std::filesystem::path(std::string(text));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    if (kWidePaths) return utf16_to_utf8_lossy(path_to_wide(path));
    return path.string();
}

}  // namespace nolt::platform
