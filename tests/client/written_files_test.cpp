// What nolt writes, it reads back: for each file the client writes, the largest file its
// writer can produce is read by the client's own reader. A writer that outgrew its reader's
// cap once locked the user out (a known hosts file written indented past 4 MiB) or lost the
// statistics history.
#include "client/config/file_text.hpp"
#include "client/main/keygen.hpp"
#include "client/main/pid_file.hpp"
#include "client/stats/stats.hpp"
#include "client/stats/stats_record.hpp"
#include "client/transport/known_hosts.hpp"
#include "client/windows/routes_state.hpp"
#include "common/record.hpp"
#include "core/crypto/identity.hpp"
#include "support/config_test_util.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

namespace nolt::client {
namespace {

namespace fs = std::filesystem;

// A stats entry with every number at its longest written form.
stats::StatsEntry longest_stats_entry() {
    stats::StatsEntry e;
    e.timestamp_secs = std::numeric_limits<std::uint64_t>::max();
    record::for_each_field(e.snapshot, [](std::string_view, auto& member) {
        using M = std::remove_cvref_t<decltype(member)>;
        if constexpr (std::is_same_v<M, std::uint64_t>) member = std::numeric_limits<std::uint64_t>::max();
        else if constexpr (std::is_same_v<M, double>) member = -2.2250738585072014e-308;
        else if constexpr (std::is_same_v<M, metrics::UtcTime>) member = metrics::UtcTime{253402300799, 999999999};
    });
    return e;
}

// The largest known hosts record a load can give: entries written compact up to the cap
// (every entry as long as the next), and a save after one more server is trusted.
KnownHosts largest_known_hosts() {
    auto numbered = [](std::size_t n) {
        KnownHosts hosts;
        for (std::size_t i = 0; i < n; ++i)
            hosts.servers[fmt::format("host-{:06}.test:443", i)] =
                ServerIdentity{std::string(64, 'f'), rfc3339_utc(0, 0), rfc3339_utc(static_cast<std::int64_t>(i), 0)};
        return hosts;
    };
    const std::size_t frame = record::to_json(KnownHosts{}).size();
    const std::size_t first = record::to_json(numbered(1)).size() - frame;
    const std::size_t each = record::to_json(numbered(2)).size() - frame - first;
    KnownHosts hosts = numbered(1 + (kKnownHostsMaxBytes - frame - first) / each);
    hosts.trust_new("new.test:443", std::string(64, 'e'));
    return hosts;
}

// The largest route record: [tun] dns_servers taken whole from a configuration at its cap
// holding nothing but the shortest address.
windows::AppliedState largest_route_record() {
    windows::AppliedState state;
    const std::size_t shortest = std::string_view(R"("::",)").size();
    state.dns_servers.assign(kConfigFileMaxBytes / shortest, boost::asio::ip::make_address("::"));
    return state;
}

TEST(WrittenFiles, TheLargestFileEachWriterMakesIsReadBack) {
    struct Case {
        const char* name;
        // Writes the largest file into the folder and reads it back as the client does.
        std::function<void(const fs::path& dir)> write_and_read;
    };
    const Case cases[] = {
        {"nolt.pid",
         [](const fs::path& dir) {
             EXPECT_LE(std::to_string(std::numeric_limits<std::uint32_t>::max()).size(), kPidFileMaxBytes);
             auto guard = write_pid_file(dir);
             ASSERT_TRUE(guard) << guard.error().format_chain();
             auto back = read_utf8_file(guard->path(), kPidFileMaxBytes, kPidFileWhat);
             EXPECT_TRUE(back) << back.error().format_chain();
         }},
        {"known hosts",
         [](const fs::path& dir) {
             const KnownHosts hosts = largest_known_hosts();
             ASSERT_GT(render_known_hosts(hosts).size(), kKnownHostsMaxBytes) << "the case meets the cap";
             ASSERT_TRUE(hosts.save(dir / "known_hosts.json"));
             auto back = KnownHosts::load(dir / "known_hosts.json");
             ASSERT_TRUE(back) << back.error().format_chain();
             EXPECT_EQ(back->servers.count("new.test:443"), 1u);
         }},
        {"statistics history",
         [](const fs::path& dir) {
             stats::StatsHistory history = stats::StatsHistory::with_max_size(std::numeric_limits<std::uint64_t>::max());
             history.collection_interval_secs = std::numeric_limits<std::uint64_t>::max();
             history.entries.assign(stats::kStatsMaxEntries, longest_stats_entry());
             ASSERT_TRUE(stats::save_stats_history(history, dir));
             auto back = stats::load_stats_history(dir);
             ASSERT_TRUE(back) << back.error().format_chain();
             EXPECT_EQ(back->entries.size(), stats::kStatsMaxEntries);
         }},
        {"route record",
         [](const fs::path& dir) {
             const auto state = largest_route_record();
             const std::string text = windows::route_state_to_json(state);
             EXPECT_LE(text.size(), windows::kRouteRecordMaxBytes);
             ASSERT_TRUE(windows::write_route_state(dir / "route_state.json", state));
#ifndef _WIN32
             // (Wine keeps no owner a file is given: there no record is trusted, so only its
             // size and its parse are checked.)
             auto back = windows::read_route_state_or_keep_aside(dir / "route_state.json", "found");
             ASSERT_TRUE(back) << back.error().format_chain();
             ASSERT_TRUE(*back);
             EXPECT_EQ(**back, state);
#else
             auto back = windows::route_state_from_json(text);
             ASSERT_TRUE(back) << back.error().format_chain();
#endif
         }},
        {"identity key (keygen)",
         [](const fs::path& dir) {
             ASSERT_TRUE(run_keygen(dir / "identity.key"));
             EXPECT_LE(fs::file_size(dir / "identity.key"), core::kIdentityKeyFileMaxBytes);
             auto back = core::load_identity_key_file(dir / "identity.key");
             EXPECT_TRUE(back) << back.error().format_chain();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nolt::testing::ScratchDir dir;
        c.write_and_read(dir.path());
    }
}

}  // namespace
}  // namespace nolt::client
