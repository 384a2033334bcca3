// Serves a dashboard for the browser test in tests/e2e/dashboard_browser.sh: half an
// hour of history made the way the sampler makes it, then the real sampler running
// while the browser looks.
//   e2e_dashboard_serve PORT_FILE [SECONDS]
// writes the bound port to PORT_FILE once the sampler has published, then serves for
// SECONDS (default 60).
#include "client/dashboard/startup.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

namespace nolt::dashboard {
namespace {

using namespace std::chrono_literals;

void some_traffic(std::mt19937& rng, int i) {
    metrics::record_bytes_down(20000 + rng() % 200000);
    metrics::record_bytes_up(5000 + rng() % 50000);
    metrics::record_conn_accepted();
    if (i % 3) metrics::record_conn_completed();
    metrics::record_conn_tunneled();
    metrics::record_dns_query(static_cast<std::uint8_t>(rng() % 3), rng() % 2, 300us);
    if (i % 40 == 0) metrics::record_reconnect();
    if (i % 25 == 0) metrics::record_handshake_fail();
}

int serve(const char* port_file, int secs) {
    const std::uint64_t now = metrics::unix_now();
    metrics::install_dashboard_stats(metrics::DashboardStats::make(now - 3 * 86400 - 3723));
    auto stats = metrics::dashboard_stats();

    std::mt19937 rng(7);
    metrics::CounterSnapshot prev{};
    for (int i = 0; i < 360; ++i) {
        some_traffic(rng, i);
        stats->push_rtt_sample(now - 1800 + i * 5, std::chrono::milliseconds(40 + rng() % 120));
        auto [bucket, snap] = make_bucket(*stats, prev, now - 1800 + i * 5);
        prev = snap;
        stats->push_bucket(bucket);
    }

    asio::io_context io;
    std::optional<tcp::endpoint> ep;
    client::DashboardConfig cfg;
    cfg.enabled = true;
    cfg.listen_address = "127.0.0.1:0";
    asio::co_spawn(io, start_dashboard(cfg, std::nullopt), [&](std::exception_ptr, auto r) { ep = r; });
    io.run_for(200ms);
    if (!ep) {
        std::fprintf(stderr, "the dashboard did not start\n");
        return 1;
    }

    std::atomic<bool> done{false};
    std::thread traffic([&] {
        std::mt19937 r(11);
        for (int i = 0; !done; ++i) {
            some_traffic(r, i);
            std::this_thread::sleep_for(20ms);
        }
    });
    // Published once the real sampler has added its first bucket.
    const std::size_t filled = stats->bucket_count();
    for (int i = 0; i < 200 && stats->bucket_count() == filled; ++i) io.run_for(50ms);
    const bool sampled = stats->bucket_count() > filled;
    if (sampled) {
        std::ofstream(port_file) << ep->port();
        io.run_for(std::chrono::seconds(secs));
    } else {
        std::fprintf(stderr, "the sampler added no bucket\n");
    }
    done = true;
    traffic.join();
    return sampled ? 0 : 1;
}

}  // namespace
}  // namespace nolt::dashboard

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s PORT_FILE [SECONDS]\n", argv[0]);
        return 2;
    }
    return nolt::dashboard::serve(argv[1], argc == 3 ? std::atoi(argv[2]) : 60);
}
