// The known-hosts file where somebody else may have put links, a FIFO or a device: a full-tunnel
// run's hold never follows a link and writes nothing beyond one; a read never waits and never
// takes more than its cap; proxy mode still follows a link the user made.
#include "client/transport/identity_verification.hpp"
#include "client/transport/known_hosts.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/transport/file_worker.hpp"
#include "client/transport/websocket_test_support.hpp"
#include "support/server_keys.hpp"

#include <boost/asio/io_context.hpp>

namespace nolt::client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::string link_refused(const fs::path& link) {
    return link.string() +
           " is a symbolic link or junction, which a full-tunnel run never follows: it runs elevated, and a link "
           "there could lead its files anywhere";
}

class KnownHostsLinks : public ::testing::Test {
protected:
    void SetUp() override {
        dir = nolt::testing::make_scratch_dir("nolt-khl");
        path = dir / "known_hosts.json";
        elsewhere = dir / "elsewhere";
        fs::create_directory(elsewhere);
        put(elsewhere / "secret", "untouched");
    }
    void TearDown() override { fs::remove_all(dir); }
    static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Every name in `elsewhere` with its content: what a write through a link would change.
    std::string elsewhere_now() const {
        std::string out;
        for (const auto& e : fs::directory_iterator(elsewhere))
            out += e.path().filename().string() + "=" + slurp(e.path()) + ";";
        return out;
    }
    ServerIdentityConfig held_settings() const {
        ServerIdentityConfig s;
        s.known_hosts_file = path;
        auto hold = hold_known_hosts_folder(path);
        if (!hold) throw std::runtime_error(hold.error().format_chain());
        s.known_hosts_hold = *hold;
        return s;
    }
    ServerIdentityConfig path_settings() const {
        ServerIdentityConfig s;
        s.known_hosts_file = path;
        return s;
    }
    // The load, which must end within a few seconds; a FIFO's open that waits for a writer is
    // given one, so that the test itself never hangs.
    static Result<KnownHosts> load_within_limits(const ServerIdentityConfig& settings) {
        auto pending = std::async(std::launch::async, [&settings] { return KnownHosts::load(settings); });
        if (pending.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
            ADD_FAILURE() << "the load waited";
            const int writer = ::open(settings.known_hosts_file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
        }
        return pending.get();
    }

    fs::path dir, path, elsewhere;
};

// A link at the file's name or on the way to its folder ends the hold, naming the link; the
// start ends there, before anything is read or written beyond it.
TEST_F(KnownHostsLinks, LinkAtTheNameOrOnTheWayEndsTheHold) {
    struct Case {
        const char* what;
        fs::path file;  // the configured path, relative to the scratch folder
        fs::path link;  // the link made, relative to the scratch folder
        fs::path to;    // what it points to
    };
    const Case cases[] = {
        {"the file links to a device", "known_hosts.json", "known_hosts.json", "/dev/zero"},
        {"the file links to another's file", "known_hosts.json", "known_hosts.json", dir / "elsewhere" / "secret"},
        {"the file links to nothing", "known_hosts.json", "known_hosts.json", dir / "elsewhere" / "known_hosts.json"},
        {"the folder links to another's folder", "via/known_hosts.json", "via", dir / "elsewhere"},
        {"a folder on the way links", "via/deeper/known_hosts.json", "via", dir},
    };
    const std::string before = elsewhere_now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_symlink(c.to, dir / c.link);
        const fs::path file = dir / c.file;
        auto hold = hold_known_hosts_folder(file);
        ASSERT_FALSE(hold.ok());
        EXPECT_EQ(hold.error().chain(), (std::vector<std::string>{"Failed to read known hosts file: " + quoted_path(file),
                                                                  link_refused(dir / c.link)}));
        EXPECT_EQ(elsewhere_now(), before);
        fs::remove(dir / c.link);
    }
}

// A link put at the name after the start is refused by the next load, naming it; a save
// replaces the link itself. A folder swapped for a link meanwhile changes nothing: the work
// goes to the folder held.
TEST_F(KnownHostsLinks, WhatIsPutThereAfterTheHoldIsNeverFollowed) {
    fs::create_directory(dir / "kh");
    path = dir / "kh" / "known_hosts.json";
    const ServerIdentityConfig settings = held_settings();
    const std::string before = elsewhere_now();

    fs::create_symlink(elsewhere / "secret", path);
    auto loaded = KnownHosts::load(settings);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().chain(),
              (std::vector<std::string>{"Failed to read known hosts file: " + quoted_path(path), link_refused(path)}));
    KnownHosts one;
    one.trust_new("vpn.example:443", "ik:1:abc");
    ASSERT_TRUE(one.save(settings).ok());
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(*KnownHosts::load(settings), one);

    fs::rename(dir / "kh", dir / "kh-moved");
    fs::create_directory_symlink(elsewhere, dir / "kh");
    KnownHosts two = one;
    two.trust_new("other.example:443", "ik:1:def");
    ASSERT_TRUE(two.save(settings).ok());
    EXPECT_EQ(*KnownHosts::load(dir / "kh-moved" / "known_hosts.json"), two);
    EXPECT_EQ(elsewhere_now(), before);
}

// A FIFO, a device and a file larger than the cap (sparse, 100 GB) end the read at once, by
// the path and through the hold alike.
TEST_F(KnownHostsLinks, FifoDeviceAndHugeFileEndAtOnce) {
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* cause_by_path;
        const char* cause_held;  // nullptr: the hold itself refuses it
    };
    const Case cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }, "it is a pipe, not a regular file",
         "it is a pipe, not a regular file"},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path); }, "it is a device, not a regular file",
         nullptr},
        {"a sparse 100 GB file",
         [&] {
             put(path, "");
             fs::resize_file(path, std::uintmax_t{100} << 30);
         },
         "it is larger than the 4 MiB a known hosts file may be",
         "it is larger than the 4 MiB a known hosts file may be"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        const std::vector<std::string> by_path{"Failed to read known hosts file: " + quoted_path(path), c.cause_by_path};
        auto r = load_within_limits(path_settings());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().chain(), by_path);
        if (c.cause_held) {
            auto held = load_within_limits(held_settings());
            ASSERT_FALSE(held.ok());
            EXPECT_EQ(held.error().chain(),
                      (std::vector<std::string>{"Failed to read known hosts file: " + quoted_path(path), c.cause_held}));
        } else {
            EXPECT_FALSE(hold_known_hosts_folder(path).ok());
        }
        fs::remove(path);
    }
}

// Proxy mode is not elevated: a link the user made, at the name or on the way, is followed,
// and the decision's pin lands where it leads.
TEST_F(KnownHostsLinks, ProxyModeFollowsTheUsersLinks) {
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "via");
    path = dir / "via" / "known_hosts.json";
    nolt::testing::ServerKeys server;
    asio::io_context io;
    auto first = nolt::testing::run_co(io, decide_server_identity("example.test:443", server.bundle(), path_settings()));
    ASSERT_TRUE(first.ok() && first->accepted) << (first.ok() ? "" : first.error().format_chain());
    settle_file_worker();
    auto stored = KnownHosts::load(dir / "real" / "known_hosts.json");
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->servers.count("example.test:443"), 1u);

    fs::rename(dir / "real" / "known_hosts.json", elsewhere / "mine.json");
    fs::create_symlink(elsewhere / "mine.json", dir / "real" / "known_hosts.json");
    auto through = KnownHosts::load(path_settings());
    ASSERT_TRUE(through.ok()) << through.error().format_chain();
    EXPECT_EQ(*through, *stored);
}

}  // namespace
}  // namespace nolt::client
