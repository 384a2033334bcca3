#pragma once
// UTF-8, strictly: no overlong forms, no surrogates, nothing past U+10FFFF. One decoder
// serves every check, walk and conversion of the programs.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nolt::utf8 {

// One step of decoding. A valid sequence has `length` 1..4. An invalid one has length 0
// and `error_length` the bytes that are certainly not part of any code point (1..3), or
// 0 when the text ends inside a sequence that could still have been valid.
struct Decoded {
    char32_t code_point = 0;
    std::size_t length = 0;
    std::size_t error_length = 0;
    bool ok() const { return length != 0; }
};

// The code point that starts at `at` (at < text.size()).
Decoded decode(std::string_view text, std::size_t at);
// The code point that ends just before `end`; not ok when there is none.
Decoded decode_before(std::string_view text, std::size_t end);

// The first place where the text stops being UTF-8.
struct Utf8Error {
    std::size_t valid_up_to = 0;
    std::size_t error_length = 0;  // 0: the text ends inside a sequence
    bool operator==(const Utf8Error&) const = default;
};
std::optional<Utf8Error> first_error(std::string_view text);
inline std::optional<Utf8Error> first_error(std::span<const std::uint8_t> bytes) {
    return first_error(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

inline bool is_valid(std::string_view text) { return !first_error(text); }

// The text with each maximal invalid part replaced by one U+FFFD.
std::string to_valid_lossy(std::string_view text);

// Where to cut the text to at most `max_bytes` without splitting a character: `max_bytes`
// moved back to the start of the character it falls in (never more than three bytes, so a
// run of stray continuation bytes still leaves some of the text), or the whole length.
std::size_t prefix_length(std::string_view text, std::size_t max_bytes);

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Appends the encoding of a code point (at most U+10FFFF; surrogates are the caller's
// business).
void append(std::string& out, char32_t code_point);

// Appends UTF-16 text as UTF-8; on_lone(unit) decides what an unpaired surrogate becomes
// (it may append to `out` itself; false stops the walk, and the call returns false).
template <typename OnLone>
bool append_utf16(std::string& out, std::u16string_view text, OnLone on_lone) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            append(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            if (!on_lone(u)) return false;
        } else {
            append(out, u);
        }
    }
    return true;
}

// UTF-16 as UTF-8, every unpaired surrogate replaced by U+FFFD, as Windows text is shown.
inline std::string from_utf16_lossy(std::u16string_view text) {
    std::string out;
    append_utf16(out, text, [&](char16_t) {
        out += "\xEF\xBF\xBD";
        return true;
    });
    return out;
}

}  // namespace nolt::utf8
