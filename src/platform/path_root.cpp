#include "platform/path_root.hpp"

namespace nolt::platform {

namespace {

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }
bool is_letter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
bool is_dots(std::u16string_view name) { return name == u"." || name == u".."; }

bool starts_with_nocase(std::u16string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char16_t c = text[i];
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
        if (c != static_cast<char16_t>(prefix[i])) return false;
    }
    return true;
}

PathSplit unsupported(std::string why) {
    PathSplit split;
    split.unsupported = std::move(why);
    return split;
}

// The text up to the next separator (`verbatim`: "\" only), and the rest past it.
std::u16string_view take_name(std::u16string_view& rest, bool verbatim) {
    std::size_t end = 0;
    while (end < rest.size() && !(verbatim ? rest[end] == u'\\' : is_separator(rest[end]))) ++end;
    const std::u16string_view name = rest.substr(0, end);
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    return name;
}

// The elements below a root as Win32 reads them, GetFullPathNameW's way.
void add_elements(PathSplit& split, std::u16string_view rest) {
    while (!rest.empty()) {
        const std::u16string_view name = take_name(rest, false);
        if (name.empty() || name == u".") continue;
        if (name == u"..") {
            if (!split.elements.empty()) split.elements.pop_back();
            continue;
        }
        split.elements.emplace_back(name);
    }
}

// The elements of a "\\?\" path, which Windows takes literally: a "." or ".." there would be
// a name of its own to the file system, an empty one or a "/" in one names nothing. None is
// given a meaning of ours; the path is refused. One "\" may end it.
bool add_verbatim_elements(PathSplit& split, std::u16string_view rest) {
    while (!rest.empty()) {
        const std::u16string_view name = take_name(rest, true);
        if (name.empty() || is_dots(name) || name.find(u'/') != std::u16string_view::npos) return false;
        split.elements.emplace_back(name);
    }
    return true;
}

// "server\share" at the start of `rest` (either separator unless `verbatim`), taken off it.
bool take_share(std::u16string_view& rest, bool verbatim, std::u16string& server, std::u16string& share) {
    server = take_name(rest, verbatim);
    share = take_name(rest, verbatim);
    return !server.empty() && !share.empty() && !is_dots(server) && !is_dots(share);
}

constexpr const char* kNoShare = "a UNC path without a server and a share (\\\\server\\share\\...)";
constexpr const char* kVerbatimNoShare = "a \\\\?\\UNC path without a server and a share (\\\\?\\UNC\\server\\share\\...)";
constexpr const char* kVerbatimElement =
    "a \\\\?\\ path with an empty, \".\" or \"..\" element or a \"/\" in one (a \\\\?\\ path is taken literally)";

constexpr const char* kVerbatimOther =
    "a \\\\?\\ path to a volume or another object (\\\\?\\Volume{...}, \\\\?\\GLOBALROOT\\...), not "
    "\\\\?\\C:\\... or \\\\?\\UNC\\server\\share\\...";

PathSplit split_verbatim(std::u16string_view rest) {
    PathSplit split;
    if (rest.size() >= 2 && is_letter(rest[0]) && rest[1] == u':') {
        if (rest.size() == 2) return unsupported("a \\\\?\\ path to a drive's volume rather than a folder on it (\\\\?\\C:)");
        if (rest[2] != u'\\') return unsupported(kVerbatimOther);
        split.form = PathForm::VerbatimDrive;
        split.root = u"\\\\?\\";
        split.root += rest.substr(0, 2);
        split.root += u'\\';
        rest.remove_prefix(3);
    } else if (starts_with_nocase(rest, "UNC") && (rest.size() == 3 || rest[3] == u'\\')) {
        rest.remove_prefix(rest.size() == 3 ? 3 : 4);
        std::u16string server, share;
        if (!take_share(rest, true, server, share)) return unsupported(kVerbatimNoShare);
        split.form = PathForm::VerbatimUnc;
        split.root = u"\\\\?\\UNC\\" + server + u"\\" + share + u"\\";
    } else {
        return unsupported(kVerbatimOther);
    }
    if (!add_verbatim_elements(split, rest)) return unsupported(kVerbatimElement);
    return split;
}

}  // namespace

PathSplit split_path_root(std::u16string_view text) {
    const std::size_t n = text.size();
    if (n >= 4 && text.substr(0, 4) == u"\\\\?\\") return split_verbatim(text.substr(4));
    // "\\.\", "\\?" on its own, and the same with "/": the devices' namespace.
    if (n >= 3 && is_separator(text[0]) && is_separator(text[1]) && (text[2] == u'.' || text[2] == u'?') &&
        (n == 3 || is_separator(text[3])))
        return unsupported("a device path (\\\\.\\...)");
    if (n >= 4 && text.substr(0, 4) == u"\\??\\") return unsupported("a path of the object manager's (\\??\\...)");
    PathSplit split;
    if (n >= 2 && is_separator(text[0]) && is_separator(text[1])) {
        std::u16string_view rest = text.substr(2);
        std::u16string server, share;
        if (!take_share(rest, false, server, share)) return unsupported(kNoShare);
        split.form = PathForm::Unc;
        split.root = u"\\\\" + server + u"\\" + share + u"\\";
        add_elements(split, rest);
        return split;
    }
    if (n >= 2 && is_letter(text[0]) && text[1] == u':') {
        if (n == 2 || !is_separator(text[2]))
            return unsupported("a path relative to a drive's own current folder (C:folder)");
        split.form = PathForm::Drive;
        split.root = std::u16string(text.substr(0, 2)) + u"\\";
        add_elements(split, text.substr(3));
        return split;
    }
    split.form = PathForm::Relative;
    return split;
}

}  // namespace nolt::platform
