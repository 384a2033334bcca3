/*
 * Checks the two ways of turning text into a TlsFingerprint. from_name is lenient: it ignores
 * case, takes certain version suffixes and knows `Standard` as a word for None. parse_config_name
 * accepts only the exact spelling that to_config_name writes, and its error lists the four
 * choices.
 */
#include "tls/tls_fingerprint.hpp"

#include <gtest/gtest.h>

namespace nolt::tls {
namespace {

TEST(TlsFingerprintFromName, MatchesTheEightWordsInAnyCase) {
    struct Case {
        const char* text;
        std::optional<TlsFingerprint> want;
    };
    // A suffix counts only as part of a whole known word, so `chrome120` matches and `chrome121`
    // does not.
    const Case cases[] = {
        {"chrome", TlsFingerprint::Chrome},
        {"CHROME120", TlsFingerprint::Chrome},
        {"Chrome", TlsFingerprint::Chrome},
        {"firefox", TlsFingerprint::Firefox},
        {"FireFox120", TlsFingerprint::Firefox},
        {"safari", TlsFingerprint::Safari},
        {"Safari17", TlsFingerprint::Safari},
        {"none", TlsFingerprint::None},
        {"NONE", TlsFingerprint::None},
        {"Standard", TlsFingerprint::None},
        // Unknown browsers, near misses and untrimmed text give nothing.
        {"ios", std::nullopt},
        {"android", std::nullopt},
        {"edge", std::nullopt},
        {" chrome", std::nullopt},
        {"chrome ", std::nullopt},
        {"chrome121", std::nullopt},
        {"", std::nullopt},
        {"safari 17", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(from_name(c.text), c.want) << '"' << c.text << '"';
    }
}

TEST(TlsFingerprintConfigName, AcceptsExactlyTheFourNames) {
    for (TlsFingerprint fp : kAllTlsFingerprints) {
        auto parsed = parse_config_name(to_config_name(fp));
        ASSERT_TRUE(parsed.ok()) << to_config_name(fp);
        EXPECT_EQ(*parsed, fp);
    }
    // Pins the numeric values at both ends and the one-byte size, so moving Chrome or None or
    // widening the type fails here.
    EXPECT_EQ(static_cast<int>(TlsFingerprint::Chrome), 0);
    EXPECT_EQ(static_cast<int>(TlsFingerprint::None), 3);
    EXPECT_EQ(sizeof(TlsFingerprint), 1u);
    EXPECT_EQ(kDefaultTlsFingerprint, TlsFingerprint::Chrome);

    // `chrome`, `chrome120` and `Standard` are words from_name knows; here they must fail.
    for (const char* text : {"chrome", "CHROME", "chrome120", "Standard", "", " Chrome"}) {
        auto parsed = parse_config_name(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_EQ(
            parsed.error().message(),
            fmt::format("unknown variant `{}`, expected one of `Chrome`, `Firefox`, `Safari`, `None`", text));
    }
}

}  // namespace
}  // namespace nolt::tls
