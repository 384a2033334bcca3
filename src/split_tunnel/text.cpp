#include "split_tunnel/text.hpp"

#include "common/codec.hpp"
#include "common/utf8.hpp"

#include <cwctype>
#include <locale.h>

namespace nolt::split_tunnel {
namespace {

locale_t utf8_locale() {
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return loc;
}

// Per code point through the C library's Unicode tables; bytes that are not UTF-8 stay.
template <bool Upper>
void map_case(std::string_view s, std::string& out) {
    out.clear();
    out.reserve(s.size());
    const locale_t loc = utf8_locale();
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out.push_back(Upper ? (b >= 'a' && b <= 'z' ? char(b - 32) : char(b))
                                : (b >= 'A' && b <= 'Z' ? char(b + 32) : char(b)));
            ++i;
            continue;
        }
        const utf8::Decoded d = utf8::decode(s, i);
        if (!d.ok() || loc == locale_t(0)) {
            const std::size_t n = d.ok() ? d.length : std::max<std::size_t>(d.error_length, 1);
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        utf8::append(out, char32_t(Upper ? towupper_l(wint_t(d.code_point), loc) : towlower_l(wint_t(d.code_point), loc)));
        i += d.length;
    }
}

template <bool Upper>
std::string map_case(std::string_view s) {
    std::string out;
    map_case<Upper>(s, out);
    return out;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) { return trim_unicode_whitespace(s); }
std::string unicode_lower(std::string_view s) { return map_case<false>(s); }
void unicode_lower_into(std::string_view s, std::string& out) { map_case<false>(s, out); }
std::string unicode_upper(std::string_view s) { return map_case<true>(s); }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return out;
}

}  // namespace nolt::split_tunnel
