#include "client/main/args.hpp"

#include "tls/tls_fingerprint.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nolt::client {
namespace {

std::variant<Args, ArgsExit> parse(std::vector<std::string> words) {
    words.insert(words.begin(), "nolt");
    return parse_args(words);
}

TEST(Args, NoArgumentsGiveDefaults) {
    auto r = parse({});
    ASSERT_TRUE(std::holds_alternative<Args>(r));
    const auto& a = std::get<Args>(r);
    EXPECT_EQ(a.config, "client.toml");
    EXPECT_FALSE(a.server || a.bundle || a.fingerprint || a.dashboard_listen || a.command);
    EXPECT_EQ(a.verbose, 0);
    EXPECT_FALSE(a.disconnect);
}

TEST(Args, OptionsAndSubcommandsAreRead) {
    struct Case {
        std::vector<std::string> words;
        std::function<void(const Args&)> check;
    };
    const Case cases[] = {
        {{"-vvv"}, [](const Args& a) { EXPECT_EQ(a.verbose, 3); }},
        {{"-v", "-v"}, [](const Args& a) { EXPECT_EQ(a.verbose, 2); }},
        {{"-v", "status"},
         [](const Args& a) {
             EXPECT_EQ(a.verbose, 1);
             EXPECT_EQ(a.command, Commands(commands::Status{5}));
         }},
        {{"-c", "x.json", "--server", "wss://h/p", "--bundle", "b.json", "--fingerprint", "FireFox120",
          "--dashboard-listen", "0.0.0.0:1", "--disconnect"},
         [](const Args& a) {
             EXPECT_EQ(a.config, "x.json");
             EXPECT_EQ(a.server, "wss://h/p");
             EXPECT_EQ(a.bundle, std::filesystem::path("b.json"));
             EXPECT_EQ(a.fingerprint, "FireFox120");
             EXPECT_EQ(a.dashboard_listen, "0.0.0.0:1");
             EXPECT_TRUE(a.disconnect);
         }},
        {{"keygen", "--key-type", "rsa", "-o", "k.key"},
         [](const Args& a) { EXPECT_EQ(a.command, Commands(commands::Keygen{"rsa", "k.key"})); }},
        {{"keygen"}, [](const Args& a) { EXPECT_EQ(a.command, Commands(commands::Keygen{})); }},
        {{"pubkey", "--key", "id.key"},
         [](const Args& a) { EXPECT_EQ(a.command, Commands(commands::Pubkey{"id.key", "public.key"})); }},
        {{"status", "-e", "0"}, [](const Args& a) { EXPECT_EQ(a.command, Commands(commands::Status{0})); }},
        {{"status", "--entries", "100"},
         [](const Args& a) { EXPECT_EQ(a.command, Commands(commands::Status{100})); }},
        {{"status", "-e", "+7"}, [](const Args& a) { EXPECT_EQ(a.command, Commands(commands::Status{7})); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        auto r = parse(c.words);
        ASSERT_TRUE(std::holds_alternative<Args>(r)) << std::get<ArgsExit>(r).err;
        c.check(std::get<Args>(r));
    }
}

TEST(Args, UsageErrorsExitWithTwoOnStandardError) {
    const std::vector<std::vector<std::string>> cases = {
        {"pubkey"},                         // --key is required
        {"status", "-e", "-1"},             // not a non-negative number
        {"status", "-e", "+"},
        {"status", "-e", "x"},
        {"status", "-e", "0x10"},           // decimal only
        {"status", "-v"},                   // -v belongs before the subcommand
        {"--server", "a", "--server", "b"},  // value options may be given once
        {"--disconnect", "--disconnect"},   // so may the flag
        {"keygen", "-o", "a", "-o", "b"},
        {"--bogus"},
        {"frobnicate"},
        {"--server"},                       // missing value
        {"--server", "\xff\xfe"},           // not Unicode text
        {"keygen", "status"},               // one subcommand at most
    };
    for (const auto& words : cases) {
        SCOPED_TRACE(::testing::PrintToString(words));
        auto r = parse(words);
        ASSERT_TRUE(std::holds_alternative<ArgsExit>(r));
        const auto& e = std::get<ArgsExit>(r);
        EXPECT_EQ(e.exit_code, 2);
        EXPECT_TRUE(e.out.empty());
        EXPECT_NE(e.err.find("Usage: nolt"), std::string::npos) << e.err;
    }
}

TEST(Args, HelpAndVersionGoToStandardOutput) {
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"--version"}, {"nolt 1.4.0\n"}},
        {{"-V"}, {"nolt 1.4.0\n"}},
        {{"--help"},
         {"N-OLT Client - A stealth VPN with Double Ratchet encryption", "--config", "client.toml",
          "Configuration file", "Server address (overrides config)", "Path to server prekey bundle JSON file",
          "TLS fingerprint for DPI resistance (chrome, firefox, safari, none)",
          "Enable the stats dashboard and set its HTTP listen address (e.g. 127.0.0.1:9800)",
          "Enable verbose logging", "nolt-service to delete every Nolt WFP filter and exit \u2014 the",
          "Print help", "Print version", "keygen", "Generate new identity key", "pubkey",
          "Extract public key from identity file", "status", "Show VPN status", "help",
          "Print this message or the help of the given subcommand(s)"}},
        {{"-h"}, {"Show VPN status"}},
        {{"help"}, {"Show VPN status"}},
        {{"help", "pubkey"}, {"Input identity key file", "Output public key file", "public.key"}},
        {{"keygen", "--help"}, {"Key type (ed25519)", "Output file path", "identity.key"}},
        {{"status", "-h"}, {"Number of historical entries to show"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        auto r = parse(c.words);
        ASSERT_TRUE(std::holds_alternative<ArgsExit>(r));
        const auto& e = std::get<ArgsExit>(r);
        EXPECT_EQ(e.exit_code, 0);
        EXPECT_TRUE(e.err.empty());
        for (const auto& text : c.expected) EXPECT_NE(e.out.find(text), std::string::npos) << text << "\n" << e.out;
    }
}

// A name the help offers for --fingerprint that selects nothing would leave the profile
// as configured without a word: every one listed must select one, and every profile must
// be listed.
TEST(Args, FingerprintHelpListsTheNamesThatSelectAProfile) {
    auto r = parse({"--help"});
    ASSERT_TRUE(std::holds_alternative<ArgsExit>(r));
    const std::string& help = std::get<ArgsExit>(r).out;
    const std::string lead = "TLS fingerprint for DPI resistance (";
    const auto begin = help.find(lead);
    ASSERT_NE(begin, std::string::npos) << help;
    const auto end = help.find(')', begin);
    ASSERT_NE(end, std::string::npos);
    std::set<TlsFingerprint> selected;
    std::string_view names(help.data() + begin + lead.size(), end - begin - lead.size());
    for (std::string_view rest = names; !rest.empty();) {
        const auto comma = rest.find(", ");
        const std::string name(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
        const auto fp = tls::from_name(name);
        ASSERT_TRUE(fp.has_value()) << "\"" << name << "\" selects no profile";
        selected.insert(*fp);
    }
    EXPECT_EQ(selected, std::set<TlsFingerprint>(std::begin(tls::kAllTlsFingerprints), std::end(tls::kAllTlsFingerprints)));
}

TEST(Args, HelpOfAnUnknownSubcommandIsAUsageError) {
    auto r = parse({"help", "nosuch"});
    ASSERT_TRUE(std::holds_alternative<ArgsExit>(r));
    const auto& e = std::get<ArgsExit>(r);
    EXPECT_EQ(e.exit_code, 2);
    EXPECT_TRUE(e.out.empty());
    EXPECT_TRUE(e.err.starts_with("error: unrecognized subcommand 'nosuch'\n")) << e.err;
    // `help help` describes `help` itself.
    auto h = parse({"help", "help"});
    ASSERT_TRUE(std::holds_alternative<ArgsExit>(h));
    EXPECT_EQ(std::get<ArgsExit>(h).exit_code, 0);
    EXPECT_NE(std::get<ArgsExit>(h).out.find("The subcommand whose help to print"), std::string::npos);
}

}  // namespace
}  // namespace nolt::client
