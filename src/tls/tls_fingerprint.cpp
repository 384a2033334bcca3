/*
 * Converts between profiles and their names: a lenient lookup that returns nothing on a miss, and
 * a strict one that returns an error. The strict pair works from the parallel arrays, whose order
 * must match the enum values.
 */
#include "tls/tls_fingerprint.hpp"

#include <fmt/format.h>

#include <string>

namespace nolt::tls {

std::optional<TlsFingerprint> from_name(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) {
        // Folds ASCII letters alone, independent of the locale: "Chrome120" becomes "chrome120".
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "chrome" || lower == "chrome120") return TlsFingerprint::Chrome;
    if (lower == "firefox" || lower == "firefox120") return TlsFingerprint::Firefox;
    if (lower == "safari" || lower == "safari17") return TlsFingerprint::Safari;
    if (lower == "none" || lower == "standard") return TlsFingerprint::None;
    return std::nullopt;
}

std::string_view to_config_name(TlsFingerprint fp) {
    auto i = static_cast<std::size_t>(fp);
    // A value cast from outside the enum, such as 4, gives "?" instead of reading past the array.
    return i < kTlsFingerprintNames.size() ? kTlsFingerprintNames[i] : std::string_view("?");
}

Result<TlsFingerprint> parse_config_name(std::string_view text) {
    for (std::size_t i = 0; i < kTlsFingerprintNames.size(); ++i) {
        if (text == kTlsFingerprintNames[i]) return kAllTlsFingerprints[i];
    }
    return fail(
        make_error("unknown variant `{}`, expected one of `Chrome`, `Firefox`, `Safari`, `None`", text));
}

}  // namespace nolt::tls
