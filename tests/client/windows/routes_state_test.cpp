// The route-state file on the file system: the exclusive writer, the folder's repair on
// disk, and the start-up repair from every state a crash can leave behind. (Its form and
// the repair's order of steps: routes_state_form_test.cpp.)
#include "client/windows/routes_state.hpp"

#include "route_state_sample.hpp"
#include "routes_test_util.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nolt::windows {
namespace {

using namespace test;
namespace fs = std::filesystem;

TEST(RouteState, WriterNeverTakesOverATemporaryFileItDidNotCreate) {
    ScratchDir dir;
    const auto path = dir.path() / "route_state.json";
    const auto temp = dir.path() / "route_state.json.tmp";
    EXPECT_EQ(route_state_temp_path(path), temp);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0750), 0);
    ASSERT_TRUE(write_route_state(path, full_state()));
    EXPECT_EQ(slurp(path), route_state_to_json(full_state()));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the folder's protection, not the writer's";

    fs::create_symlink(dir.path() / "elsewhere", temp);
    auto refused = write_route_state(path, AppliedState{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Refusing to write " + temp.string() + ": CREATE_NEW never overwrites an existing file");
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
    EXPECT_EQ(slurp(path), route_state_to_json(full_state()));
}

// A crashed run's file, written by one of the trusted accounts, is repaired by another at
// the next start. Here LocalSystem and the Administrators are root and the members of the
// root group: root writes, and an administrator who is not root repairs.
TEST(RouteState, AnotherTrustedAccountRepairsWhatOneWrote) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to write as one account and repair as another";
    ScratchDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // The state folder as the client keeps it: LocalSystem's, and open to the Administrators.
    const auto state = dir.path() / "nolt";
    fs::create_directory(state);
    ASSERT_EQ(::chmod(state.c_str(), 0770), 0);
    {
        LogCapture quiet;
        ASSERT_TRUE(ensure_secure_state_dir(state, production_state_dir_ops()));
        ASSERT_EQ(quiet.text(), "");
    }
    const auto path = state / "route_state.json";
    AppliedState crashed;
    crashed.adapter_luid = 0x0035000007000000ull;
    crashed.routes = {{make_address("0.0.0.0"), 1, std::nullopt}, {make_address("128.0.0.0"), 1, std::nullopt}};
    crashed.nrpt_dot_rule = true;
    ASSERT_TRUE(write_route_state(path, crashed));

    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        const gid_t administrators = 0;
        if (::setgroups(1, &administrators) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        std::vector<std::string> undone;
        RouteOps ops;
        ops.delete_route = [&](std::uint64_t, const CoveringRoute& r) -> Status {
            undone.push_back("route " + r.prefix.to_string());
            return {};
        };
        ops.remove_nrpt_rule = [&](const std::vector<IpAddr>&) -> Status {
            undone.push_back("rule");
            return {};
        };
        ops.adapter_present = [](std::uint64_t, const std::optional<platform::Guid>&) -> Result<AdapterPresence> {
            return AdapterPresence::Present;
        };
        LogCapture log;
        const bool restored = restore_leftover_route_state(path, ops).ok();
        const bool repaired = restored && undone == std::vector<std::string>{"rule", "route 128.0.0.0", "route 0.0.0.0"} &&
                              !fs::exists(path);
        const std::string text = log.text();
        (void)!::write(report[1], text.data(), text.size());
        ::_exit(repaired ? 0 : 1);
    }
    ::close(report[1]);
    std::string log;
    char buf[4096];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) log.append(buf, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ", log:\n" << log;
    EXPECT_FALSE(fs::exists(path));
}

// A record that can be used is read, and the WARN of a record found comes before its parse.
// (Wine keeps no owner a file is given: there no record is trusted.)
TEST(RouteState, AUsableRecordIsRead) {
    ScratchDir dir;
    const fs::path path = dir.path() / "route_state.json";
    std::ofstream(path, std::ios::binary) << route_state_to_json(full_state());
    LogCapture log;
    auto read = read_route_state_or_keep_aside(path, "found it");
    ASSERT_TRUE(read) << read.error().one_line();
    ASSERT_TRUE(*read) << log.text();
    EXPECT_EQ(**read, full_state());
    EXPECT_EQ(log.text(), "warning found it\n");
    EXPECT_TRUE(fs::exists(path));
    fs::remove(path);
    auto none = read_route_state_or_keep_aside(path, "found it");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

// Why a record is not used, in the words of its WARN, and that the WARN of a record found
// comes first where its text is looked at. (The move aside itself, on both targets:
// routes_state_damaged_test.)
TEST(RouteState, EachReasonARecordIsNotUsedIsNamed) {
    ScratchDir dir;
    const fs::path path = dir.path() / "route_state.json";
    const std::string full = route_state_to_json(full_state());
    const std::string refused = "refusing to restore from untrusted route state " + path.string() + ": ";
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {full.substr(0, full.size() / 2), "warning found it\nwarning could not parse route state file (EOF while parsing"},
        {full.substr(0, 40) + "\xff" + full.substr(40),
         "warning " + refused + "Failed to read " + path.string() + ": stream did not contain valid UTF-8; moved it to "},
        {std::nullopt, "warning " + refused + path.string() + " is a folder, not a file; moved it to "},
    };
    for (const auto& [text, log_start] : cases) {
        SCOPED_TRACE(log_start);
        if (text) {
            std::ofstream(path, std::ios::binary) << *text;
        } else {
            fs::create_directories(path);
        }
        LogCapture log;
        auto read = read_route_state_or_keep_aside(path, "found it");
        ASSERT_TRUE(read) << read.error().one_line();
        EXPECT_TRUE(log.text().starts_with(log_start)) << log.text();
    }
}

// --- the folder

TEST(RouteStateDir, ContentsGoButALinkedFolderIsLeftAlone) {
    ScratchDir dir, outside;
    const auto state = dir.path() / "nolt";
    fs::create_directories(state / "sub" / "deeper");
    std::ofstream(state / "route_state.json") << "{}";
    std::ofstream(outside.path() / "keep") << "x";
    fs::create_directory_symlink(outside.path(), state / "junction");
    auto ops = production_state_dir_ops();
    ASSERT_TRUE(ops.delete_contents(state, std::nullopt));
    EXPECT_TRUE(fs::is_empty(state));
    EXPECT_TRUE(fs::exists(outside.path() / "keep"));
    auto created = ops.create_dir(dir.path() / "fresh");
    ASSERT_TRUE(created) << created.error().one_line();
    EXPECT_TRUE(*created);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "fresh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    created = ops.create_dir(dir.path() / "fresh");
    ASSERT_TRUE(created);
    EXPECT_FALSE(*created);
}

// A folder another user made with an open access list is taken back: owner, access list and
// contents; a folder that is already secure is left as it is. The run's lock survives the
// sweep and becomes the folder's own, whoever made its file.
TEST(RouteStateDir, AnInsecureFolderIsTakenBackWithItsContentsGone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away and take them back";
    ScratchDir dir;
    const auto state = dir.path() / "nolt";
    const auto lock_file = state / kRunLockFileName;
    fs::create_directories(state / "planted");
    std::ofstream(state / "route_state.json") << "{}";
    std::ofstream(lock_file) << "1";
    for (const auto& p : {state, lock_file}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(state.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(lock_file.c_str(), 0666), 0);
    {
        LogCapture log;
        auto lock = ensure_secure_state_dir(state, production_state_dir_ops());
        ASSERT_TRUE(lock) << lock.error().one_line();
        EXPECT_TRUE(log.has("was not securely owned/configured"));
        struct stat st {};
        ASSERT_EQ(::stat(state.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 0077, 0u);
        std::set<std::string> left;
        for (const auto& e : fs::directory_iterator(state)) left.insert(e.path().filename().string());
        EXPECT_EQ(left, std::set<std::string>{kRunLockFileName});
        ASSERT_EQ(::stat(lock_file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 0077, 0u) << "the lock file as the folder protects what is made in it";
        EXPECT_FALSE(take_run_lock(state, {.window = std::chrono::milliseconds(0)})) << "held until the result goes";
    }
    std::ofstream(state / "route_state.json") << "{}";
    LogCapture again;
    ASSERT_TRUE(ensure_secure_state_dir(state, production_state_dir_ops()));
    EXPECT_EQ(again.text(), "");
    EXPECT_TRUE(fs::exists(state / "route_state.json"));
}

// A folder judged insecure while a session runs in it (a tool gave Users write access) is
// left as it is: the session's record and lock stay, and the start ends naming the session.
TEST(RouteStateDir, AnInsecureFolderOfARunningSessionIsLeftAlone) {
    ScratchDir dir;
    const auto state = dir.path() / "nolt";
    fs::create_directories(state);
    ASSERT_EQ(::chmod(state.c_str(), 0700), 0);
    auto session = ensure_secure_state_dir(state, production_state_dir_ops());
    ASSERT_TRUE(session) << session.error().one_line();
    std::ofstream(state / "route_state.json") << "{\"the running session\": 1}";
    ASSERT_EQ(::chmod(state.c_str(), 0702), 0);

    LogCapture log;
    auto second = ensure_secure_state_dir(state, production_state_dir_ops());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().one_line(), fmt::format("another full-tunnel run is active (process {}); only one can "
                                                     "run at a time",
                                                     ::getpid()));
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(slurp(state / "route_state.json"), "{\"the running session\": 1}");
    EXPECT_TRUE(fs::exists(state / kRunLockFileName));
    struct stat st {};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0702u);

    // Once the session has ended, the folder is repaired as before.
    { auto ended = std::move(session).value(); }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take the folder back";
    auto third = ensure_secure_state_dir(state, production_state_dir_ops());
    ASSERT_TRUE(third) << third.error().one_line();
    EXPECT_FALSE(fs::exists(state / "route_state.json"));
}

}  // namespace
}  // namespace nolt::windows
