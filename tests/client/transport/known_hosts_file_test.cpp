#include "client/transport/identity_verification.hpp"
#include "support/file_access.hpp"
#include "support/scratch_dir.hpp"
#include "client/transport/known_hosts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "client/transport/file_worker.hpp"
#include "client/transport/websocket_test_support.hpp"
#include "support/server_keys.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace nolt::client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nolt::testing::LogCapture;

class KnownHostsFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = nolt::testing::make_scratch_dir("nolt-kh");
        path = dir / "known_hosts.json";
    }
    void TearDown() override { fs::remove_all(dir); }
    void write(const std::string& text) { std::ofstream(path) << text; }
    ServerIdentityConfig settings_for_file() const {
        ServerIdentityConfig s;
        s.known_hosts_file = path;
        return s;
    }
    // The file read ahead, the read done.
    std::shared_ptr<KnownHostsReadAhead> read_ahead() const {
        auto ahead = read_known_hosts_ahead(settings_for_file());
        settle_file_worker();
        return ahead;
    }
    std::string read() {
        std::ifstream in(path);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    fs::path dir, path;
};

TEST_F(KnownHostsFile, WrittenFormIsExact) {
    KnownHosts empty;
    ASSERT_TRUE(empty.save(path).ok());
    EXPECT_EQ(read(), "{\n  \"servers\": {}\n}");

    KnownHosts one;
    one.servers["vpn.example:443"] = {"ik:1:abc", "2026-01-02T03:04:05+00:00", "2026-01-02T03:04:05.5+00:00"};
    ASSERT_TRUE(one.save(path).ok());
    EXPECT_EQ(read(),
              "{\n"
              "  \"servers\": {\n"
              "    \"vpn.example:443\": {\n"
              "      \"fingerprint\": \"ik:1:abc\",\n"
              "      \"first_seen\": \"2026-01-02T03:04:05+00:00\",\n"
              "      \"last_verified\": \"2026-01-02T03:04:05.5+00:00\"\n"
              "    }\n"
              "  }\n"
              "}");
    auto back = KnownHosts::load(path);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, one);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(KnownHostsFile, SavingOverAFileKeepsItsMode) {
    write("{\"servers\":{}}");
    nolt::testing::make_owner_only(path);
    const std::string owner_only = nolt::testing::file_access(path);
    KnownHosts one;
    one.trust_new("vpn.example:443", "ik:1:abc");
    ASSERT_TRUE(one.save(path).ok());
    EXPECT_EQ(nolt::testing::file_access(path), owner_only) << "a user's private file must not become readable by others";
    EXPECT_EQ(*KnownHosts::load(path), one);
}

TEST_F(KnownHostsFile, Reading) {
    struct Case {
        const char* text;
        const char* cause;  // nullptr: loads
        std::size_t entries;
    };
    const Case cases[] = {
        {"", "EOF while parsing", 0},
        {"{}", "missing field `servers`", 0},
        {R"({"servers":{"h:1":{"fingerprint":"ik:1:x","first_seen":"t"}}})", "missing field `last_verified`", 0},
        {R"({"servers":{"h:1":{"fingerprint":1,"first_seen":"t","last_verified":"t"}}})", "invalid type", 0},
        {R"({"servers":{},"servers":{}})", "duplicate field `servers`", 0},
        {R"({"extra":1,"servers":{"h:1":{"fingerprint":"00112233445566778899aabbccddeeff","first_seen":"a","last_verified":"b","x":2}}})",
         nullptr, 1},
        {R"([{"h:1":["ik:1:x","a","b"]}])", nullptr, 1},
    };
    for (const auto& c : cases) {
        write(c.text);
        auto r = KnownHosts::load(path);
        if (!c.cause) {
            ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().format_chain();
            EXPECT_EQ(r->servers.size(), c.entries);
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message(), "Failed to parse known hosts file: " + quoted_path(path));
        ASSERT_FALSE(r.error().causes().empty());
        EXPECT_NE(r.error().causes()[0].find(c.cause), std::string::npos) << r.error().format_chain();
    }
    fs::remove(path);
    auto missing = KnownHosts::load(path);
    ASSERT_TRUE(missing.ok());
    EXPECT_TRUE(missing->servers.empty());
    EXPECT_FALSE(fs::exists(path)) << "loading never creates the file";
    fs::create_directory(path);
    auto dir_load = KnownHosts::load(path);
    ASSERT_FALSE(dir_load.ok());
    EXPECT_EQ(dir_load.error().message().rfind("Failed to read known hosts file: ", 0), 0u);
}

TEST_F(KnownHostsFile, PersistFailsOnlyForANewlyTrustedPin) {
    // A folder that does not exist cannot take the file, whoever runs the test.
    path = dir / "missing" / "known_hosts.json";
    KnownHosts hosts;
    IdentityVerdict verified{IdentityVerdict::Kind::Verified, {}, {}, false};
    IdentityVerdict fresh{IdentityVerdict::Kind::NewIdentity, {}, {}, false};
    LogCapture logs;
    const ServerIdentityConfig settings = settings_for_file();
    EXPECT_TRUE(persist_known_hosts(hosts, settings, verified, true).ok());
    EXPECT_TRUE(logs.sink().has_prefix("warning|Failed to persist known_hosts.json: Failed to open known hosts file for writing: "));
    EXPECT_TRUE(persist_known_hosts(hosts, settings, fresh, false).ok());
    auto fatal = persist_known_hosts(hosts, settings, fresh, true);
    ASSERT_FALSE(fatal.ok());
    EXPECT_EQ(fatal.error().message(), "Failed to persist new server identity pin");
}

// Many handshakes decide at once, each trusting its own server on first use: the
// decisions run one at a time off the callers' thread, so no pin is lost.
TEST_F(KnownHostsFile, ConcurrentFirstUsesKeepEveryPin) {
    constexpr int kHandshakes = 8;
    nolt::testing::ServerKeys server;
    ServerIdentityConfig settings;
    settings.known_hosts_file = path;
    asio::io_context io;
    int accepted = 0;
    for (int i = 0; i < kHandshakes; ++i) {
        asio::co_spawn(io, [](std::string key, core::X3DHPublicBundle b, ServerIdentityConfig s, int& n) -> asio::awaitable<void> {
            auto r = co_await decide_server_identity(std::move(key), std::move(b), std::move(s));
            n += r.ok() && r->accepted;
        }("server" + std::to_string(i) + ":443", server.bundle(), settings, accepted), asio::detached);
    }
    io.run();
    EXPECT_EQ(accepted, kHandshakes);
    auto hosts = KnownHosts::load(path);
    ASSERT_TRUE(hosts.ok());
    EXPECT_EQ(hosts->servers.size(), std::size_t(kHandshakes));
}

// The same with records read ahead, decided on several threads at once: the first to
// trust a new pin makes the others' records stale, and none of their pins is lost to a
// save that started from the file before the first's pin was in it.
TEST_F(KnownHostsFile, ConcurrentFirstUsesFromReadAheadKeepEveryPin) {
    constexpr int kHandshakes = 8;
    constexpr int kRounds = 40;
    nolt::testing::ServerKeys server;
    ServerIdentityConfig settings;
    for (int round = 0; round < kRounds; ++round) {
        settings.known_hosts_file = dir / ("known_hosts" + std::to_string(round) + ".json");
        std::vector<std::shared_ptr<KnownHostsReadAhead>> ahead;
        for (int i = 0; i < kHandshakes; ++i) ahead.push_back(read_known_hosts_ahead(settings));
        settle_file_worker();
        asio::io_context io;
        std::atomic<int> accepted = 0;
        for (int i = 0; i < kHandshakes; ++i) {
            asio::co_spawn(asio::make_strand(io),
                           [](std::string key, core::X3DHPublicBundle b, ServerIdentityConfig s,
                              std::shared_ptr<KnownHostsReadAhead> a, std::atomic<int>& n) -> asio::awaitable<void> {
                               auto r = co_await decide_server_identity(std::move(key), std::move(b), std::move(s), std::move(a));
                               n += r.ok() && r->accepted;
                           }("server" + std::to_string(i) + ":443", server.bundle(), settings, ahead[i], accepted),
                           asio::detached);
        }
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
        for (auto& t : threads) t.join();
        settle_file_worker();
        ASSERT_EQ(accepted.load(), kHandshakes) << "round " << round;
        auto hosts = KnownHosts::load(settings.known_hosts_file);
        ASSERT_TRUE(hosts.ok());
        ASSERT_EQ(hosts->servers.size(), std::size_t(kHandshakes)) << "round " << round;
    }
}

// A verified match refreshes last_verified (written after the decision returns) and
// keeps first_seen; saving over the user's file keeps its mode.
TEST_F(KnownHostsFile, VerifiedMatchRefreshesLastVerifiedAndKeepsTheMode) {
    nolt::testing::ServerKeys server;
    const std::string old_time = "2001-02-03T04:05:06+00:00";
    KnownHosts hosts;
    hosts.servers["example.test:443"] = {pin_for_identity_key(server.bundle()), old_time, old_time};
    ASSERT_TRUE(hosts.save(path).ok());
    nolt::testing::make_owner_only(path);
    const std::string owner_only = nolt::testing::file_access(path);
    ServerIdentityConfig settings;
    settings.known_hosts_file = path;
    asio::io_context io;
    auto check = nolt::testing::run_co(io, decide_server_identity("example.test:443", server.bundle(), settings));
    ASSERT_TRUE(check.ok());
    EXPECT_EQ(check->verdict.kind, IdentityVerdict::Kind::Verified);
    settle_file_worker();
    auto after = KnownHosts::load(path);
    ASSERT_TRUE(after.ok());
    const auto& entry = after->servers.at("example.test:443");
    EXPECT_EQ(entry.first_seen, old_time);
    EXPECT_NE(entry.last_verified, old_time);
    EXPECT_EQ(nolt::testing::file_access(path), owner_only);
}

// A record read ahead while the server's answer travels lets the decision be taken on
// the caller's thread: it completes while the file worker is held, and its refresh is
// still written.
TEST_F(KnownHostsFile, CurrentReadAheadDecidesWithoutTheWorker) {
    nolt::testing::ServerKeys server;
    const std::string old_time = "2001-02-03T04:05:06+00:00";
    KnownHosts hosts;
    hosts.servers["example.test:443"] = {pin_for_identity_key(server.bundle()), old_time, old_time};
    ASSERT_TRUE(hosts.save(path).ok());
    ServerIdentityConfig settings;
    settings.known_hosts_file = path;
    auto ahead = read_known_hosts_ahead(settings);
    settle_file_worker();

    std::promise<void> release;
    asio::post(file_worker(), [held = release.get_future().share()] { held.wait(); });
    asio::io_context io;
    std::optional<Result<IdentityCheck>> got;
    auto decide = [](std::optional<Result<IdentityCheck>>& out, core::X3DHPublicBundle b, ServerIdentityConfig s,
                     std::shared_ptr<KnownHostsReadAhead> a) -> asio::awaitable<void> {
        out = co_await decide_server_identity("example.test:443", std::move(b), std::move(s), std::move(a));
    };
    asio::co_spawn(io, decide(got, server.bundle(), settings, ahead), asio::detached);
    io.run_for(std::chrono::seconds(10));  // returns at once when the decision was taken here
    release.set_value();
    ASSERT_TRUE(got.has_value()) << "the decision waited for the held file worker";
    ASSERT_TRUE(got->ok()) << got->error().format_chain();
    EXPECT_EQ((*got)->verdict.kind, IdentityVerdict::Kind::Verified);
    settle_file_worker();
    auto after = KnownHosts::load(path);
    ASSERT_TRUE(after.ok());
    EXPECT_NE(after->servers.at("example.test:443").last_verified, old_time);
}

// A first contact read ahead is decided once, by the worker: one warning, one pin saved.
TEST_F(KnownHostsFile, FirstContactFromReadAheadIsDecidedOnce) {
    nolt::testing::ServerKeys server;
    const ServerIdentityConfig settings = settings_for_file();
    auto ahead = read_ahead();
    LogCapture logs;
    asio::io_context io;
    auto mine = nolt::testing::run_co(io, decide_server_identity("example.test:443", server.bundle(), settings, ahead));
    ASSERT_TRUE(mine.ok() && mine->accepted);
    EXPECT_EQ(mine->verdict.kind, IdentityVerdict::Kind::NewIdentity);
    EXPECT_EQ(logs.sink().count("warning|New server identity detected for example.test:443"), 1);
    auto after = KnownHosts::load(path);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->servers.count("example.test:443"), 1u);
}

// A record read ahead that another decision has since overtaken (here a pin trusted on
// first use) is not decided from: the other decision's pin stays in the file.
TEST_F(KnownHostsFile, ReadAheadOvertakenByAnotherDecisionLosesNoPin) {
    nolt::testing::ServerKeys server;
    const ServerIdentityConfig settings = settings_for_file();
    auto ahead = read_ahead();
    asio::io_context io;
    auto other = nolt::testing::run_co(io, decide_server_identity("other.test:443", server.bundle(), settings));
    ASSERT_TRUE(other.ok() && other->accepted);
    auto mine = nolt::testing::run_co(io, decide_server_identity("example.test:443", server.bundle(), settings, ahead));
    ASSERT_TRUE(mine.ok() && mine->accepted);
    settle_file_worker();
    auto after = KnownHosts::load(path);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->servers.count("other.test:443"), 1u);
    EXPECT_EQ(after->servers.count("example.test:443"), 1u);
}

// A full-tunnel run's hold: every decision reads and writes the file through the folder held,
// the first contact's and one from a record read ahead alike.
TEST_F(KnownHostsFile, HeldFolderCarriesEveryDecision) {
    nolt::testing::ServerKeys server;
    auto held = hold_known_hosts_folder(path);
    ASSERT_TRUE(held.ok()) << held.error().format_chain();
    ServerIdentityConfig settings = settings_for_file();
    settings.known_hosts_hold = *held;
    asio::io_context io;
    auto first = nolt::testing::run_co(io, decide_server_identity("example.test:443", server.bundle(), settings));
    ASSERT_TRUE(first.ok() && first->accepted);
    auto ahead = read_known_hosts_ahead(settings);
    settle_file_worker();
    auto again =
        nolt::testing::run_co(io, decide_server_identity("example.test:443", server.bundle(), settings, ahead));
    ASSERT_TRUE(again.ok()) << again.error().format_chain();
    EXPECT_EQ(again->verdict.kind, IdentityVerdict::Kind::Verified);
    settle_file_worker();
    auto back = KnownHosts::load(settings);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->servers.count("example.test:443"), 1u);
    EXPECT_EQ(*back, *KnownHosts::load(path));
}

// A record `n` entries strong whose entry i was verified at second i: "host-i.test:443".
KnownHosts numbered_hosts(std::size_t n) {
    KnownHosts hosts;
    for (std::size_t i = 0; i < n; ++i)
        hosts.servers[fmt::format("host-{:06}.test:443", i)] =
            ServerIdentity{std::string(64, 'a'), rfc3339_utc(0, 0), rfc3339_utc(static_cast<std::int64_t>(i), 0)};
    return hosts;
}

// A save stays within the cap the next load reads: the entries verified least recently are
// left out, as few as it takes, and never one verified later than one kept.
TEST(RenderKnownHostsWithin, LeavesOutTheLeastRecentlyVerifiedUntilItFits) {
    const KnownHosts hosts = numbered_hosts(40);
    const std::size_t whole = render_known_hosts(hosts).size();
    KnownHosts one_fewer = hosts;
    one_fewer.servers.erase("host-000000.test:443");
    struct Case {
        const char* name;
        std::size_t max_bytes;
        std::size_t want_dropped;  // exactly, or at least when `at_least`
        bool at_least;
    };
    const Case cases[] = {
        {"fits", whole, 0, false},
        {"one byte over", whole - 1, 1, false},
        {"exactly one entry fewer", render_known_hosts(one_fewer).size(), 1, false},
        {"a third", whole / 3, 20, true},
        {"nothing but the frame", render_known_hosts(KnownHosts{}).size(), 40, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t dropped = 99;
        const std::string text = render_known_hosts_within(hosts, c.max_bytes, dropped);
        EXPECT_LE(text.size(), c.max_bytes);
        if (c.at_least) {
            EXPECT_GE(dropped, c.want_dropped);
        } else {
            EXPECT_EQ(dropped, c.want_dropped);
        }
        auto back = record::from_json<KnownHosts>(text);
        ASSERT_TRUE(back.ok()) << back.error().format_chain();
        // The newest `40 - dropped` entries, nothing else.
        KnownHosts want = hosts;
        for (std::size_t i = 0; i < dropped; ++i) want.servers.erase(fmt::format("host-{:06}.test:443", i));
        EXPECT_EQ(*back, want);
    }
}

// A file written compact just under the cap grows when saved indented: the save after a new
// server's decision leaves the least recently verified out, and the next start reads the
// file (it once failed every later connection: "larger than the 4 MiB ...").
TEST_F(KnownHostsFile, ACompactFileJustUnderTheCapStaysReadableAfterASave) {
    // Every entry is as long as the next: the most that fit compact, found by arithmetic.
    const std::size_t frame = record::to_json(KnownHosts{}).size();
    const std::size_t first = record::to_json(numbered_hosts(1)).size() - frame;
    const std::size_t each = record::to_json(numbered_hosts(2)).size() - frame - first;
    const KnownHosts hosts = numbered_hosts(1 + (kKnownHostsMaxBytes - frame - first) / each);
    const std::string compact = record::to_json(hosts);
    ASSERT_LE(compact.size(), kKnownHostsMaxBytes);
    ASSERT_GT(compact.size(), kKnownHostsMaxBytes - each);
    const std::string newest = std::prev(hosts.servers.end())->first;
    write(compact);
    nolt::testing::ServerKeys server;
    LogCapture log;
    asio::io_context io;
    auto decided = nolt::testing::run_co(io, decide_server_identity("new.test:443", server.bundle(), settings_for_file()));
    ASSERT_TRUE(decided.ok()) << decided.error().format_chain();
    EXPECT_TRUE(decided->accepted);
    EXPECT_LE(fs::file_size(path), kKnownHostsMaxBytes);
    auto back = KnownHosts::load(path);
    ASSERT_TRUE(back.ok()) << back.error().format_chain();
    EXPECT_EQ(back->servers.count("new.test:443"), 1u);
    EXPECT_EQ(back->servers.count(newest), 1u) << "the newest of the old entries stays";
    EXPECT_LT(back->servers.size(), hosts.servers.size() + 1);
    EXPECT_EQ(log.count_prefix("Left "), 1u);
}

// More than the cap, whatever the file is, ends the read at once: by the path and through a
// hold alike, and a folder at the name is refused through a hold as by the path.
TEST_F(KnownHostsFile, OversizedFileOrFolderIsRefusedEitherWay) {
    write("");
    fs::resize_file(path, kKnownHostsMaxBytes + 1);
    ServerIdentityConfig held = settings_for_file();
    auto hold = hold_known_hosts_folder(path);
    ASSERT_TRUE(hold.ok()) << hold.error().format_chain();
    held.known_hosts_hold = *hold;
    const ServerIdentityConfig by_path = settings_for_file();
    for (const ServerIdentityConfig* settings : std::initializer_list<const ServerIdentityConfig*>{&by_path, &held}) {
        auto r = KnownHosts::load(*settings);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"Failed to read known hosts file: " + quoted_path(path),
                                                               "it is larger than the 4 MiB a known hosts file may be"}))
            << (settings == &held ? "held" : "by path");
    }
    fs::remove(path);
    fs::create_directory(path);
    auto folder = KnownHosts::load(held);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().message(), "Failed to read known hosts file: " + quoted_path(path));
}

// No folder where the file would be: nothing is known, a save fails as it would by the path,
// and no folder is made for the file.
TEST_F(KnownHostsFile, HeldFolderThatIsNotThereMakesNothing) {
    path = dir / "missing" / "known_hosts.json";
    auto hold = hold_known_hosts_folder(path);
    ASSERT_TRUE(hold.ok()) << hold.error().format_chain();
    ServerIdentityConfig settings = settings_for_file();
    settings.known_hosts_hold = *hold;
    auto loaded = KnownHosts::load(settings);
    ASSERT_TRUE(loaded.ok());
    EXPECT_TRUE(loaded->servers.empty());
    auto saved = KnownHosts{}.save(settings);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message(), "Failed to open known hosts file for writing: " + quoted_path(path));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(KnownHostsTimes, Rfc3339WithTheFewestFractionDigits) {
    struct Case { std::int64_t secs; std::uint32_t nanos; const char* text; };
    const Case cases[] = {
        {0, 0, "1970-01-01T00:00:00+00:00"},
        {1767323045, 500000000, "2026-01-02T03:04:05.500+00:00"},
        {1767323045, 120000, "2026-01-02T03:04:05.000120+00:00"},
        {1767323045, 7, "2026-01-02T03:04:05.000000007+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(c.secs, c.nanos), c.text);
    EXPECT_TRUE(std::regex_match(rfc3339_utc_now(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
    // A line feed is escaped before the quoting, so it shows as the escape of "\x0a".
    EXPECT_EQ(quoted_path("a\\b\"c\nd"), "\"a\\\\b\\\"c\\\\x0ad\"");
}

TEST(KnownHostsEntries, TrustNewKeepsFirstSeenAndTouchMovesLastVerified) {
    KnownHosts hosts;
    hosts.servers["h:1"] = {"old", "1999-01-01T00:00:00+00:00", "1999-01-01T00:00:00+00:00"};
    hosts.trust_new("h:1", "new");
    EXPECT_EQ(hosts.lookup("h:1")->fingerprint, "new");
    EXPECT_EQ(hosts.lookup("h:1")->first_seen, "1999-01-01T00:00:00+00:00");
    EXPECT_NE(hosts.lookup("h:1")->last_verified, "1999-01-01T00:00:00+00:00");
    hosts.trust_new("h:2", "p");
    EXPECT_EQ(hosts.lookup("h:2")->first_seen, hosts.lookup("h:2")->last_verified);
    hosts.servers["h:1"].last_verified = "x";
    hosts.touch("h:1");
    hosts.touch("absent:1");
    EXPECT_NE(hosts.lookup("h:1")->last_verified, "x");
    EXPECT_EQ(hosts.lookup("absent:1"), nullptr);
}

}  // namespace
}  // namespace nolt::client
