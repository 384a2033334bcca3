// The route-state file on the file system: the exclusive writer, the folder's repair on
// disk, and the start-up repair from every state a crash can leave behind. (Its form and
// the repair's order of steps: routes_state_form_test.cpp.)
#include "client/windows/routes_state.hpp"

#include "route_state_sample.hpp"
#include "routes_test_util.hpp"
#include "support/folder_lock.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <memory>
#include <set>
#include <sys/file.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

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

namespace {

constexpr uid_t kStranger = 65534;

// What a folder holds, each entry with its kind, owner and mode, and the target of a link:
// anything done to it shows.
std::string inventory(const fs::path& dir) {
    std::set<std::string> lines;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0) lines.insert(fmt::format(". {} {:o}", st.st_uid, st.st_mode));
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, fs::directory_options::none, ec)) {
        ::lstat(e.path().c_str(), &st);
        std::string line = fmt::format("{} {} {:o}", fs::relative(e.path(), dir).string(), st.st_uid, st.st_mode);
        if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(e.path()).string();
        else if (S_ISREG(st.st_mode)) line += " " + slurp(e.path());
        lines.insert(line);
    }
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
}

// The folders beside `state` that a start moved aside.
std::vector<fs::path> moved_aside(const fs::path& state) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(state.parent_path()))
        if (e.path().filename().string().starts_with("nolt.untrusted-")) found.push_back(e.path());
    return found;
}

// A folder ProgramData's way: everyone may make a folder in it, only its maker may rename or
// remove what they made (the sticky bit).
fs::path program_data(const ScratchDir& dir) {
    const auto pd = dir.path() / "ProgramData";
    fs::create_directories(pd);
    EXPECT_EQ(::chmod(pd.c_str(), 01777), 0);
    return pd;
}

}  // namespace

// A folder another user made, with everything they could put in it, is never used or
// entered: it moves aside whole (records, links and what they lead to as they were) and the
// lock is taken in a new folder that only this start made. What the maker opened before (the
// lock file) holds nothing of the new one.
TEST(RouteStateDir, AnUntrustedFolderMovesAsideWithEverythingInIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to be another user's folder's neighbour";
    ScratchDir dir, outside;
    const auto state = program_data(dir) / "nolt";
    fs::create_directories(state / "planted" / "deeper");
    std::ofstream(state / "route_state.json") << "{\"crashed\": 1}";
    std::ofstream(state / "route_state.damaged-20260101T000000Z.json") << "kept";
    std::ofstream(state / kRunLockFileName) << "1";
    std::ofstream(outside.path() / "keep") << "x";
    fs::create_directory_symlink(outside.path(), state / "junction");
    for (const auto& e : fs::recursive_directory_iterator(state))
        ASSERT_EQ(::lchown(e.path().c_str(), kStranger, kStranger), 0);
    ASSERT_EQ(::chown(state.c_str(), kStranger, kStranger), 0);
    ASSERT_EQ(::chmod(state.c_str(), 0777), 0);
    const std::string before = inventory(state), outside_before = inventory(outside.path());
    // The maker's own handle of the lock file, from before.
    const int theirs = ::open((state / kRunLockFileName).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(theirs, 0);

    LogCapture log;
    {
        auto lock = ensure_secure_state_dir(state, production_state_dir_ops());
        ASSERT_TRUE(lock) << lock.error().one_line();
        const auto aside = moved_aside(state);
        ASSERT_EQ(aside.size(), 1u) << log.text();
        EXPECT_EQ(inventory(aside[0]), before) << "moved whole, nothing in it changed";
        EXPECT_EQ(inventory(outside.path()), outside_before);
        EXPECT_TRUE(log.has(fmt::format("warning state directory {} was not securely owned/configured ({} is owned by "
                                        "neither SYSTEM nor Administrators); moved it to {} unread and made a new one: "
                                        "the route records in it (route_state.damaged-20260101T000000Z.json, "
                                        "route_state.json) were not restored from; the routes they list may remain and "
                                        "must be checked by hand",
                                        state.string(), state.string(), aside[0].string())))
            << log.text();
        EXPECT_EQ(inventory(state), fmt::format(". 0 40700\n{} 0 100644 {}\n", kRunLockFileName, ::getpid()));
        EXPECT_FALSE(take_run_lock(*platform::Folder::open(state, platform::Folder::Links::Refuse, false),
                                   {.window = std::chrono::milliseconds(0)}))
            << "held until the result goes";
    }
    // The maker's lock, taken through what they opened before, is not the run's.
    ASSERT_EQ(::flock(theirs, LOCK_EX | LOCK_NB), 0);
    EXPECT_TRUE(take_run_lock(*platform::Folder::open(state, platform::Folder::Links::Refuse, false),
                              {.window = std::chrono::milliseconds(0)}));
    ::close(theirs);

    // The new folder is trusted as it is, its contents left alone.
    std::ofstream(state / "route_state.json") << "{}";
    LogCapture again;
    ASSERT_TRUE(ensure_secure_state_dir(state, production_state_dir_ops()));
    EXPECT_EQ(again.text(), "");
    EXPECT_EQ(moved_aside(state).size(), 1u);
    EXPECT_TRUE(fs::exists(state / "route_state.json"));
}

// Whatever the folder's maker swaps in at its name while a start works, the start acts on
// the folder it holds or on none: nothing a link leads to is created, changed or moved.
TEST(RouteStateDir, ASwapAtTheNameMidStartTouchesNothingOutside) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to stand in for the elevated start beside another user";
    struct Case {
        const char* name;
        const char* swap_after;  // the step after which `nolt` becomes a link to the outside folder
    };
    for (const Case c : {Case{"after the reparse check", "reparse"}, Case{"after the folder was opened", "open"},
                         Case{"after the owner was judged", "owner"}}) {
        SCOPED_TRACE(c.name);
        ScratchDir dir, outside;
        const auto state = program_data(dir) / "nolt";
        fs::create_directories(state);
        std::ofstream(state / "route_state.json") << "theirs";
        ASSERT_EQ(::chown(state.c_str(), kStranger, kStranger), 0);
        ASSERT_EQ(::chmod(state.c_str(), 0777), 0);
        // A folder only root may change, which the link leads to.
        std::ofstream(outside.path() / "keep") << "x";
        ASSERT_EQ(::chmod(outside.path().c_str(), 0755), 0);
        const std::string outside_before = inventory(outside.path());

        // Once: the maker swaps the folder away, and the link stays.
        auto swap = [&, swapped = std::make_shared<bool>(false)] {
            if (std::exchange(*swapped, true)) return;
            fs::rename(state, state.parent_path() / "nolt.real");
            fs::create_directory_symlink(outside.path(), state);
        };
        StateDirOps ops = production_state_dir_ops();
        auto after = [&](const char* step, auto fn) {
            return [fn, step, swap, &c](const auto& arg) {
                auto result = fn(arg);
                if (std::string_view(c.swap_after) == step) swap();
                return result;
            };
        };
        ops.reject_reparse_point = after("reparse", ops.reject_reparse_point);
        ops.open_dir = after("open", ops.open_dir);
        ops.owner_is_trusted = after("owner", ops.owner_is_trusted);
        ops.pause = [](std::chrono::milliseconds) {};

        LogCapture log;
        auto lock = ensure_secure_state_dir(state, ops);
        ASSERT_FALSE(lock) << log.text();
        EXPECT_EQ(lock.error().one_line(), fmt::format("Failed to prepare the route state directory: {} is a reparse "
                                                       "point/junction",
                                                       state.string()));
        EXPECT_EQ(inventory(outside.path()), outside_before);
        EXPECT_TRUE(fs::is_symlink(state));
        EXPECT_EQ(slurp(state.parent_path() / "nolt.real" / "route_state.json"), "theirs");
        EXPECT_TRUE(moved_aside(state).empty());
    }
}

// A stranger's folder whose lock file the stranger holds, naming a process that runs: no run
// made that file, so nobody is taken for a session. The start ends saying why the folder is
// not trusted, who holds what, and what an administrator does; nothing in it changes.
TEST(RouteStateDir, AStrangersHeldLockIsNoRun) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the lock file to another user";
    ScratchDir dir;
    const auto state = program_data(dir) / "nolt";
    fs::create_directories(state);
    const auto lock_file = state / kRunLockFileName;
    auto held = nolt::testing::take_instance_lock_at(lock_file);
    ASSERT_TRUE(held.ok());
    std::ofstream(lock_file, std::ios::binary | std::ios::in) << "1";
    fs::resize_file(lock_file, 1);
    ASSERT_EQ(::chown(lock_file.c_str(), kStranger, kStranger), 0);
    ASSERT_EQ(::chown(state.c_str(), kStranger, kStranger), 0);
    const std::string before = inventory(state);

    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    auto refused = ensure_secure_state_dir(state, production_state_dir_ops());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().one_line(),
              fmt::format("Failed to prepare the route state directory: {0} is not securely owned or configured ({0} "
                          "is owned by neither SYSTEM nor Administrators), and another program holds its lock file "
                          "{1}, which no full-tunnel run made: the file is owned by S-1-22-1-65534, neither SYSTEM nor "
                          "Administrators; it is not a full-tunnel run: an administrator must end that program, or "
                          "remove the folder",
                          state.string(), lock_file.string()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "no wait for a holder to go";
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(inventory(state), before);
    EXPECT_TRUE(moved_aside(state).empty());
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

    // Once the session has ended, the folder moves aside with its record, which stays.
    { auto ended = std::move(session).value(); }
    auto third = ensure_secure_state_dir(state, production_state_dir_ops());
    ASSERT_TRUE(third) << third.error().one_line();
    EXPECT_FALSE(fs::exists(state / "route_state.json"));
    const auto aside = moved_aside(state);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(aside[0] / "route_state.json"), "{\"the running session\": 1}");
}

}  // namespace
}  // namespace nolt::windows
