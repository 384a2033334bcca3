// Verdicts per call with every built-in table in use: the six countries' networks loaded
// as bypass networks, ad blocking on, China names resolved from a warm cache. Beside each,
// the floor it is held against: one lookup of the host in a hash set of names, the
// least any name verdict can cost. Goal: under 1 µs per verdict.
#include "split_tunnel/builtin_domains.hpp"
#include "split_tunnel/split_tunnel.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <unordered_set>

namespace {

using namespace nolt;
using namespace nolt::split_tunnel;

const char* const kHosts[] = {
    "www.example.org", "x.doubleclick.net", "www.youtube.com", "api.github.com", "img.baidu.com",
    "cdn.jsdelivr.net", "a.b.c.d.example.net", "mail.qq.com", "news.ycombinator.com", "tracker.criteo.com",
};

struct Fixture {
    Runtime rt{1, 1};
    std::shared_ptr<SplitTunnel> engine;
    std::vector<std::vector<IpAddress>> addresses;
    Fixture() {
        SplitTunnelConfig cfg;
        cfg.enabled = true;
        cfg.auto_reload_interval = 0;
        cfg.block_ads = true;
        cfg.builtin_bypass_countries = {"CN", "HK", "SG", "JP", "KR", "TW"};
        auto resolver = std::make_shared<DnsResolver>(true, 14400, 1000, true, true, std::vector<UdpEndpoint>{});
        std::uint32_t x = 0x01000101;
        for (const char* h : kHosts) {
            x = x * 1664525u + 1013904223u;
            std::vector<IpAddress> a{boost::asio::ip::address_v4(x), boost::asio::ip::make_address("2001:db8::1")};
            resolver->insert(h, a, std::chrono::hours(1));
            addresses.push_back(a);
        }
        spdlog::set_level(spdlog::level::warn);
        engine = *rt.block_on(SplitTunnel::create(cfg, resolver, rt.blocking_pool()));
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// The loop runs inside one coroutine on this thread, as a connection task would call.
template <typename Body>
void run_in_coroutine(benchmark::State& state, Body body) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, [&]() -> awaitable<void> {
        std::size_t i = 0;
        for (auto _ : state) {
            co_await body(i % std::size(kHosts));
            ++i;
        }
    }, boost::asio::detached);
    io.run();
}

void BM_DecideHost(benchmark::State& state) {
    auto& f = fixture();
    run_in_coroutine(state, [&](std::size_t k) -> awaitable<void> {
        benchmark::DoNotOptimize(co_await f.engine->decide_host(kHosts[k]));
    });
}
BENCHMARK(BM_DecideHost);

void BM_DecideResolved(benchmark::State& state) {
    auto& f = fixture();
    run_in_coroutine(state, [&](std::size_t k) -> awaitable<void> {
        benchmark::DoNotOptimize(co_await f.engine->decide_resolved(kHosts[k], f.addresses[k]));
    });
}
BENCHMARK(BM_DecideResolved);

void BM_Verdict_BareSetLookup(benchmark::State& state) {
    std::unordered_set<std::string> names;
    for (int i = 0; i < 200; ++i) names.insert("name" + std::to_string(i) + ".example");
    run_in_coroutine(state, [&](std::size_t k) -> awaitable<void> {
        benchmark::DoNotOptimize(names.find(kHosts[k]));
        co_return;
    });
}
BENCHMARK(BM_Verdict_BareSetLookup);

void BM_CountryMembership(benchmark::State& state) {
    auto& f = fixture();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ips_in_builtin_country(f.addresses[i % std::size(kHosts)], "CN"));
        ++i;
    }
}
BENCHMARK(BM_CountryMembership);

}  // namespace
