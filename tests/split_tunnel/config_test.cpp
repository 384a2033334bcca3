#include "split_tunnel/config.hpp"

#include <gtest/gtest.h>

namespace nolt::split_tunnel {
namespace {

TEST(SplitTunnelConfig, DefaultsForAbsentKeysAndShortArrays) {
    const SplitTunnelConfig defaults = SplitTunnelConfig::defaults();
    EXPECT_FALSE(defaults.enabled);
    EXPECT_EQ(defaults.auto_reload_interval, 86400u);
    EXPECT_EQ(defaults.builtin_bypass_countries, std::vector<std::string>{"CN"});
    for (const char* json : {"{}", "[]", R"({"unknown": [1, {"x": null}]})"}) {
        auto r = record::from_json<SplitTunnelConfig>(json);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(*r, defaults) << json;
    }
    auto toml = record::from_toml<SplitTunnelConfig>("");
    ASSERT_TRUE(toml.ok());
    EXPECT_EQ(*toml, defaults);
}

TEST(SplitTunnelConfig, PositionalFormAndNullPaths) {
    auto r = record::from_json<SplitTunnelConfig>(R"([true, "bn", null, null, null, 5, [], true])");
    ASSERT_TRUE(r.ok()) << r.error().message();
    SplitTunnelConfig expected;
    expected.enabled = true;
    expected.bypass_networks_file = "bn";
    expected.auto_reload_interval = 5;
    expected.builtin_bypass_countries = {};
    expected.block_ads = true;
    EXPECT_EQ(*r, expected);

    auto surplus = record::from_json<SplitTunnelConfig>(
        R"([false, null, null, null, null, 1, [], false, null, [], null, "extra"])");
    ASSERT_FALSE(surplus.ok());
    EXPECT_EQ(surplus.error().message().rfind("trailing characters", 0), 0u) << surplus.error().message();
}

TEST(RoutingRule, Reading) {
    struct Case {
        const char* json;
        const char* error;  // prefix of the message; nullptr: reads as `expected`
        RoutingRule expected;
    };
    const Case cases[] = {
        {R"({"domains": ["*.a"], "ips": ["10.0.0.0/8"]})", nullptr, {{"*.a"}, {"10.0.0.0/8"}}},
        {R"({"ips": ["::/0"], "note": "x"})", nullptr, {{}, {"::/0"}}},
        {R"([["d"]])", nullptr, {{"d"}, {}}},
        {"[]", nullptr, {}},
        {R"({"Domains": ["ignored"]})", nullptr, {}},
        {R"({"domains": [], "domains": []})", "duplicate field `domains`", {}},
        {R"({"domains": "a.b"})", "invalid type: string \"a.b\", expected a sequence", {}},
        {R"({"ips": null})", "invalid type: null, expected a sequence", {}},
        {"5", "invalid type: integer `5`, expected struct RoutingRule", {}},
        {R"([[], [], []])", "trailing characters", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = record::from_json<RoutingRule>(c.json);
        if (c.error == nullptr) {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(*r, c.expected);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
        }
    }
}

}  // namespace
}  // namespace nolt::split_tunnel
