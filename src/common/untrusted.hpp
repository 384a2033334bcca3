#pragma once
// Texts that come from outside the program: names and targets a proxy client asks for,
// HTTP header values, DNS query names, a server's error text, a request on the service's
// pipe. Wherever such a text reaches a log line (directly or inside an error message) it
// is wrapped in `untrusted(...)`, so it can neither forge a line of its own (CR, LF) nor
// hand the terminal an escape sequence:
//
//     NOLT_DEBUG("SOCKS5 target: {}", untrusted(target));
//     make_error("Failed to resolve {}", untrusted(host));
#include <fmt/format.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace nolt {

// The text with every control character and every byte of invalid UTF-8 written as \xNN
// (two lower-case hex digits per byte); everything else, a backslash included, unchanged.
// Control characters are the C0 controls (tab and line breaks too), DEL, the C1
// controls U+0080..U+009F (terminals act on some of those as well: U+009B starts a
// control sequence like ESC [) and the line and paragraph separators U+2028 and U+2029
// (a line break to many viewers of a log); each byte of their UTF-8 is written as \xNN.
// Escaping an escaped text again changes nothing.
std::string escape_untrusted(std::string_view text);

// The same for at most the first `max_bytes` bytes of the text, cut where a character
// starts; a text that was longer goes on with "… ({N} bytes in all)". For a text whose
// length someone outside chooses, so that a line of the log stays bounded.
std::string escape_untrusted(std::string_view text, std::size_t max_bytes);

// A text from outside, for a format argument; it borrows the text.
struct Untrusted {
    std::string_view text;
    std::size_t max_bytes = static_cast<std::size_t>(-1);
};
inline Untrusted untrusted(std::string_view text) { return Untrusted{text}; }
inline Untrusted untrusted(std::string_view text, std::size_t max_bytes) { return Untrusted{text, max_bytes}; }
// The bound most log lines take for one outside text: a host name or a server's message
// fits whole, a file's content does not.
inline constexpr std::size_t kUntrustedLineBytes = 512;

// A path, for a log line or an error: whoever named it (a setting, the command line, the
// environment, a folder's listing), its text is escaped as escape_untrusted escapes and cut
// after `max_bytes`, so that neither a line feed nor a length of its choosing reaches the log
// as it is. Its text is the path's bytes here, its UTF-16 as UTF-8 on Windows (a lone
// surrogate shown as U+FFFD). It borrows the path.
struct UntrustedPath {
    const std::filesystem::path* path;
    std::size_t max_bytes;
};
// Long enough for any path a user means, far below the longest the system takes.
inline constexpr std::size_t kUntrustedPathBytes = 1024;
inline UntrustedPath untrusted_path(const std::filesystem::path& path, std::size_t max_bytes = kUntrustedPathBytes) {
    return UntrustedPath{&path, max_bytes};
}
std::string escape_untrusted_path(const std::filesystem::path& path, std::size_t max_bytes = kUntrustedPathBytes);

}  // namespace nolt

// Formats like a string (width and alignment apply to the escaped text).
template <>
struct fmt::formatter<nolt::Untrusted> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const nolt::Untrusted& u, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(nolt::escape_untrusted(u.text, u.max_bytes), ctx);
    }
};

template <>
struct fmt::formatter<nolt::UntrustedPath> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const nolt::UntrustedPath& u, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(nolt::escape_untrusted_path(*u.path, u.max_bytes), ctx);
    }
};
