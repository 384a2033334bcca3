/*
 * Writes rule files to a scratch folder, loads them on a real runtime and checks the resulting
 * tables, the log lines and the routing verdicts. The Rules fixture drives load_rules and the
 * reload loop. Engine builds on it with a fixed set of small files and a resolver filled in
 * advance, and asks a SplitTunnel about hosts and addresses. Log lines are counted exactly, so
 * where a LogCapture is created decides which lines a test sees.
 */
#include "split_tunnel/split_tunnel.hpp"

#include "support/config_test_util.hpp"
#include "support/ip_address.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

namespace nolt::split_tunnel {
namespace {

using nolt::testing::LogCapture;
using nolt::testing::ip;

// Shared by the tests that load files. Members are built in the order they are declared, so dir_
// must stay after scratch_, from which it takes its path.
class Rules : public ::testing::Test {
protected:
    std::filesystem::path write(const std::string& name, const std::string& text) {
        const auto p = dir_ / name;
        // Binary mode lets \r\n and invalid UTF-8 reach the loader unchanged on every platform.
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is returned.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    // For loads that must succeed. Bad entries and unreadable files are logged and do not fail a
    // load, so even the tests with broken input come through here.
    SplitTunnelRules load(const SplitTunnelConfig& c) {
        auto r = rt_.block_on(load_rules(c, rt_.blocking_pool()));
        EXPECT_TRUE(r);
        return std::move(*r);
    }
    // With no countries listed, a load holds just the 16 reserved networks, the base that the
    // counts in later tests add to.
    static SplitTunnelConfig no_countries() {
        SplitTunnelConfig c;
        c.enabled = true;
        c.builtin_bypass_countries = {};
        return c;
    }
    // A folder of this run's own, removed after the runtime that reads from it has ended.
    nolt::testing::ScratchDir scratch_;
    std::filesystem::path dir_ = scratch_.path();
    Runtime rt_{2, 2};
};

TEST_F(Rules, ReservedNetworksOnly) {
    LogCapture logs;
    auto r = load(no_countries());
    // 12 IPv4 and 4 IPv6 networks make the 16 in the log lines below.
    EXPECT_EQ(r.bypass_networks.v4_count(), 12u);
    EXPECT_EQ(r.bypass_networks.v6_count(), 4u);
    EXPECT_EQ(logs.count("Loaded 16 default bypass networks (0 failed)"), 1u);
    EXPECT_EQ(logs.count("Split tunnel rules loaded: 16 bypass networks, 0 bypass domains (0 built-in CN), 0 tunnel "
                         "networks, 0 tunnel domains, 0 block domains"),
              1u);
    for (const char* a : {"192.168.1.1", "100.127.255.255", "203.0.113.9", "::1", "fdff::1", "ff02::1"})
        EXPECT_TRUE(r.bypass_networks.contains(ip(a))) << a;
    for (const char* a : {"100.128.0.0", "8.8.8.8", "::2", "2001:db8::1"})
        EXPECT_FALSE(r.bypass_networks.contains(ip(a))) << a;
}

TEST_F(Rules, InlineAndCountrySources) {
    struct Case {
        std::vector<std::string> inline_nets;
        std::vector<std::string> countries;
        std::optional<std::string> country_file;  // content; "<missing>" names no file
        std::vector<std::string> lines;           // each logged once
        // Size of the whole table, the 16 reserved networks included.
        std::size_t bypass_count;
    };
    const Case cases[] = {
        {{"10.0.0.1/8"}, {}, {}, {"Failed to parse inline bypass network 10.0.0.1/8: IP network address has host bits set"}, 16},
        {{"10.0.0.0/8", "8.8.8.0/24"}, {}, {}, {"Loaded inline bypass network: 10.0.0.0/8"}, 17},
        {{}, {"XX"}, {}, {"Unknown country code for built-in IPs: XX"}, 16},
        {{}, {"cn"},
         {},
         {"Loaded 8788 built-in cn IP ranges (0 failed)",
          "Split tunnel rules loaded: 8804 bypass networks, 0 bypass domains (0 built-in CN), 0 tunnel networks, 0 "
          "tunnel domains, 0 block domains"},
         8804},
        {{}, {"TW", "TW"}, {}, {}, 986},
        {{}, {"CN"}, std::string("<missing>"), {}, 16},
        {{}, {"CN"}, std::string("[]"), {"Loaded 0 bypass IPs from country_ips_file "}, 16},
        {{}, {"CN"}, std::string("{oops"), {"Loaded 0 bypass IPs from country_ips_file "}, 16},
        {{}, {"CN"}, std::string(R"({"cn": ["1.0.0.0/24"]})"), {}, 16},
        {{},
         {"CN", "JP"},
         std::string(R"({"CN": ["1.0.0.0/24", " 2.0.0.0/24", "1.0.0.0/24"], "JP": ["3.0.0.0/8"], "KR": ["4.0.0.0/8"]})"),
         {"Invalid CIDR  2.0.0.0/24 in CN: invalid IP address syntax", "Loaded 3 bypass IPs from country_ips_file "},
         18},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inline_nets.empty() ? (c.countries.empty() ? "" : c.countries[0]) : c.inline_nets[0]);
        // One capture per row, so that the expected count of one covers this row's load alone.
        LogCapture logs;
        auto cfg = no_countries();
        cfg.bypass_networks = c.inline_nets;
        cfg.builtin_bypass_countries = c.countries;
        if (c.country_file)
            cfg.country_ips_file = *c.country_file == "<missing>" ? dir_ / "missing.json" : write("c.json", *c.country_file);
        auto r = load(cfg);
        EXPECT_EQ(r.bypass_networks.size(), c.bypass_count);
        // Compared as prefixes, because some of these lines go on with the path of the scratch
        // folder.
        for (const auto& line : c.lines) EXPECT_EQ(logs.count_prefix(line), 1u) << line;
        // A missing country file is logged, and the built-in ranges are not used in its place.
        if (c.country_file && *c.country_file == "<missing>") {
            EXPECT_EQ(logs.count_prefix("Failed to load country IPs from " + (dir_ / "missing.json").string() + ": "), 1u);
            EXPECT_EQ(logs.count_prefix("Loaded 8788"), 0u);
        }
        // "[]" is valid JSON but not an object keyed by country, so it is reported as a parse
        // failure just like the broken text.
        if (c.country_file && (*c.country_file == "{oops" || *c.country_file == "[]")) {
            EXPECT_EQ(logs.count_prefix("Failed to parse country IPs file " + (dir_ / "c.json").string() + ": "), 1u);
        }
    }
}

TEST_F(Rules, ListFiles) {
    LogCapture logs;
    auto cfg = no_countries();
    cfg.builtin_bypass_countries = {"CN"};
    // The empty object replaces the built-in CN address ranges, so no CN networks are added. The
    // 348 built-in CN domains in the summary line still load, because they depend on the country
    // code alone.
    cfg.country_ips_file = write("none.json", "{}");
    // Lines are trimmed, lower-cased and freed of trailing dots, so the first two become one name.
    // A line of dots ends up empty and is dropped. A # starts a comment only at the beginning of a
    // line, which is why "weird # name" stays whole.
    cfg.bypass_domains_file = write("bd.txt", "  Example.COM.  \r\nexample.com\n# comment\n...\n\n#x.org\nweird # name\n");
    cfg.bypass_networks_file = write("bn.txt", "8.8.8.0/24\n8.8.8.0/24\n 9.9.9.0/24 \n10.0.0.0/8 remark\n1.2.3.4\n");
    cfg.tunnel_networks_file = write("tn.txt", std::string("1.1.1.0/24\n\xff\n"));
    cfg.tunnel_domains_file = dir_ / "absent.txt";
    // Lower-casing covers more than ASCII: the bytes C3 84 must come out as C3 A4.
    cfg.ad_block_file = write("ads.txt", "Ads.Example\nTRACK.example\n\xC3\x84RGER.de\n");
    auto r = load(cfg);
    EXPECT_EQ(r.bypass_domains, (NameSet{"example.com", "weird # name"}));
    EXPECT_EQ(r.block_domains, (NameSet{"ads.example", "track.example", "\xC3\xA4rger.de"}));
    EXPECT_EQ(r.tunnel_networks.size(), 0u);
    EXPECT_TRUE(r.bypass_networks.contains(ip("9.9.9.9")));
    const auto d = [&](const char* name) { return (dir_ / name).string(); };
    for (const std::string& line : {
             "Loaded 2 bypass domains from " + d("bd.txt"),
             "Loaded 3 bypass networks from " + d("bn.txt"),
             std::string("Invalid CIDR '10.0.0.0/8 remark': invalid netmask format"),
             std::string("Invalid CIDR '1.2.3.4': invalid format"),
             "Failed to load tunnel networks from " + d("tn.txt") + ": stream did not contain valid UTF-8",
             "Loaded 3 ad-block domains from " + d("ads.txt"),
             std::string("Split tunnel rules loaded: 18 bypass networks, 2 bypass domains (348 built-in CN), 0 tunnel "
                         "networks, 0 tunnel domains, 3 block domains"),
         })
        EXPECT_EQ(logs.count(line), 1u) << line;
    EXPECT_EQ(logs.count_prefix("Failed to load tunnel domains from " + d("absent.txt") + ": "), 1u);
}

// Each input logs at most kLineWarningsShown lines of its own at a load, then one line
// counting the rest, and so again at each reload.
TEST_F(Rules, PerLineWarningsAreBoundedPerInputAndLoad) {
    // 5000 bad lines, of which 10 are logged and 4990 are counted as skipped.
    std::string bad_lines;
    for (int i = 0; i < 5000; ++i) bad_lines += "not-a-network-" + std::to_string(i) + "\n";
    std::string country = R"({"CN": [)";
    // Thirty strings x0 to x29, with a comma before each but the first. None is a network, so 20
    // remain after the first 10.
    for (int i = 0; i < 30; ++i) country += (i ? ",\"x" : "\"x") + std::to_string(i) + "\"";
    country += "]}";
    auto cfg = no_countries();
    cfg.builtin_bypass_countries = {"CN"};
    cfg.bypass_networks_file = write("bn.txt", "8.8.8.0/24\n" + bad_lines);
    cfg.tunnel_networks_file = write("tn.txt", bad_lines.substr(0, bad_lines.find("-10\n") + 4));
    cfg.country_ips_file = write("c.json", country);
    for (int i = 0; i < 12; ++i) cfg.bypass_networks.push_back("bad" + std::to_string(i));
    // The reload that this test waits for follows the first load at once, so the hour is never
    // waited out.
    cfg.auto_reload_interval = 3600;
    LogCapture logs;
    auto e = rt_.block_on(SplitTunnel::create(cfg, nullptr, rt_.blocking_pool()));
    ASSERT_TRUE(e);
    // Waits for the background reload to report success, for about ten seconds at least before
    // giving up. Without this the counts below could be taken after a single load.
    for (int i = 0; i < 2000 && logs.count("Split tunnel configuration auto-reloaded successfully") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(logs.count_prefix("Split tunnel rules loaded: "), 2u);
    const auto d = [&](const char* name) { return (dir_ / name).string(); };
    // Two loads: the first and the reload right after it.
    EXPECT_EQ(logs.count_prefix("Invalid CIDR 'not-a-network-"), 2 * (10u + 10u));
    EXPECT_EQ(logs.count("Skipped 4990 more invalid entries in " + d("bn.txt") + " (the first 10 are shown above)"), 2u);
    EXPECT_EQ(logs.count_prefix("Skipped 1 more invalid entries in " + d("tn.txt")), 2u);
    EXPECT_EQ(logs.count_prefix("Failed to parse inline bypass network bad"), 2 * 10u);
    EXPECT_EQ(logs.count("Skipped 2 more invalid entries in bypass_networks (the first 10 are shown above)"), 2u);
    EXPECT_EQ(logs.count_prefix("Invalid CIDR x"), 2 * 10u);
    EXPECT_EQ(logs.count("Skipped 20 more invalid entries in " + d("c.json") + " (the first 10 are shown above)"), 2u);
    EXPECT_EQ(logs.count("Loaded 1 bypass networks from " + d("bn.txt")), 2u);
    // Nothing else grows with the number of bad lines.
    EXPECT_LT(logs.lines().size(), 150u);
}

// A load looks at the stop request between chunks of every input, and one asked to stop
// ends at the next look: nothing more is read, parsed or logged, and nothing is kept.
TEST_F(Rules, StopEndsALoadBetweenChunks) {
    // Three inputs with 12000 distinct valid entries each, enough to be parsed in several chunks.
    std::string names, nets, country = R"({"CN": [)";
    // Each file is checked as UTF-8 in one piece, then parsed in three chunks.
    for (int i = 0; i < 12000; ++i) {
        names += "host" + std::to_string(i) + ".example\n";
        nets += "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                std::to_string(i % 256) + "/32\n";
        country += (i ? ",\"1." : "\"1.") + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                   std::to_string(i % 256) + "/32\"";
    }
    country += "]}";
    // The same network 20000 times: each copy has to be parsed, although the table would keep one.
    std::vector<std::string> inline_nets(20000, "1.2.3.0/24");
    struct Case {
        const char* input;
        // Writes the input file, where there is one, and points the config at it. It runs once for
        // each load below, not when the table is built.
        std::function<void(SplitTunnelConfig&)> set;
        const char* loaded;  // the line a finished load of it logs
    };
    const Case cases[] = {
        {"domains file", [&](auto& c) { c.bypass_domains_file = write("bd.txt", names); }, "Loaded 12000 bypass domains"},
        {"networks file", [&](auto& c) { c.tunnel_networks_file = write("tn.txt", nets); }, "Loaded 12000 tunnel networks"},
        {"country file",
         [&](auto& c) {
             c.builtin_bypass_countries = {"CN"};
             c.country_ips_file = write("c.json", country);
         },
         "Loaded 12000 bypass IPs"},
        {"inline networks", [&](auto& c) { c.bypass_networks = inline_nets; }, "Split tunnel rules loaded"},
    };
    for (const auto& c : cases) {
        for (const int answer_at : {1, 4}) {
            SCOPED_TRACE(std::string(c.input) + ", stop asked at look " + std::to_string(answer_at));
            auto cfg = no_countries();
            c.set(cfg);
            // Atomic because the stop function may be called from a runtime thread while the test
            // thread reads the count.
            std::atomic<int> looks{0};
            // Asked from the start (1), or half-way through the input (4: after the look at
            // the start, after the read and after the check of the text).
            StopRequested stop = [&] { return ++looks >= answer_at; };
            LogCapture logs;
            auto r = rt_.block_on(load_rules(cfg, rt_.blocking_pool(), stop));
            ASSERT_FALSE(r);
            // The error is the stop text alone, with no file name or other context around it.
            EXPECT_EQ(r.error().one_line(), kLoadStoppedText);
            // Equality shows both that the load got as far as this look and that it did not ask
            // again after the answer was yes.
            EXPECT_EQ(looks.load(), answer_at);
            EXPECT_EQ(logs.count_prefix(c.loaded), 0u);
            EXPECT_EQ(logs.count_prefix("Split tunnel rules loaded"), 0u);
        }
    }
    // A large file's text is checked in pieces, with a look between them.
    {
        auto cfg = no_countries();
        // One line of 1 MiB without a newline: plenty of text to check, but a single entry to
        // parse. Looks at the start and after the read leave the third to fall within the check.
        cfg.bypass_domains_file = write("big.txt", std::string(std::size_t{1} << 20, 'a'));
        std::atomic<int> looks{0};
        auto r = rt_.block_on(load_rules(cfg, rt_.blocking_pool(), [&] { return ++looks >= 3; }));
        ASSERT_FALSE(r);
        EXPECT_EQ(looks.load(), 3);
    }
    // Not asked: the same inputs load whole.
    auto cfg = no_countries();
    // The setters write to different fields, so together they make one config with all four
    // inputs.
    for (const auto& c : cases) c.set(cfg);
    LogCapture logs;
    auto r = rt_.block_on(load_rules(cfg, rt_.blocking_pool(), [] { return false; }));
    ASSERT_TRUE(r);
    for (const auto& c : cases) EXPECT_EQ(logs.count_prefix(c.loaded), 1u) << c.input;
}

// A reload asked to stop keeps the tables it would have replaced, says nothing of a
// failure, and ends the reload task; so does an engine's first load.
TEST_F(Rules, StopEndsReloadsAndTheFirstLoad) {
    auto cfg = no_countries();
    cfg.bypass_domains_file = write("bd.txt", "one.test\n");
    // The slot starts with empty rules, and the snapshot taken next shows whether the loop put
    // anything in their place.
    auto slot = std::make_shared<RulesSlot>(SplitTunnelRules::empty());
    const auto before = slot->read();
    LogCapture logs;
    // Ends only because the stop ends it: the period is an hour.
    rt_.block_on(auto_reload_loop(cfg, slot, std::chrono::hours(1), rt_.blocking_pool(), [] { return true; }));
    // The slot still holds the same rules as before, so a stopped load publishes nothing, not even
    // a partial table.
    EXPECT_EQ(slot->read(), before);
    EXPECT_EQ(logs.count_prefix("Failed to auto-reload"), 0u);
    auto e = rt_.block_on(SplitTunnel::create(cfg, nullptr, rt_.blocking_pool(), [] { return true; }));
    // A stopped first load gives an error and no engine, since there are no earlier rules to fall
    // back on.
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().one_line(), kLoadStoppedText);
}

// A small rule set for verdicts; the resolver answers China names from its cache.
class Engine : public Rules {
protected:
    // Builds an engine from the same files each time, so that two engines differ only in ad
    // blocking or countries.
    std::shared_ptr<SplitTunnel> make(bool block_ads, std::vector<std::string> countries = {"CN"}) {
        auto cfg = no_countries();
        cfg.auto_reload_interval = 0;
        cfg.block_ads = block_ads;
        cfg.builtin_bypass_countries = std::move(countries);
        // Keeps CN addresses out of the bypass table while "CN" stays configured. A China name can
        // then be bypassed only through the check of its resolved addresses, which has ranges of
        // its own.
        cfg.country_ips_file = write("none.json", "{}");
        // both.test is in this list and in the tunnel list, so its verdict shows which one is
        // asked first.
        cfg.bypass_domains_file = write("bd.txt", "both.test\nbypass.test\nlocal\n");
        cfg.tunnel_domains_file = write("td.txt", "both.test\ntunnel.test\n");
        cfg.ad_block_file = write("ads.txt", "ads.test\n");
        cfg.bypass_networks_file = write("bn.txt", "203.0.0.0/8\n2001:db8::/32\n");
        cfg.tunnel_networks_file = write("tn.txt", "203.0.113.0/24\n");
        resolver_ = std::make_shared<DnsResolver>(true, 300, 100, true, true, std::vector<UdpEndpoint>{});
        resolver_->insert("in.qq.com", {ip("9.9.9.9"), ip("1.0.1.1")}, std::chrono::seconds(60));
        resolver_->insert("out.qq.com", {ip("9.9.9.9")}, std::chrono::seconds(60));
        resolver_->insert("v6.qq.com", {ip("::ffff:1.0.1.1")}, std::chrono::seconds(60));
        auto e = rt_.block_on(SplitTunnel::create(cfg, resolver_, rt_.blocking_pool()));
        EXPECT_TRUE(e);
        return *e;
    }
    RouteDecision host(const SplitTunnel& e, const char* h) { return rt_.block_on(e.decide_host(h)); }
    std::shared_ptr<DnsResolver> resolver_;
};

TEST_F(Engine, HostVerdicts) {
    using D = RouteDecision;
    struct Case {
        const char* host;
        // Verdicts of two engines that differ only in block_ads.
        D ads_off, ads_on;
        const char* line;  // DEBUG line with ads on, nullptr: none
    };
    // The rows fix the order of the tests. The tunnel list beats the bypass list, as both.test
    // shows, and the ad list beats the built-in forced names, as t.co shows. A host with a
    // trailing dot, such as "bypass.test.", does not match the entry without one, and
    // "xbypass.test" fails because matches begin at a label.
    const Case cases[] = {
        {"both.test", D::Tunnel, D::Tunnel, "Host both.test matches tunnel domain list"},
        {"a.Bypass.TEST", D::Bypass, D::Bypass, "Host a.Bypass.TEST matches bypass domain list"},
        {"x.local", D::Bypass, D::Bypass, nullptr},  // one-label entry
        {"bypass.test.", D::Tunnel, D::Tunnel, nullptr},
        {"xbypass.test", D::Tunnel, D::Tunnel, nullptr},
        {"ads.test", D::Tunnel, D::Block, "Host ads.test matches ad/tracker domain list - blocking"},
        {"x.doubleclick.net", D::Tunnel, D::Block, nullptr},
        {"X.DoubleClick.net", D::Tunnel, D::Tunnel, nullptr},  // built-ins keep case
        {"t.co", D::Tunnel, D::Block, nullptr},                 // ad and force-tunnel both
        {"www.youtube.com", D::Tunnel, D::Tunnel, "Host www.youtube.com matches force tunnel domain list"},
        {"in.qq.com", D::Bypass, D::Bypass, "Host in.qq.com resolved IPs are in China, bypassing"},
        {"out.qq.com", D::Tunnel, D::Tunnel, "Host out.qq.com resolved IPs not in China, routing through tunnel"},
        {"v6.qq.com", D::Tunnel, D::Tunnel, nullptr},
        {"203.0.113.5", D::Tunnel, D::Tunnel, nullptr},  // names only
    };
    auto off = make(false);
    auto on = make(true);
    for (const auto& c : cases) {
        EXPECT_EQ(host(*off, c.host), c.ads_off) << c.host;
        // Created after the question to the other engine, so only the lines of the ad-blocking one
        // are counted.
        LogCapture logs;
        EXPECT_EQ(host(*on, c.host), c.ads_on) << c.host;
        if (c.line) {
            EXPECT_EQ(logs.count(c.line), 1u) << c.line;
        }
    }
    // Without the exact code "CN" no China name is resolved.
    for (auto countries : {std::vector<std::string>{"cn"}, std::vector<std::string>{"JP"}}) {
        auto e = make(false, countries);
        // Created after make(), whose load writes lines of its own that would spoil the count of
        // zero.
        LogCapture logs;
        EXPECT_EQ(host(*e, "in.qq.com"), D::Tunnel);
        // The China check logs its result whether the answer is yes or no, so silence shows that
        // it did not run.
        EXPECT_EQ(logs.lines().size(), 0u);
    }
}

TEST_F(Engine, ResolvedVerdicts) {
    using D = RouteDecision;
    struct Case {
        const char* host;
        std::vector<IpAddress> addrs;
        D verdict;
    };
    const Case cases[] = {
        {"x.example", {ip("203.1.1.1"), ip("203.0.113.7")}, D::Tunnel},  // tunnel networks first
        {"x.example", {ip("203.1.1.1")}, D::Bypass},
        {"x.example", {ip("10.1.1.1")}, D::Bypass},  // reserved
        {"x.example", {ip("2001:db8::5")}, D::Bypass},
        {"x.example", {ip("::ffff:10.1.1.1")}, D::Tunnel},
        {"x.example", {}, D::Tunnel},
        {"bypass.test", {ip("203.0.113.7")}, D::Bypass},
        {"www.youtube.com", {ip("10.0.0.1")}, D::Tunnel},
        {"ads.test", {ip("10.0.0.1")}, D::Bypass},  // no ad test here
    };
    auto e = make(true);
    for (const auto& c : cases) EXPECT_EQ(rt_.block_on(e->decide_resolved(c.host, c.addrs)), c.verdict) << c.host;
    const auto s = e->stats();
    // 16 reserved networks plus the two from bn.txt.
    EXPECT_EQ(s.bypass_networks, 18u);
    // Counts the three names from the file, without the built-in CN domains, although CN is
    // configured.
    EXPECT_EQ(s.bypass_domains, 3u);
    EXPECT_EQ(s.tunnel_networks, 1u);
    EXPECT_EQ(s.tunnel_domains, 2u);
}

TEST_F(Engine, DisabledAnswersTunnelSilently) {
    auto e = SplitTunnel::disabled();
    LogCapture logs;
    EXPECT_EQ(host(*e, "ads.test"), RouteDecision::Tunnel);
    EXPECT_EQ(host(*e, "x.doubleclick.net"), RouteDecision::Tunnel);
    EXPECT_EQ(rt_.block_on(e->decide_resolved("a", {ip("10.0.0.1")})), RouteDecision::Tunnel);
    EXPECT_TRUE(logs.lines().empty());
    const auto s = e->stats();
    EXPECT_EQ(s.bypass_networks + s.bypass_domains + s.tunnel_networks + s.tunnel_domains, 0u);
}

TEST_F(Engine, ReloadRunsAtOnceAfterTheFirstLoad) {
    auto cfg = no_countries();
    cfg.auto_reload_interval = 3600;
    cfg.bypass_domains_file = write("bd.txt", "one.test\n");
    LogCapture logs;
    auto e = *rt_.block_on(SplitTunnel::create(cfg, nullptr, rt_.blocking_pool()));
    // The background reload may already have replaced the tables by now, in which case the check
    // further down compares the same time with itself.
    const auto first = e->stats().loaded_at;
    for (int i = 0; i < 2000 && logs.count("Split tunnel configuration auto-reloaded successfully") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(logs.count_prefix("Split tunnel rules loaded: "), 2u);
    EXPECT_GE(e->stats().loaded_at, first);  // the clock may not have ticked between the loads
    // The reloaded tables must still answer for the file's entry, not merely carry a new time.
    EXPECT_EQ(rt_.block_on(e->decide_host("one.test")), RouteDecision::Bypass);
}

// The host is lower-cased before the lookup, but the entries are compared as they stand, so a set
// must hold lower-case names. Matching goes by whole labels from the right: "com" covers
// "anything.COM", while "anything.com." ends in an empty label and does not match.
TEST(DomainSetMatches, UnicodeLowerCaseAndWholeLabels) {
    const NameSet set{"\xC3\xA4rger.de", "com"};
    EXPECT_TRUE(domain_set_matches("www.\xC3\x84RGER.DE", set));
    EXPECT_TRUE(domain_set_matches("anything.COM", set));
    EXPECT_FALSE(domain_set_matches("anything.com.", set));
    EXPECT_FALSE(domain_set_matches("xarger.de", set));
}

}  // namespace
}  // namespace nolt::split_tunnel
