#include "split_tunnel/text.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace nolt::split_tunnel {
namespace {

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Decodes one code point at s[i] (valid UTF-8 assumed; a stray byte reads as itself).
char32_t decode(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    int extra = b >= 0xf0 ? 3 : b >= 0xe0 ? 2 : b >= 0xc0 ? 1 : 0;
    if (i + extra >= s.size() + (extra ? 0 : 1)) extra = 0;
    char32_t c = extra == 0 ? b : extra == 1 ? b & 0x1f : extra == 2 ? b & 0x0f : b & 0x07;
    for (int k = 1; k <= extra; ++k) c = c << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    i += extra + 1;
    return c;
}

void encode(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xc0 | c >> 6));
        out.push_back(char(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
        out.push_back(char(0xe0 | c >> 12));
        out.push_back(char(0x80 | (c >> 6 & 0x3f)));
        out.push_back(char(0x80 | (c & 0x3f)));
    } else {
        out.push_back(char(0xf0 | c >> 18));
        out.push_back(char(0x80 | (c >> 12 & 0x3f)));
        out.push_back(char(0x80 | (c >> 6 & 0x3f)));
        out.push_back(char(0x80 | (c & 0x3f)));
    }
}

locale_t utf8_locale() {
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return loc;
}

template <bool Upper>
std::string map_case(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const locale_t loc = utf8_locale();
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out.push_back(Upper ? (b >= 'a' && b <= 'z' ? char(b - 32) : char(b)) : (b >= 'A' && b <= 'Z' ? char(b + 32) : char(b)));
            ++i;
            continue;
        }
        const std::size_t start = i;
        const char32_t c = decode(s, i);
        if (loc == locale_t(0)) {
            out.append(s.substr(start, i - start));
            continue;
        }
        const auto mapped = Upper ? towupper_l(wint_t(c), loc) : towlower_l(wint_t(c), loc);
        encode(out, char32_t(mapped));
    }
    return out;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t i = begin;
        if (!is_unicode_space(decode(s, i))) break;
        begin = i;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
        std::size_t i = start;
        if (!is_unicode_space(decode(s, i))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string unicode_lower(std::string_view s) { return map_case<false>(s); }
std::string unicode_upper(std::string_view s) { return map_case<true>(s); }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return out;
}

}  // namespace nolt::split_tunnel
