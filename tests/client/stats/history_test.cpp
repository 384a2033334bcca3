#include "client/metrics/counters.hpp"
#include "client/metrics/registry.hpp"
#include "client/stats/collector.hpp"
#include "client/stats/stats.hpp"
#include "client/stats/stats_record.hpp"
#include "platform/folder.hpp"
#include "platform/platform.hpp"
#include "support/config_test_util.hpp"
#include "support/file_errors.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <type_traits>
#include <sstream>

namespace nolt::stats {
namespace {

namespace fs = std::filesystem;

StatsEntry entry(std::uint64_t ts) {
    StatsEntry e;
    e.timestamp_secs = ts;
    e.snapshot.timestamp = metrics::UtcTime{static_cast<std::int64_t>(ts), 0};
    e.snapshot.messages_received_per_sec = static_cast<double>(ts) / 10;
    return e;
}

StatsHistory history_of(std::uint64_t max_size, std::uint64_t n) {
    StatsHistory h = StatsHistory::with_max_size(max_size);
    for (std::uint64_t i = 0; i < n; ++i) h.entries.push_back(entry(i));
    return h;
}

class StatsFile : public ::testing::Test {
protected:
    void write(std::string_view text) {
        fs::create_directories(dir_);
        std::ofstream(stats_file_path(dir_), std::ios::binary) << text;
    }
    std::string read() {
        std::ifstream in(stats_file_path(dir_), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The data folder inside a scratch folder of this run's own, so a test also meets it
    // missing.
    nolt::testing::ScratchDir scratch_;
    fs::path dir_ = scratch_.path() / "data";
};

TEST(StatsHistory, AdditionsDropOneOldestEntryOnceTheBoundIsReached) {
    struct Case {
        std::uint64_t max_size, before, after;
    };
    const Case cases[] = {{120, 0, 1}, {120, 119, 120}, {120, 120, 120}, {120, 200, 200}, {0, 0, 1}, {0, 3, 3}};
    for (const auto& c : cases) {
        StatsHistory h = history_of(c.max_size, c.before);
        h.add_entry(entry(9999));
        EXPECT_EQ(h.entries.size(), c.after) << c.max_size << "/" << c.before;
        EXPECT_EQ(h.entries.back().timestamp_secs, 9999u);
        if (c.before >= c.max_size && c.before > 0) {
            EXPECT_EQ(h.entries.front().timestamp_secs, 1u);
        }
    }
    const StatsHistory d = StatsHistory::defaults();
    EXPECT_EQ(d.max_size, 120u);
    EXPECT_EQ(d.collection_interval_secs, 180u);
    EXPECT_TRUE(d.entries.empty());
}

// An entry whose written form is the longest one can be: every count at its largest, every
// rate at the longest text a double takes, the latest time the reader takes back.
StatsEntry longest_entry() {
    StatsEntry e;
    e.timestamp_secs = std::numeric_limits<std::uint64_t>::max();
    record::for_each_field(e.snapshot, [](std::string_view, auto& member) {
        using M = std::remove_cvref_t<decltype(member)>;
        if constexpr (std::is_same_v<M, std::uint64_t>) member = std::numeric_limits<std::uint64_t>::max();
        else if constexpr (std::is_same_v<M, double>) member = -2.2250738585072014e-308;
        else if constexpr (std::is_same_v<M, metrics::UtcTime>) member = metrics::UtcTime{253402300799, 999999999};
        else if constexpr (std::is_same_v<M, metrics::ConnectionHealth>) member = metrics::ConnectionHealth::Reconnecting;
    });
    return e;
}

// What a save writes, the next load reads: the most entries a history keeps, each at its
// longest, with the largest max_size a file can hold, stay within the file's cap.
TEST(StatsHistory, TheLargestHistoryASaveWritesFitsTheCap) {
    const StatsEntry longest = longest_entry();
    StatsHistory one = StatsHistory::with_max_size(std::numeric_limits<std::uint64_t>::max());
    one.collection_interval_secs = std::numeric_limits<std::uint64_t>::max();
    StatsHistory two = one;
    one.entries = {longest};
    two.entries = {longest, longest};
    const std::size_t each = stats_history_to_json(two).size() - stats_history_to_json(one).size();
    EXPECT_LE(each, kStatsEntryMaxBytes);
    EXPECT_LE(stats_history_to_json(one).size() - each, kStatsFrameMaxBytes);

    StatsHistory largest = one;
    largest.entries.assign(kStatsMaxEntries, longest);
    const std::string text = stats_history_to_json(largest);
    EXPECT_LE(text.size(), kStatsFileMaxBytes);
    auto back = stats_history_from_json(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->entries.size(), kStatsMaxEntries);
}

// A max_size beyond what the cap holds is clamped as read, and a history longer than that
// keeps its newest entries; within it, nothing changes.
TEST(StatsHistory, MaxSizeIsClampedAndTheHistoryTrimmedAsRead) {
    struct Case {
        std::uint64_t max_size, entries, want_max_size, want_entries;
    };
    const std::uint64_t most = kStatsMaxEntries;
    const Case cases[] = {
        {120, 3, 120, 3},
        {most, most, most, most},
        {most + 1, most + 1, most, most},
        {std::numeric_limits<std::uint64_t>::max(), most + 5, most, most},
        {2, 5, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_size);
        auto back = stats_history_from_json(record::to_json(history_of(c.max_size, c.entries)));
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(back->max_size, c.want_max_size);
        ASSERT_EQ(back->entries.size(), c.want_entries);
        EXPECT_EQ(back->entries.back().timestamp_secs, c.entries - 1) << "the newest stays";
    }
}

// A compact history just under the cap that asks to keep 2^64-1 entries: read, saved after a
// collection, and read again, nothing refused (it was once saved as 23.6 MB, then refused).
TEST_F(StatsFile, AHistoryJustUnderTheCapIsReadBackAfterItsSave) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::size_t frame = record::to_json(history_of(max, 0)).size();
    const std::size_t each = record::to_json(history_of(max, 2)).size() - record::to_json(history_of(max, 1)).size();
    std::uint64_t n = (kStatsFileMaxBytes - frame) / each;
    std::string compact = record::to_json(history_of(max, n));
    while (compact.size() > kStatsFileMaxBytes) {
        n -= (compact.size() - kStatsFileMaxBytes) / each + 1;
        compact = record::to_json(history_of(max, n));
    }
    ASSERT_GT(compact.size(), kStatsFileMaxBytes - 4 * each);
    ASSERT_GT(n, kStatsMaxEntries);
    write(compact);
    auto loaded = load_stats_history(dir_);
    ASSERT_TRUE(loaded) << loaded.error().message();
    loaded->add_entry(entry(n));
    ASSERT_TRUE(save_stats_history(*loaded, dir_));
    EXPECT_LE(fs::file_size(stats_file_path(dir_)), kStatsFileMaxBytes);
    auto again = load_stats_history(dir_);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->entries.size(), kStatsMaxEntries);
    EXPECT_EQ(again->entries.back().timestamp_secs, n);
}

TEST_F(StatsFile, MissingFileGivesTheDefaultHistory) {
    auto h = load_stats_history(dir_);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(*h, StatsHistory::defaults());
}

TEST_F(StatsFile, SavedFileIsIndentedJsonInFieldOrderAndLoadsBack) {
    StatsHistory h = history_of(5, 2);
    h.collection_interval_secs = 60;  // stored and written back, whatever the collector's period
    ASSERT_TRUE(save_stats_history(h, dir_ / "nested"));
    const fs::path file = stats_file_path(dir_ / "nested");
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    EXPECT_TRUE(text.starts_with("{\n  \"entries\": [\n    {\n      \"timestamp_secs\": 0,\n      \"snapshot\": {\n"
                                 "        \"timestamp\": \"1970-01-01T00:00:00Z\",\n"
                                 "        \"connection_health\": \"Disconnected\",\n"))
        << text.substr(0, 300);
    EXPECT_TRUE(text.ends_with("\n  ],\n  \"max_size\": 5,\n  \"collection_interval_secs\": 60\n}")) << text;
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

    auto back = load_stats_history(dir_ / "nested");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, h);
}

TEST_F(StatsFile, UnknownKeysAreIgnoredAndDroppedAtTheNextSave) {
    const std::string one = nlohmann::json::parse(stats_history_to_json(history_of(120, 1)))["entries"][0].dump();
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(
        R"({"extra":1,"entries":[],"max_size":7,"collection_interval_secs":180})");
    auto e = nlohmann::ordered_json::parse(one);
    e["note"] = "x";
    doc["entries"].push_back(e);
    write(doc.dump());
    auto h = load_stats_history(dir_);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->max_size, 7u);
    ASSERT_EQ(h->entries.size(), 1u);
    ASSERT_TRUE(save_stats_history(*h, dir_));
    EXPECT_EQ(read().find("note"), std::string::npos);
    EXPECT_EQ(read().find("extra"), std::string::npos);
}

TEST_F(StatsFile, BrokenFilesFailWithTheReadersMessage) {
    const std::string good = stats_history_to_json(history_of(120, 1));
    struct Case {
        std::string text;
        std::string starts;
    };
    const Case cases[] = {
        {"", "EOF while parsing"},
        {good.substr(0, good.size() / 2), ""},
        {good + " x", "trailing characters"},
        {R"({"entries":[],"collection_interval_secs":180})", "missing field `max_size`"},
        {R"({"entries":[{"timestamp_secs":1}],"max_size":1,"collection_interval_secs":180})",
         "missing field `snapshot`"},
        {R"([[],5])", "invalid length 2, expected struct StatsHistory with 3 elements"},
        {R"("x")", "invalid type: string \"x\", expected struct StatsHistory"},
        {R"({"entries":[5],"max_size":1,"collection_interval_secs":180})",
         "invalid type: integer `5`, expected struct StatsEntry"},
        {"{\"entries\":[],\"max_size\":1,\"collection_interval_secs\":180,\"max_size\":2}",
         "duplicate field `max_size`"},
        {std::string("{\"entries\":[],\"max_size\":1,\"collection_interval_secs\":180} \xff"), ""},
    };
    for (const auto& c : cases) {
        write(c.text);
        auto h = load_stats_history(dir_);
        ASSERT_FALSE(h) << c.text;
        // The step names the file; the reader's message is its cause.
        const auto chain = h.error().chain();
        ASSERT_EQ(chain.size(), 2u) << h.error().one_line();
        EXPECT_TRUE(chain[0] == "Failed to parse " + stats_file_path(dir_).string() ||
                    chain[0] == "Failed to read " + stats_file_path(dir_).string())
            << chain[0];
        if (!c.starts.empty()) {
            EXPECT_TRUE(chain[1].starts_with(c.starts)) << chain[1];
        }
    }
    // An array of the three fields in order is a history too.
    write(R"([[],3,180])");
    auto h = load_stats_history(dir_);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->max_size, 3u);

    // A file that exists but cannot be read fails with the system's reason, not as
    // an empty document.
    fs::remove(stats_file_path(dir_));
    fs::create_directories(stats_file_path(dir_));
    auto unreadable = load_stats_history(dir_);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().chain(), (std::vector<std::string>{"Failed to read " + stats_file_path(dir_).string(),
                                                                     nolt::testing::folder_read().message}));
}

// A history that cannot be read is kept whole beside it for a person to look at, with one
// WARN naming where, and the run starts an empty one that the first save writes in its
// place; a missing file starts one without a word.
TEST_F(StatsFile, AnUnreadableHistoryIsKeptAsideAndAnEmptyOneStarts) {
    const std::string good = stats_history_to_json(history_of(120, 4));
    const std::pair<const char*, std::string> damaged[] = {
        {"cut short", good.substr(0, good.size() / 2)},
        {"a wrong type in one field", R"({"entries":[],"max_size":"120","collection_interval_secs":180})"},
        {"not JSON", "nolt stats"},
    };
    for (const auto& [what, text] : damaged) {
        SCOPED_TRACE(what);
        fs::remove_all(dir_);
        write(text);
        nolt::testing::LogCapture log;
        auto store = open_stats_store(dir_);
        EXPECT_TRUE(store->history->history.entries.empty());
        std::vector<fs::path> kept;
        for (const auto& e : fs::directory_iterator(dir_)) kept.push_back(e.path());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_TRUE(kept[0].filename().string().starts_with("nolt_stats.damaged-")) << kept[0];
        std::stringstream kept_text;
        kept_text << std::ifstream(kept[0], std::ios::binary).rdbuf();
        EXPECT_EQ(kept_text.str(), text);
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("Could not load stats history (Failed to ")) << lines[0];
        EXPECT_NE(lines[0].find(" " + stats_file_path(dir_).string() + ": "), std::string::npos) << lines[0];
        EXPECT_TRUE(lines[0].ends_with("; kept the file as " + kept[0].string() + " and started an empty history"))
            << lines[0];
        ASSERT_TRUE(save_stats_history(store->history->history, dir_));
        EXPECT_TRUE(load_stats_history(dir_));
    }
    fs::remove_all(dir_);
    nolt::testing::LogCapture log;
    auto store = open_stats_store(dir_);
    EXPECT_TRUE(store->history->history.entries.empty());
    EXPECT_EQ(log.count_prefix("Could not load"), 0u);
    EXPECT_FALSE(fs::exists(stats_file_path(dir_)));
}

TEST_F(StatsFile, ALinkPlantedBesideTheFileIsNeverFollowed) {
    using Plant = void (*)(const fs::path&, const fs::path&, std::error_code&);
    const std::pair<const char*, Plant> links[] = {
        {"symbolic link", [](const fs::path& to, const fs::path& at, std::error_code& ec) { fs::create_symlink(to, at, ec); }},
        {"hard link", [](const fs::path& to, const fs::path& at, std::error_code& ec) { fs::create_hard_link(to, at, ec); }},
    };
    std::string not_made;
    for (const auto& [kind, plant] : links) {
        SCOPED_TRACE(kind);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const fs::path victim = dir_ / "victim";
        std::ofstream(victim) << "precious";
        // The name a fixed temporary file would have.
        std::error_code ec;
        plant(victim, stats_file_path(dir_).string() + ".tmp", ec);
        if (ec) {
            // The C++ library of the Windows build makes no symbolic links (and Windows
            // itself only with a privilege): that row cannot exist there.
            ASSERT_TRUE(ec == std::errc::function_not_supported || ec == std::errc::operation_not_permitted)
                << ec.message();
            not_made += std::string(not_made.empty() ? "" : "; ") + kind + ": " + ec.message();
            continue;
        }
        ASSERT_TRUE(save_stats_history(history_of(5, 1), dir_));
        std::stringstream victim_text;
        victim_text << std::ifstream(victim).rdbuf();
        EXPECT_EQ(victim_text.str(), "precious");
        EXPECT_FALSE(fs::is_symlink(stats_file_path(dir_)));
        EXPECT_TRUE(load_stats_history(dir_));
    }
    if (!not_made.empty()) GTEST_SKIP() << "links the system could not make, not tried: " << not_made;
}

TEST_F(StatsFile, SaveFailsWhenTheDirectoryCannotBeCreated) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "plain") << "x";
    auto saved = save_stats_history(StatsHistory::defaults(), dir_ / "plain" / "sub");
    ASSERT_FALSE(saved);
    // The system's reason stays a cause of its own under the step that failed.
    EXPECT_EQ(saved.error().chain(),
              (std::vector<std::string>{"Failed to create " + (dir_ / "plain" / "sub").string(),
                                        (dir_ / "plain").string() + ": " +
                                            platform::SystemError{platform::kErrorDirectory}.text()}));
}

int CollectorBody(const fs::path& dir) {
    {
        // A broken file starts an empty history that the first collection replaces.
        fs::create_directories(dir);
        std::ofstream(stats_file_path(dir)) << "{broken";
    }
    auto store = open_stats_store(dir);
    if (!store->history->history.entries.empty() || store->interval_secs != 180 || !store->persist) return 1;
    // No registry yet: the tick is skipped.
    collect_stats_once(store->data_dir.get(), *store->history, store->persist);
    if (!store->history->history.entries.empty()) return 2;
    (void)metrics::init_metrics();
    store->history->history.max_size = 2;
    for (int i = 0; i < 3; ++i) collect_stats_once(store->data_dir.get(), *store->history, store->persist);
    auto loaded = load_stats_history(dir);
    if (!loaded || loaded->entries.size() != 2 || loaded->max_size != 2) return 3;
    if (loaded->entries.back().timestamp_secs + 5 < metrics::unix_now()) return 4;
    // The next run continues the file.
    auto reopened = open_stats_store(dir);
    if (reopened->history->history.entries.size() != 2) return 5;
    // The task's first collection comes as it starts, not one period later.
    reopened->history->history.max_size = 10;
    asio::io_context io;
    asio::thread_pool blocking(1);
    spawn_stats_collector(reopened, io.get_executor(), blocking);
    for (int i = 0; i < 200 && load_stats_history(dir)->entries.size() < 3; ++i) io.run_for(std::chrono::milliseconds(10));
    io.run_for(std::chrono::milliseconds(200));
    if (load_stats_history(dir)->entries.size() != 3) return 6;
    blocking.join();
    return 0;
}

TEST_F(StatsFile, CollectorAppendsSnapshotsAndRewritesTheFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child process has a scratch folder of its own, and leaves by exit, past the
    // fixture's destructor: it removes its folder itself.
    EXPECT_EXIT(
        {
            const int code = CollectorBody(dir_);
            std::error_code ec;
            fs::remove_all(scratch_.path(), ec);
            std::exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nolt::stats
