#pragma once
// The browser profiles the TLS client can imitate, and their names in the
// configuration file and on the command line.
#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nolt::tls {

enum class TlsFingerprint : std::uint8_t { Chrome = 0, Firefox = 1, Safari = 2, None = 3 };

// Every profile in declaration order; index == underlying value.
inline constexpr std::array<TlsFingerprint, 4> kAllTlsFingerprints{
    TlsFingerprint::Chrome, TlsFingerprint::Firefox, TlsFingerprint::Safari, TlsFingerprint::None};

// The configuration-file names, index == underlying value: "Chrome", "Firefox", "Safari", "None".
inline constexpr std::array<std::string_view, 4> kTlsFingerprintNames{"Chrome", "Firefox", "Safari", "None"};

// Lenient lookup for the command line: case-insensitive, with the versioned aliases
// ("chrome120", "firefox120", "safari17") and "standard" for None. Never fails.
std::optional<TlsFingerprint> from_name(std::string_view name);

// The exact configuration-file name of a profile.
std::string_view to_config_name(TlsFingerprint fp);

// Strict configuration-file read: exactly one of the four names, case-sensitive.
// Anything else fails with
//   unknown variant `<text>`, expected one of `Chrome`, `Firefox`, `Safari`, `None`
Result<TlsFingerprint> parse_config_name(std::string_view text);

// Profile used when the configuration does not name one.
inline constexpr TlsFingerprint kDefaultTlsFingerprint = TlsFingerprint::Chrome;

}  // namespace nolt::tls

namespace nolt {
using tls::TlsFingerprint;
}
