#include "common/untrusted.hpp"

#include "common/utf8.hpp"

namespace nolt {

namespace {

constexpr bool plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x7F; }

// The C0 and C1 controls, DEL, and the Unicode line and paragraph separators, which
// editors, viewers and JSON-minded tools break lines at as they do at LF.
constexpr bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

void append_hex(std::string& out, std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    for (unsigned char b : bytes) {
        out += "\\x";
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
}

}  // namespace

std::string escape_untrusted(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        if (plain_ascii(static_cast<unsigned char>(text[at]))) {
            out += text[at++];
            continue;
        }
        const utf8::Decoded d = utf8::decode(text, at);
        // An invalid sequence: the bytes that cannot belong to any code point (or, at the
        // end of the text, all that is left) are escaped; decoding resumes after them.
        const std::size_t n = d.ok() ? d.length : d.error_length != 0 ? d.error_length : text.size() - at;
        const std::string_view part = text.substr(at, n);
        if (!d.ok() || is_control(d.code_point)) append_hex(out, part);
        else out += part;
        at += n;
    }
    return out;
}

std::string escape_untrusted(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return escape_untrusted(text);
    const std::string_view start = text.substr(0, utf8::prefix_length(text, max_bytes));
    return fmt::format("{}\u2026 ({} bytes in all)", escape_untrusted(start), text.size());
}

namespace {

// A path's own text: bytes here, UTF-16 on Windows. A template, so that each target compiles
// only its own branch.
template <typename Native>
std::string escape_native(const Native& native, std::size_t max_bytes) {
    if constexpr (sizeof(typename Native::value_type) == 1)
        return escape_untrusted(std::string_view(native.data(), native.size()), max_bytes);
    else return escape_untrusted(utf8::from_utf16_lossy(std::u16string(native.begin(), native.end())), max_bytes);
}

}  // namespace

std::string escape_untrusted_path(const std::filesystem::path& path, std::size_t max_bytes) {
    return escape_native(path.native(), max_bytes);
}

}  // namespace nolt
