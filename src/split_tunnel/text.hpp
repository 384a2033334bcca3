#pragma once
// Text rules of the rule files and name matching: Unicode white space trimming and
// Unicode case mapping (simple, per code point), with an ASCII fast path.
#include <string>
#include <string_view>

namespace nolt::split_tunnel {

std::string_view trim_unicode(std::string_view s);
std::string unicode_lower(std::string_view s);
std::string unicode_upper(std::string_view s);
std::string ascii_lower(std::string_view s);

// True when the set holds the name or the part of it after any of its dots: the name
// itself and every parent, by whole labels. `Set` looks up std::string_view keys.
template <typename Set>
bool name_or_parent_in(const Set& set, std::string_view name) {
    if (set.contains(name)) return true;
    for (std::size_t dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1))
        if (set.contains(name.substr(dot + 1))) return true;
    return false;
}

}  // namespace nolt::split_tunnel
