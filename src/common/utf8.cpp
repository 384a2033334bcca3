#include "common/utf8.hpp"

namespace nolt::utf8 {

namespace {

bool continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// The range the second byte of a sequence must fall in; the lead byte alone leaves
// overlong forms, surrogates and values past U+10FFFF open, the second byte closes them.
bool second_byte_fits(std::uint8_t lead, std::uint8_t b) {
    switch (lead) {
        case 0xE0: return b >= 0xA0 && b <= 0xBF;
        case 0xED: return b >= 0x80 && b <= 0x9F;
        case 0xF0: return b >= 0x90 && b <= 0xBF;
        case 0xF4: return b >= 0x80 && b <= 0x8F;
        default: return continuation(b);
    }
}

}  // namespace

std::size_t prefix_length(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text.size();
    std::size_t cut = max_bytes;
    for (std::size_t back = 0; back < 3 && cut > 0 && continuation(static_cast<std::uint8_t>(text[cut])); ++back) --cut;
    return cut;
}

Decoded decode(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    if (lead < 0x80) return {lead, 1, 0};
    std::size_t width = 0;
    char32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) width = 2, cp = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF) width = 3, cp = lead & 0x0F;
    else if (lead >= 0xF0 && lead <= 0xF4) width = 4, cp = lead & 0x07;
    else return {0, 0, 1};
    for (std::size_t k = 1; k < width; ++k) {
        if (at + k >= text.size()) return {0, 0, 0};
        const std::uint8_t b = byte(at + k);
        if (k == 1 ? !second_byte_fits(lead, b) : !continuation(b)) return {0, 0, k};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, width, 0};
}

Decoded decode_before(std::string_view text, std::size_t end) {
    std::size_t start = end;
    for (int k = 0; k < 4 && start > 0; ++k) {
        --start;
        if (!continuation(static_cast<std::uint8_t>(text[start]))) {
            const Decoded d = decode(text, start);
            if (d.ok() && d.length == end - start) return d;
            return {};
        }
    }
    return {};
}

std::optional<Utf8Error> first_error(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // ASCII runs are the common case.
        if (static_cast<std::uint8_t>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const Decoded d = decode(text, i);
        if (!d.ok()) return Utf8Error{i, d.error_length};
        i += d.length;
    }
    return std::nullopt;
}

void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string to_valid_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const Decoded d = decode(text, at);
        if (d.ok()) {
            out.append(text.substr(at, d.length));
            at += d.length;
        } else {
            out += "\xEF\xBF\xBD";
            at += d.error_length != 0 ? d.error_length : text.size() - at;
        }
    }
    return out;
}

}  // namespace nolt::utf8
