/*
 * Checks how a client configuration file, TOML or JSON, becomes a ClientConfig, and which message
 * a file gets that does not. The load tests write a text into a ScratchDir, pass the path to
 * ClientConfig::load and compare the whole record with one built from defaults(), or the whole
 * error chain with a literal. Comparing whole records means a key that leaks into a neighbouring
 * field is noticed too. The last tests need no file: they call the extension, proxy mode, pool
 * check and data folder functions directly. One test swaps the process-wide spdlog logger and has
 * to put it back before it can return.
 */
#include "client/config/client_config.hpp"
#include "client/config/file_text.hpp"
#include "support/config_test_util.hpp"
#include "support/file_errors.hpp"
#include "platform/known_folders.hpp"
#include "platform/platform.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include <cmath>
#include <limits>

namespace nolt::client {
namespace {

using nolt::testing::ScratchDir;

// Builds the path from the source directory fixed at compile time, so the fixtures are found
// whatever the working directory of the test run is.
std::filesystem::path fixture(const char* name) {
    return std::filesystem::path(NOLT_SOURCE_DIR) / "tests/client/fixtures" / name;
}

// What both fixtures describe.
ClientConfig full_config() {
    // Starts from an empty record rather than defaults(), so a value expected here is written out
    // below and cannot come from the built-in ones.
    ClientConfig c;
    c.server_address = "wss://vpn.example.test:8443/tunnel";
    c.sni_hostname = "cdn.example.test";
    c.identity_key_file = "keys/me.key";
    c.server_public_key = "ignored";
    c.prekey_bundle = "bundles/default.json";
    c.tls_fingerprint = TlsFingerprint::Firefox;
    c.data_dir = "state";
    // This and the other braced sections are filled by position. Moving a field in one of these
    // structs moves the values with it, and between two fields of the same type the compiler will
    // not object.
    c.socks5 = {"127.0.0.1:2080", false, true, "alice", "secret", true, Socks5Mode::Pooled, "/m", 2, 3, 16, 120,
                32, 0.1};
    c.tun = {true, "nolt0", "10.0.0.2", {"9.9.9.9"}, {"10.0.0.0/8"}, 1380};
    c.performance = {8, 1024, 2048, 2};
    c.split_tunnel = {true, "bn.txt", "bd.txt", "tn.txt", "td.txt", 60, {"CN", "IR"}, true, "ads.txt",
                      {"192.168.0.0/16"}, "ips.txt"};
    c.network = {false, false, false, 60, 10, {"9.9.9.9:53"}};
    c.server_identity = {"ik:1:abc", false, "kh.json", false, true, nullptr};
    c.http_proxy = {true, "127.0.0.1:3128", true, "bob", "pw", true, "/h"};
    c.dns_proxy = {true, "127.0.0.1:53", {"9.9.9.9"}};
    c.dashboard = {true, "0.0.0.0:9900", {"10.0.0.0/8"}};
    // The first entry sets both optional fields and the second leaves both out, so the fixtures
    // cover an array of tables with and without them.
    c.server = {{"eu", "wss://eu.example.test/ws", "eu-cdn.example.test", "bundles/eu.json", "ik:1:def"},
                {"us", "wss://us.example.test", std::nullopt, "bundles/us.json", std::nullopt}};
    // The second rule has an empty address list, which checks that a rule may carry domains alone.
    c.routing = {{"eu", {{"*.eu.test"}, {"10.1.0.0/16"}}}, {"us", {{"*.us.test"}, {}}}};
    return c;
}

// Both formats are held against one expected record, so a key that one reader takes differently
// from the other fails here. A new key belongs in both fixtures and in full_config together.
TEST(ClientConfigLoad, FixturesWithEverySectionReadTheSame) {
    for (const char* name : {"client_full.toml", "client_full.json"}) {
        SCOPED_TRACE(name);
        auto c = ClientConfig::load(fixture(name));
        // The check is fatal because the next lines dereference the result, which holds no record
        // when the load failed.
        ASSERT_TRUE(c.ok()) << c.error().format_chain();
        EXPECT_EQ(*c, full_config());
        EXPECT_EQ(c->socks5.effective_mode(), Socks5Mode::Pooled);
    }
}

// Covers documents that set nothing: an empty TOML file, an empty JSON object, an empty JSON array
// (the positional form with no elements), and keys that the records do not have. Unknown keys are
// passed over whatever they hold, even a mixed array or a null.
TEST(ClientConfigLoad, EmptyDocumentsGiveTheBuiltInRecord) {
    ScratchDir dir;
    const ClientConfig defaults = ClientConfig::defaults();
    // These values are written out because the loop below compares with defaults() itself, and
    // would still pass if a default were changed by accident.
    EXPECT_EQ(defaults.server_address, "wss://localhost:443/api/v1/ws");
    EXPECT_EQ(defaults.identity_key_file, "identity.key");
    EXPECT_EQ(defaults.tls_fingerprint, TlsFingerprint::Chrome);
    EXPECT_EQ(defaults.data_dir, default_data_dir());
    // The first pair is spelled out because it fixes the element type; the bare braces after it
    // are then converted to that type.
    for (auto [name, text] : {std::pair{"a.toml", ""}, {"b.json", "{}"}, {"c.json", " [ ] \n"},
                              {"d.toml", "unknown = 1\n[unknown_table]\nx = [1, \"a\"]\n"},
                              {"e.json", R"({"unknown": {"x": [null]}})"}}) {
        SCOPED_TRACE(name);
        auto c = ClientConfig::load(dir.write(name, text));
        ASSERT_TRUE(c.ok()) << c.error().format_chain();
        EXPECT_EQ(*c, defaults);
    }
}

// An empty section takes the per-key defaults; only [tun]'s differ from its whole-section ones.
TEST(ClientConfigLoad, EmptySectionsVersusAbsentSections) {
    ScratchDir dir;
    // Names nine sections and gives no key in them, so whatever the loaded record holds there
    // comes from the per-key defaults.
    const std::string all_empty =
        "[socks5]\n[tun]\n[performance]\n[split_tunnel]\n[network]\n[server_identity]\n"
        "[http_proxy]\n[dns_proxy]\n[dashboard]\n";
    auto c = ClientConfig::load(dir.write("c.toml", all_empty));
    ASSERT_TRUE(c.ok()) << c.error().format_chain();
    ClientConfig expected = ClientConfig::defaults();
    expected.tun.dns_servers = {"1.1.1.1"};
    expected.tun.routes = {};
    EXPECT_EQ(*c, expected);
    EXPECT_EQ(ClientConfig::defaults().tun.dns_servers, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
    EXPECT_EQ(ClientConfig::defaults().tun.routes, (std::vector<std::string>{"0.0.0.0/0"}));

    // Present keys win even when empty.
    auto d = ClientConfig::load(dir.write("d.toml", "[dns_proxy]\nnameservers = []\n[dashboard]\nallow_cidrs = []\n"));
    ASSERT_TRUE(d.ok()) << d.error().format_chain();
    // An empty list in the file stays empty; the default list is not put back in its place.
    EXPECT_TRUE(d->dns_proxy.nameservers.empty());
    EXPECT_TRUE(d->dashboard.allow_cidrs.empty());
    // The table was present but did not give this key, so the default still fills it next to the
    // empty list.
    EXPECT_EQ(d->dashboard.listen_address, "127.0.0.1:9800");
}

// Pins the full text of load errors, position included. Lines and columns count from 1, but the
// formats point at different ends of a value: in `socks5 = 5` column 10 is where the 5 starts,
// while in `{"socks5": null}` the null fills columns 12 to 15 and column 15 is reported.
TEST(ClientConfigLoad, BrokenInputsFailWithTheirMessage) {
    struct Case {
        // The name picks the reader, and its case counts: "client.TOML" is refused with the
        // extension quoted as written. A bare ".toml" has no extension, so nothing follows the
        // colon in its message.
        const char* file;
        // A std::string rather than a pointer, since one case is put together with +.
        std::string text;
        // Compared with the whole chain, so an added outer context would fail the case as well.
        std::string message;
    };
    const Case cases[] = {
        {"client.TOML", "", "Unsupported config format: TOML"},
        {"client.Json", "{}", "Unsupported config format: Json"},
        {"client", "", "Unsupported config format: "},
        {".toml", "", "Unsupported config format: "},
        {"bad.toml", "tls_fingerprint = \"chrome\"\n",
         "unknown variant `chrome`, expected one of `Chrome`, `Firefox`, `Safari`, `None` at line 1 column 19"},
        {"bad.json", R"({"server_address": "a", "server_address": "b"})",
         "duplicate field `server_address` at line 1 column 40"},
        {"bad.json", R"({"socks5": null})", "invalid type: null, expected struct Socks5Config at line 1 column 15"},
        {"bad.toml", "socks5 = 5\n", "invalid type: integer `5`, expected struct Socks5Config at line 1 column 10"},
        {"bad.toml", "tun = \"x\"\n", "invalid type: string \"x\", expected struct TunConfig at line 1 column 7"},
        {"bad.toml", "tun = 1979-05-27T07:32:00Z\n",
         "invalid type: date-time `1979-05-27T07:32:00Z`, expected struct TunConfig at line 1 column 7"},
        {"bad.toml", "server = [1979-05-27]\n",
         "invalid type: date-time `1979-05-27`, expected struct ServerEntry at line 1 column 11"},
        {"bad.toml", "[routing]\neu = 07:32:00\n",
         "invalid type: date-time `07:32:00`, expected struct RoutingRule at line 2 column 6"},
        {"bad.toml", "[socks5]\nmode = { pooled = 1 }\n",
         "invalid type: integer `1`, expected unit at line 2 column 19"},
        {"bad.toml", "[tun]\nmtu = 65536\n", "invalid value: integer `65536`, expected u16 at line 2 column 7"},
        {"bad.toml", "[tun]\nmtu = 1400.0\n",
         "invalid type: floating point `1400.0`, expected u16 at line 2 column 7"},
        {"bad.toml", "[network]\ndns_cache_ttl = -1\n",
         "invalid value: integer `-1`, expected u64 at line 2 column 17"},
        {"bad.toml", "[network]\ndns_servers = \"1.1.1.1\"\n",
         "invalid type: string \"1.1.1.1\", expected a sequence at line 2 column 15"},
        {"bad.toml", "[socks5]\nmode = \"Pooled\"\n",
         "unknown variant `Pooled`, expected one of `legacy`, `multiplex`, `pooled` at line 2 column 8"},
        {"bad.toml", "[socks5]\npool_size = 4.0\n",
         "invalid type: floating point `4.0`, expected u64 at line 2 column 13"},
        {"bad.toml", "[server_identity]\nreject_mismatch = true\nstrict = false\n",
         "duplicate field `reject_mismatch` at line 3 column 1"},
        {"bad.toml", "[split_tunnel]\nblockAds = true\nblock_ads = false\n",
         "duplicate field `blockAds` at line 3 column 1"},
        {"bad.json", R"({"dns_proxy": {"enabled": true, "enabled": true}})",
         "duplicate field `enabled` at line 1 column 41"},
        {"bad.json", R"({"server_public_key": 5})", "invalid type: integer `5`, expected a string at line 1 column 23"},
        {"bad.json", R"({"data_dir": null})", "invalid type: null, expected path string at line 1 column 17"},
        {"bad.json", R"({"tun": [true, null, null, [], [], 1420, 7]})", "trailing characters at line 1 column 42"},
        {"bad.json", "[" + std::string("\"a\",") + "null,\"k\",null,null,{},{},{},{},{},{},{},{},{},\"Chrome\",\".\",[],{},1]",
         "trailing characters at line 1 column 71"},
        {"bad.json", "{} x", "trailing characters at line 1 column 4"},
        {"bad.json", R"({"server": [{"address": "wss://a"}]})", "missing field `name` at line 1 column 34"},
        {"bad.json", R"({"server": [{}]})", "missing field `name` at line 1 column 14"},
        {"bad.json", R"({"server": [["eu", "wss://a"]]})",
         "invalid length 3, expected struct ServerEntry with 5 elements at line 1 column 29"},
        {"bad.json", R"({"server": [["eu"]]})",
         "invalid length 1, expected struct ServerEntry with 5 elements at line 1 column 18"},
        {"bad.json", R"({"server": ["eu"]})",
         "invalid type: string \"eu\", expected struct ServerEntry at line 1 column 16"},
        {"bad.json", R"({"routing": {"eu": {"ips": [], "ips": []}}})", "duplicate field `ips` at line 1 column 36"},
        {"bad.json", R"({"routing": {"eu": 1}})", "invalid type: integer `1`, expected struct RoutingRule at line 1 column 20"},
        {"bad.json", R"({"split_tunnel": 1})",
         "invalid type: integer `1`, expected struct SplitTunnelConfig at line 1 column 18"},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        // Many cases share the names bad.toml and bad.json, so the text is what tells a failing
        // one apart.
        SCOPED_TRACE(c.text);
        auto r = ClientConfig::load(dir.write(c.file, c.text));
        // Reading the error of a successful load makes no sense, so the test stops here at the
        // first input that is wrongly accepted; later cases do not run then.
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().format_chain(), c.message);
    }
}

TEST(ClientConfigLoad, SyntaxErrorsCarryTheirPosition) {
    ScratchDir dir;
    // Both texts lack a value on their second line: nothing after `b =` in the TOML, a comma
    // straight after the colon in the JSON.
    for (auto [name, text] : {std::pair{"s.toml", "a = 1\nb = \n"}, {"s.json", "{\n  \"a\": ,\n}"}}) {
        SCOPED_TRACE(name);
        auto r = ClientConfig::load(dir.write(name, text));
        ASSERT_FALSE(r.ok());
        // Checks the line alone; the wording and the column of a syntax error are left free,
        // unlike in the cases above.
        EXPECT_NE(r.error().message().find(" at line 2"), std::string::npos) << r.error().message();
    }
}

// Failures before any parsing. Each has two levels: an outer message naming the file, and the
// cause below it.
TEST(ClientConfigLoad, FilesThatCannotBeRead) {
    ScratchDir dir;
    // A directory with a valid extension: the path exists, so it fails differently from a missing
    // file.
    std::filesystem::create_directories(dir.path() / "folder.toml");
    // Spells out the layout of format_chain for one cause: the message, a blank line, "Caused by:"
    // and the cause indented by four spaces.
    const auto failed_to_read = [](const std::filesystem::path& p, const std::string& why) {
        return "Failed to read the configuration file " + p.string() + "\n\nCaused by:\n    " + why;
    };
    auto r = ClientConfig::load(dir.path() / "folder.toml");
    ASSERT_FALSE(r.ok());
    // The cause comes from the test support code instead of a literal here, as the system's own
    // wording differs between platforms.
    EXPECT_EQ(r.error().format_chain(), failed_to_read(dir.path() / "folder.toml", nolt::testing::folder_read().text));
    r = ClientConfig::load(dir.path() / "missing.toml");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().format_chain(), failed_to_read(dir.path() / "missing.toml", nolt::testing::missing_file().text));
    // The read comes first, so it speaks whatever the name.
    r = ClientConfig::load(dir.write("client.yaml", "\xff\xfe"));
    ASSERT_FALSE(r.ok());
    // The bytes FF and FE cannot occur in UTF-8. Were the extension looked at first, this would
    // read "Unsupported config format: yaml".
    EXPECT_EQ(r.error().format_chain(),
              failed_to_read(dir.path() / "client.yaml", "stream did not contain valid UTF-8"));
    // A file larger than a configuration may be is not read at all.
    r = ClientConfig::load(dir.write("big.toml", std::string(kConfigFileMaxBytes + 1, '#')));
    ASSERT_FALSE(r.ok());
    // The file is one byte over the limit, which the message gives as 1 MiB.
    EXPECT_EQ(r.error().format_chain(),
              failed_to_read(dir.path() / "big.toml", "it is larger than the 1 MiB a configuration file may be"));
    // The limit itself is allowed. A file of nothing but '#' is a single TOML comment, so it
    // parses as an empty document and loads.
    EXPECT_TRUE(ClientConfig::load(dir.write("exact.toml", std::string(kConfigFileMaxBytes, '#'))).ok());
}

// Each aliased key, under either name; both names at once are one key given twice.
TEST(ClientConfigLoad, AliasedKeys) {
    struct Case {
        const char* section;
        const char* primary;
        const char* alias;
        // Pasted unchanged into both a TOML and a JSON file, so it has to be written in a form
        // that means the same in both, such as false, 5, "f" or [].
        const char* value;
        // Must be false for the default record. A value equal to the default would pass even if
        // the key were ignored.
        std::function<bool(const ClientConfig&)> took_value;
    };
    const Case cases[] = {
        {"server_identity", "reject_mismatch", "strict", "false",
         [](const ClientConfig& c) { return !c.server_identity.reject_mismatch; }},
        {"server_identity", "reject_new_identity", "strict_mode", "true",
         [](const ClientConfig& c) { return c.server_identity.reject_new_identity; }},
        {"split_tunnel", "bypassNetworksFile", "bypass_networks_file", "\"f\"",
         [](const ClientConfig& c) { return c.split_tunnel.bypass_networks_file == std::filesystem::path("f"); }},
        {"split_tunnel", "bypassDomainsFile", "bypass_domains_file", "\"f\"",
         [](const ClientConfig& c) { return c.split_tunnel.bypass_domains_file == std::filesystem::path("f"); }},
        {"split_tunnel", "tunnelNetworksFile", "tunnel_networks_file", "\"f\"",
         [](const ClientConfig& c) { return c.split_tunnel.tunnel_networks_file == std::filesystem::path("f"); }},
        {"split_tunnel", "tunnelDomainsFile", "tunnel_domains_file", "\"f\"",
         [](const ClientConfig& c) { return c.split_tunnel.tunnel_domains_file == std::filesystem::path("f"); }},
        {"split_tunnel", "autoReloadInterval", "auto_reload_interval", "5",
         [](const ClientConfig& c) { return c.split_tunnel.auto_reload_interval == 5; }},
        {"split_tunnel", "builtinBypassCountries", "builtin_bypass_countries", "[]",
         [](const ClientConfig& c) { return c.split_tunnel.builtin_bypass_countries.empty(); }},
        {"split_tunnel", "blockAds", "block_ads", "true", [](const ClientConfig& c) { return c.split_tunnel.block_ads; }},
        {"split_tunnel", "adBlockFile", "ad_block_file", "\"f\"",
         [](const ClientConfig& c) { return c.split_tunnel.ad_block_file == std::filesystem::path("f"); }},
        {"split_tunnel", "bypassNetworks", "bypass_networks", "[\"n\"]",
         [](const ClientConfig& c) { return c.split_tunnel.bypass_networks == std::vector<std::string>{"n"}; }},
        {"split_tunnel", "countryIpsFile", "country_ips_file", "\"f\"",
         [](const ClientConfig& c) { return c.split_tunnel.country_ips_file == std::filesystem::path("f"); }},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.primary);
        // Each name is loaded by itself in both formats; together the two are a duplicate, which
        // is checked after the loop.
        for (const char* key : {c.primary, c.alias}) {
            auto r = ClientConfig::load(dir.write("a.toml", fmt::format("[{}]\n{} = {}\n", c.section, key, c.value)));
            ASSERT_TRUE(r.ok()) << r.error().format_chain();
            EXPECT_TRUE(c.took_value(*r)) << key;
            // Doubled braces are literal ones for fmt. For the section split_tunnel and the key
            // block_ads this writes {"split_tunnel": {"block_ads": true}}.
            auto j = ClientConfig::load(dir.write("a.json", fmt::format(R"({{"{}": {{"{}": {}}}}})", c.section, key, c.value)));
            ASSERT_TRUE(j.ok()) << j.error().format_chain();
            EXPECT_TRUE(c.took_value(*j)) << key;
        }
        // The alias stands first and the primary name second, yet the error must give the primary
        // name, so the message does not depend on which came first.
        auto both = ClientConfig::load(
            dir.write("b.json", fmt::format(R"({{"{}": {{"{}": {}, "{}": {}}}}})", c.section, c.alias, c.value,
                                            c.primary, c.value)));
        ASSERT_FALSE(both.ok());
        // rfind with start 0 tests for a prefix. The position that follows the name varies with
        // the lengths of the keys, so it is not compared.
        EXPECT_EQ(both.error().message().rfind(fmt::format("duplicate field `{}`", c.primary), 0), 0u)
            << both.error().message();
    }
}

// A configured path holding a NUL would be ended there by every call to the system, and
// the work done at the shorter path: it is refused at load, naming the key as written, in
// every place a path is configured and in both formats. Other controls are the system's to
// judge when the path is used.
TEST(ClientConfigLoad, APathHoldingANulIsRefusedNamingItsKey) {
    struct Case {
        const char* file;
        std::string text;
        std::string message;
    };
    // Here the key is named as the file has it, alias or primary: bypass_networks_file in one
    // case, adBlockFile in another. That differs from the duplicate error, which gives the primary
    // name.
    const Case cases[] = {
        {"n.toml", "data_dir = \"safe\\u0000/cut\"\n",
         "`data_dir` is no path the system can take: string \"safe\\0/cut\" holds a NUL character at line 1 column 12"},
        {"n.toml", "identity_key_file = \"\\u0000\"\n",
         "`identity_key_file` is no path the system can take: string \"\\0\" holds a NUL character at line 1 "
         "column 21"},
        {"n.toml", "prekey_bundle = \"b\\u0000\"\n",
         "`prekey_bundle` is no path the system can take: string \"b\\0\" holds a NUL character at line 1 column 17"},
        {"n.toml", "[server_identity]\nknown_hosts_file = \"k\\u0000h\"\n",
         "`known_hosts_file` is no path the system can take: string \"k\\0h\" holds a NUL character at line 2 "
         "column 20"},
        {"n.toml", "[split_tunnel]\nbypass_networks_file = \"n\\u0000\"\n",
         "`bypass_networks_file` is no path the system can take: string \"n\\0\" holds a NUL character at line 2 "
         "column 24"},
        {"n.toml", "[split_tunnel]\nadBlockFile = \"a\\u0000\"\n",
         "`adBlockFile` is no path the system can take: string \"a\\0\" holds a NUL character at line 2 column 15"},
        {"n.toml", "[[server]]\nname = \"eu\"\naddress = \"wss://a\"\nprekey_bundle = \"\\u0000\"\n",
         "`prekey_bundle` is no path the system can take: string \"\\0\" holds a NUL character at line 4 column 17"},
        {"n.json", R"({"data_dir": "safe\u0000/cut"})",
         "`data_dir` is no path the system can take: string \"safe\\0/cut\" holds a NUL character at line 1 column "
         "29"},
        {"n.json", R"({"split_tunnel": {"country_ips_file": "c\u0000"}})",
         "`country_ips_file` is no path the system can take: string \"c\\0\" holds a NUL character at line 1 column "
         "47"},
        // The positional form names the field.
        {"n.json", R"(["wss://a", null, "k\u0000"])",
         "`identity_key_file` is no path the system can take: string \"k\\0\" holds a NUL character at line 1 "
         "column 27"},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = ClientConfig::load(dir.write(c.file, c.text));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().format_chain(), c.message);
    }
    auto controls = ClientConfig::load(dir.write("c.toml", "data_dir = \"a\\u0001\\nb\"\n"));
    ASSERT_TRUE(controls.ok()) << controls.error().format_chain();
    // The load hands on control character 1 and the newline unchanged. In the literal, \x takes as
    // many hex digits as follow, and the backslash of \n is what ends it.
    EXPECT_EQ(controls->data_dir, std::filesystem::path("a\x01\nb"));
}

// A record may be given as an array whose elements fill its fields in declaration order, which
// makes that order part of the file format.
TEST(ClientConfigLoad, PositionalForms) {
    ScratchDir dir;
    auto one = ClientConfig::load(dir.write("p.json", R"(["wss://only"])"));
    ASSERT_TRUE(one.ok()) << one.error().format_chain();
    ClientConfig expected = ClientConfig::defaults();
    // The first element goes to the first field; the fields the array does not reach keep their
    // defaults.
    expected.server_address = "wss://only";
    EXPECT_EQ(*one, expected);

    // TOML passes over surplus elements of a section; a short array leaves per-key defaults.
    auto toml = ClientConfig::load(
        dir.write("p.toml", "dashboard = [true]\ntun = [true, \"t\", \"ip\", [], [], 1300, \"extra\"]\n"
                            "socks5 = [\"0.0.0.0:1\", true, false, \"u\", \"p\", false, \"multiplex\"]\n"));
    ASSERT_TRUE(toml.ok()) << toml.error().format_chain();
    // One element sets enabled; the address and the allowed networks come from the per-key
    // defaults.
    EXPECT_EQ(toml->dashboard, (DashboardConfig{true, "127.0.0.1:9800", {"127.0.0.0/8", "::1/128"}}));
    // The seventh element, "extra", is dropped. A seventh element in a JSON tun array is refused
    // with "trailing characters".
    EXPECT_EQ(toml->tun, (TunConfig{true, "t", "ip", {}, {}, 1300}));
    // The seventh element gives the mode, so the result does not rest on the multiplex flag.
    EXPECT_EQ(toml->socks5.effective_mode(), Socks5Mode::Multiplex);
    // The array ends before this field, so it takes its default of 4.
    EXPECT_EQ(toml->socks5.pool_size, 4u);

    auto tun = ClientConfig::load(dir.write("t.json", R"({"tun": [true], "network": []})"));
    ASSERT_TRUE(tun.ok()) << tun.error().format_chain();
    // A short array is filled like a table with missing keys: one DNS server and no routes, not
    // the two servers and the route of an absent [tun].
    EXPECT_EQ(tun->tun, (TunConfig{true, std::nullopt, std::nullopt, {"1.1.1.1"}, {}, 1420}));
    EXPECT_EQ(tun->network, NetworkConfig::defaults());
}

TEST(ClientConfigLoad, OptionalKeysTakeNullAndModeLongForms) {
    ScratchDir dir;
    // Null stands for "not given" in optional fields. In fields that are not optional it is an
    // error, as the data_dir case among the broken inputs shows.
    auto r = ClientConfig::load(dir.write(
        "n.json", R"({"sni_hostname": null, "prekey_bundle": null, "server_identity": {"fingerprint": null},
                     "socks5": {"mode": null, "auth_username": null, "multiplex": true},
                     "tun": {"interface_name": null}})"));
    ASSERT_TRUE(r.ok()) << r.error().format_chain();
    EXPECT_FALSE(r->sni_hostname || r->prekey_bundle || r->server_identity.fingerprint || r->tun.interface_name);
    // A null mode leaves the mode unset, so the multiplex flag decides.
    EXPECT_EQ(r->socks5.effective_mode(), Socks5Mode::Multiplex);

    // A mode may also be written as a table with the variant as its key and an empty table or
    // empty array as the value. A value with content, as in `{ pooled = 1 }`, is refused.
    auto longform = ClientConfig::load(dir.write("l.toml", "[socks5]\nmode = { legacy = {} }\nmultiplex = true\n"));
    ASSERT_TRUE(longform.ok()) << longform.error().format_chain();
    // The explicit mode wins over multiplex = true in the same section.
    EXPECT_EQ(longform->socks5.effective_mode(), Socks5Mode::Legacy);
    auto array_form = ClientConfig::load(dir.write("a.toml", "tls_fingerprint = { Safari = [] }\n[socks5]\nmode = { pooled = [] }\n"));
    ASSERT_TRUE(array_form.ok()) << array_form.error().format_chain();
    EXPECT_EQ(array_form->socks5.effective_mode(), Socks5Mode::Pooled);
    EXPECT_EQ(array_form->tls_fingerprint, TlsFingerprint::Safari);

    auto jitter = ClientConfig::load(dir.write("j.toml", "[socks5]\nrotation_jitter = 1\n"));
    ASSERT_TRUE(jitter.ok()) << jitter.error().format_chain();
    // An integer is accepted where a floating point number is wanted, though not the reverse. The
    // value lies above the 0.5 that validate allows, so this also shows that load does not apply
    // the pool checks.
    EXPECT_EQ(jitter->socks5.rotation_jitter, 1.0);
}

// An enabled proxy login without a name or password admits empty credentials: the load
// warns, naming the section.
TEST(ClientConfigLoad, WarnsAboutEmptyProxyCredentials) {
    struct Case {
        const char* text;
        // The section names that must turn up in the log; an empty list means that nothing at all
        // may be logged.
        std::vector<const char*> warned;
    };
    const Case cases[] = {
        {"[socks5]\nauth_enabled = true\n", {"[socks5]"}},
        {"[socks5]\nauth_enabled = true\nauth_username = \"u\"\nauth_password = \"\"\n", {"[socks5]"}},
        {"[http_proxy]\nauth_enabled = true\nauth_password = \"p\"\n", {"[http_proxy]"}},
        {"[socks5]\nauth_enabled = true\nauth_username = \"u\"\nauth_password = \"p\"\n", {}},
        {"[socks5]\nauth_enabled = false\n[http_proxy]\nauth_enabled = false\n", {}},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Declared before the logger because the sink keeps a reference to this stream and does
        // not own it.
        std::ostringstream log;
        auto previous = spdlog::default_logger();
        spdlog::set_default_logger(
            std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));
        auto r = ClientConfig::load(dir.write("w.toml", c.text));
        // Put back before the first ASSERT. A failed ASSERT returns from the test, and the global
        // logger would then go on writing to a destroyed stream.
        spdlog::set_default_logger(previous);
        ASSERT_TRUE(r.ok()) << r.error().message();
        const std::string text = log.str();
        for (const char* section : c.warned) EXPECT_NE(text.find(section), std::string::npos) << text;
        // Without this the cases that expect no warning would check nothing, as the loop above
        // does not run for them.
        if (c.warned.empty()) {
            EXPECT_TRUE(text.empty()) << text;
        }
    }
}

TEST(ConfigExtension, LastComponentAfterLastDot) {
    // A dot that begins the name starts no extension, so ".toml" gives "", while "..toml" has a
    // dot before its last one and gives "toml". Dots in a folder name do not count. The case of
    // the letters is kept, and an extension that is not valid UTF-8 gives "".
    const std::pair<const char*, const char*> cases[] = {
        {"client.toml", "toml"}, {"dir.json/client.toml", "toml"}, {"a.b.json", "json"}, {".toml", ""},
        {"..", ""},              {"client", ""},                     {"client.", ""},     {"..toml", "toml"},
        {"x/.hidden.TOML", "TOML"}, {"client.\xff\xfe", ""}, {"client.t\xc3\xb6ml", "t\xc3\xb6ml"}};
    // Paths from UTF-8 as the programs make them; on Windows the bytes that are not UTF-8
    // become the lone surrogates that make a file name there not text.
    for (auto [path, ext] : cases) EXPECT_EQ(config_extension(platform::path_from_utf8(path)), ext) << path;
}

// Covers the order of precedence: a mode that is set is used as it is, and the multiplex flag
// matters when none is set, choosing between Multiplex and Legacy.
TEST(Socks5Config, EffectiveMode) {
    struct Case {
        std::optional<Socks5Mode> mode;
        bool multiplex;
        Socks5Mode expected;
    };
    const Case cases[] = {{std::nullopt, false, Socks5Mode::Legacy},
                          {std::nullopt, true, Socks5Mode::Multiplex},
                          {Socks5Mode::Legacy, true, Socks5Mode::Legacy},
                          {Socks5Mode::Pooled, false, Socks5Mode::Pooled},
                          {Socks5Mode::Multiplex, false, Socks5Mode::Multiplex}};
    for (const auto& c : cases) {
        Socks5Config s;
        s.mode = c.mode;
        s.multiplex = c.multiplex;
        EXPECT_EQ(s.effective_mode(), c.expected);
    }
}

// Checks each limit on both sides, for example 60 seconds passing and 59 failing, and that the
// first broken rule is the one reported.
TEST(Socks5Config, PoolChecksInOrder) {
    struct Case {
        // Applied to a fresh Socks5Config, so a case sets just the fields it is about and relies
        // on the others passing by default.
        std::function<void(Socks5Config&)> change;
        const char* message;  // nullptr: passes
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The second case breaks the pool size and the rotation time at once and expects the pool size
    // message, which pins the order. For the jitter, -0.0 passes because it equals 0.0. NaN must
    // fail although every ordered comparison with it is false, so a check for "below 0 or above
    // 0.5" would let it through. The messages print 1.0 as 1 and 1e21 in full digits.
    const Case cases[] = {
        {[](Socks5Config&) {}, nullptr},
        {[](Socks5Config& s) { s.pool_size = 0, s.pool_max = 0, s.rotate_after_secs = 10; },
         "socks5.pool_size must be at least 1"},
        {[](Socks5Config& s) { s.pool_size = 8, s.pool_max = 8; }, nullptr},
        {[](Socks5Config& s) { s.pool_size = 8, s.pool_max = 7; }, "socks5.pool_max (7) must be >= socks5.pool_size (8)"},
        {[](Socks5Config& s) { s.max_flows_per_conn = 0; }, "socks5.max_flows_per_conn must be at least 1"},
        {[](Socks5Config& s) { s.rotate_after_secs = 60; }, nullptr},
        {[](Socks5Config& s) { s.rotate_after_secs = 59; }, "socks5.rotate_after_secs (59) must be at least 60"},
        {[](Socks5Config& s) { s.rotate_after_mb = 16; }, nullptr},
        {[](Socks5Config& s) { s.rotate_after_mb = 15; }, "socks5.rotate_after_mb (15) must be at least 16"},
        {[](Socks5Config& s) { s.rotation_jitter = 0.0; }, nullptr},
        {[](Socks5Config& s) { s.rotation_jitter = -0.0; }, nullptr},
        {[](Socks5Config& s) { s.rotation_jitter = 0.5; }, nullptr},
        {[](Socks5Config& s) { s.rotation_jitter = 0.6; }, "socks5.rotation_jitter (0.6) must be between 0.0 and 0.5"},
        {[](Socks5Config& s) { s.rotation_jitter = 1.0; }, "socks5.rotation_jitter (1) must be between 0.0 and 0.5"},
        {[](Socks5Config& s) { s.rotation_jitter = -0.25; }, "socks5.rotation_jitter (-0.25) must be between 0.0 and 0.5"},
        {[](Socks5Config& s) { s.rotation_jitter = 1e21; },
         "socks5.rotation_jitter (1000000000000000000000) must be between 0.0 and 0.5"},
        {[nan](Socks5Config& s) { s.rotation_jitter = nan; }, "socks5.rotation_jitter (NaN) must be between 0.0 and 0.5"},
        {[inf](Socks5Config& s) { s.rotation_jitter = inf; }, "socks5.rotation_jitter (inf) must be between 0.0 and 0.5"},
        {[inf](Socks5Config& s) { s.rotation_jitter = -inf; }, "socks5.rotation_jitter (-inf) must be between 0.0 and 0.5"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The changes are functions and cannot be printed, so a failing case is known by its
        // index.
        SCOPED_TRACE(i);
        Socks5Config s;
        cases[i].change(s);
        auto st = s.validate();
        if (cases[i].message == nullptr) {
            EXPECT_TRUE(st.ok()) << st.error().message();
        } else {
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error().format_chain(), cases[i].message);
        }
    }
}

// Covers how the data folder is put together, and what is used when the system names no folder.
TEST(DataDir, ProductFolderAndWorkingDirectory) {
    EXPECT_EQ(join_product_dir("/home/u/.config"), std::filesystem::path("/home/u/.config/nolt"));
    // An empty base gives the relative path "nolt", with no leading separator that would put it at
    // the root.
    EXPECT_EQ(join_product_dir(""), std::filesystem::path("nolt"));
    EXPECT_EQ(current_dir_path(), std::filesystem::path("."));
    // Runs against the real system, so only the last component can be compared.
    EXPECT_EQ(default_data_dir().filename(), "nolt");
    using platform::KnownFolder;
    // Answers for one folder and fails for the others, so the expected path below can come from
    // nowhere but RoamingAppData.
    const platform::KnownFolderOps roaming_only{
        [](KnownFolder f) -> Result<std::u16string, platform::SystemError> {
            if (f == KnownFolder::RoamingAppData) return std::u16string(u"/home/u/AppData/Roaming");
            return fail(platform::SystemError{platform::kKnownFolderNotFound});
        }};
    EXPECT_EQ(default_data_dir(roaming_only), std::filesystem::path("/home/u/AppData/Roaming/nolt"));
    const platform::KnownFolderOps unknown{[](KnownFolder) -> Result<std::u16string, platform::SystemError> {
        return fail(platform::SystemError{platform::kKnownFolderNotFound});
    }};
    // With no known folder the working directory itself is used, without the product folder below
    // it.
    EXPECT_EQ(default_data_dir(unknown), std::filesystem::path("."));
}

}  // namespace
}  // namespace nolt::client
