// The Linux model of folders held open: links met as themselves, a move that goes by the
// folder's name only while that name still names it, the locks that keep a folder where it
// is, and the mode of a folder made.
#include "platform/folder.hpp"

#include "platform/folder_fixture.hpp"
#include "platform/state_file.hpp"
#include "support/linux/private_mounts.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Steps a test runs at the system calls of the layer's that leave a moment between a look
// and the work: the only way to put a swap into that moment. The test binary's own
// definitions go before the C library's, so every call of this program comes here; the call
// itself is the system call.
struct Seam {
    std::mutex mutex;
    std::function<void()> step;

    void arm(std::function<void()> next) {
        const std::lock_guard lock(mutex);
        step = std::move(next);
    }
    void run() {
        std::function<void()> next;
        {
            const std::lock_guard lock(mutex);
            next = std::exchange(step, nullptr);
        }
        if (next) next();
    }
};
Seam before_rename;  // between a move's look at the folder's name and its rename
Seam after_mkdir;    // between the making of a folder and its open

}  // namespace

extern "C" int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                         unsigned int flags) noexcept {
    before_rename.run();
    return static_cast<int>(::syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, flags));
}

extern "C" int mkdirat(int dirfd, const char* path, mode_t mode) noexcept {
    const int made = static_cast<int>(::syscall(SYS_mkdirat, dirfd, path, mode));
    after_mkdir.run();
    return made;
}

namespace nolt::platform {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Events of the kinds asked for at the paths watched, from now on: a test asks that none came.
class Watch {
public:
    Watch(std::uint32_t events, std::initializer_list<fs::path> paths)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        for (const auto& path : paths)
            ready_ = ready_ && fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), events) >= 0;
    }
    ~Watch() {
        if (fd_ >= 0) ::close(fd_);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    bool ready() const { return ready_; }
    // Nothing watched has happened since the watch began.
    bool quiet() const {
        char events[4096];
        return ::read(fd_, events, sizeof events) == -1 && errno == EAGAIN;
    }

private:
    int fd_;
    bool ready_ = true;
};

// The model's own rules, with no links about.
class FolderModel : public FolderTest {};

// A folder "real" holding "inner", a file "file", and links to each and to nothing.
class LinuxFolderTest : public FolderTest {
protected:
    void SetUp() override {
        FolderTest::SetUp();
        fs::create_directories(dir_ / "real" / "inner");
        put(dir_ / "file", "keep");
        fs::create_directory_symlink(dir_ / "real", dir_ / "to-folder");
        fs::create_symlink(dir_ / "file", dir_ / "to-file");
        fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    }
    // What the links lead to, as it was made.
    void expect_targets_untouched() {
        EXPECT_EQ(names_in(dir_ / "real"), std::vector<std::string>{"inner"});
        EXPECT_EQ(slurp(dir_ / "file"), "keep");
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "nowhere")));
    }
};

TEST_F(LinuxFolderTest, AWalkStopsAtALinkUnlessToldToFollowIt) {
    struct Case {
        const char* name;
        const char* link;
        fs::path below;  // what the walk would go on to
        bool create;
    };
    const Case cases[] = {
        {"a link to a folder on the way", "to-folder", "sub", true},
        {"a link to a folder at the end", "to-folder", "", false},
        {"a link to a file on the way", "to-file", "sub", true},
        {"a link to nothing on the way", "dangling", "sub", true},
        {"a link to nothing at the end", "dangling", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = Folder::open(dir_ / c.link / c.below, Folder::Links::Refuse, c.create);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().error.code, kErrorStoppedOnSymlink);
        EXPECT_EQ(refused.error().at, dir_ / c.link);
        expect_targets_untouched();
    }
    {
        // A relative path is walked element by element as well.
        const CurrentFolder here(dir_);
        auto refused = Folder::open(fs::path("to-folder") / "sub", Folder::Links::Refuse, true);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().error.code, kErrorStoppedOnSymlink);
        EXPECT_EQ(refused.error().at, dir_ / "to-folder");
        expect_targets_untouched();
    }

    auto followed = Folder::open(dir_ / "to-folder" / "sub", Folder::Links::Follow, true);
    ASSERT_TRUE(followed) << followed.error().error.text();
    ASSERT_TRUE(file::replace(*followed, "x", "through"));
    EXPECT_EQ(slurp(dir_ / "real" / "sub" / "x"), "through");
}

// A link followed reaches the folder itself: its identity, whatever the way there. Its
// lineage is the walk's (the link's folder, then the target), not the target's own parents.
TEST_F(LinuxFolderTest, AFolderReachedThroughALinkHasItsOwnIdentity) {
    const Folder real = open_at(dir_ / "real");
    const Folder inner = open_at(dir_ / "real" / "inner");
    auto followed = Folder::open(dir_ / "to-folder", Folder::Links::Follow, false);
    ASSERT_TRUE(followed) << followed.error().error.text();
    EXPECT_EQ(followed->identity(), real.identity());
    auto below = Folder::open(dir_ / "to-folder" / "inner", Folder::Links::Follow, false);
    ASSERT_TRUE(below) << below.error().error.text();
    EXPECT_EQ(below->identity(), inner.identity());
    EXPECT_TRUE(below->lies_within(real));
    EXPECT_TRUE(below->lies_within(*followed));
    EXPECT_EQ(below->lineage().back(), real.identity());
    EXPECT_EQ(below->lineage(), inner.lineage()) << "the link's folder and the target's are one here";
}

// A bind mount shows a folder at a second path: the same identity there, and what lies in
// it lies within the folder seen at its first path. Mounted in a mount namespace of a
// forked copy of this process, which needs root.
TEST_F(LinuxFolderTest, AFolderSeenThroughABindMountHasItsOwnIdentity) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to bind-mount a folder";
    fs::create_directory(dir_ / "mounted");
    // 1: same identity; 2: inner through the mount lies within real; 4: real does not lie
    // within the mount's inner; 8: the mount point's own folder is not real.
    const auto run = nolt::testing::in_private_mounts<int>(
        [&] { return ::mount((dir_ / "real").c_str(), (dir_ / "mounted").c_str(), nullptr, MS_BIND, nullptr) == 0; },
        [&] {
            int answers = 0;
            const Folder real = open_at(dir_ / "real");
            const Folder through = open_at(dir_ / "mounted");
            const Folder inner = open_at(dir_ / "mounted" / "inner");
            const Folder parent = open_at(dir_);
            if (through.identity() == real.identity()) answers |= 1;
            if (inner.lies_within(real)) answers |= 2;
            if (!real.lies_within(inner)) answers |= 4;
            if (!(parent.identity() == real.identity()) && through.lies_within(parent)) answers |= 8;
            return answers;
        });
    if (run.exit_code == nolt::testing::kNoPrivateMounts) GTEST_SKIP() << "no mount namespace with a bind mount could be made";
    ASSERT_EQ(run.exit_code, 0);
    ASSERT_TRUE(run.answered);
    const int answers = run.answer;
    EXPECT_EQ(answers, 1 | 2 | 4 | 8);
}

TEST_F(LinuxFolderTest, AFolderOpenedOrMadeByNameIsNeverALink) {
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    const Folder root = open_at(dir_);
    for (const char* link : {"to-folder", "to-file", "dangling"}) {
        auto opened = root.open_folder(link);
        ASSERT_FALSE(opened) << link;
        EXPECT_EQ(opened.error().code, kErrorStoppedOnSymlink) << link;
        auto made = root.create_folder(link, kSharedFolder);
        ASSERT_FALSE(made) << link;
        EXPECT_EQ(made.error().code, kErrorAlreadyExists) << link;
    }
    EXPECT_EQ(failure_of(root.open_folder("fifo")).code, kErrorDirectory);
    expect_targets_untouched();
}

// Exactly what the descriptor says, whatever the umask took and whatever a set-group-ID
// folder above passes down.
TEST_F(LinuxFolderTest, AFolderIsMadeWithExactlyItsMode) {
    fs::create_directory(dir_ / "parent");
    ASSERT_EQ(::chmod((dir_ / "parent").c_str(), 02775), 0);
    const Folder parent = open_at(dir_ / "parent");
    const SecurityDescriptor owner_only{.protected_dacl = true, .allow_system = true, .allow_admins = true};
    struct Case {
        mode_t umask;
        const SecurityDescriptor* sd;
        mode_t expected;
    };
    const Case cases[] = {
        {0, &kSharedFolder, 0755}, {022, &kSharedFolder, 0755}, {077, &kSharedFolder, 0755},
        {0, &owner_only, 0700},    {022, &owner_only, 0700},    {0777, &owner_only, 0700},
    };
    const mode_t before = ::umask(0);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "umask " << std::oct << c.umask);
        ::umask(c.umask);
        const std::string name = std::to_string(++n);
        auto made = parent.create_folder(name, *c.sd);
        ::umask(before);
        ASSERT_TRUE(made) << made.error().text();
        EXPECT_EQ(mode_of(dir_ / "parent" / name), c.expected);
    }
}

// Every form of the file layer meets a link at its name as the link itself: nothing is read,
// written, renamed or deleted where it leads.
TEST_F(LinuxFolderTest, TheFileLayerMeetsALinkAsItself) {
    const Folder held = open_at(dir_);
    put(dir_ / "x", "x");
    for (const char* link : {"to-file", "to-folder", "dangling"}) {
        SCOPED_TRACE(link);
        const fs::path target = fs::read_symlink(dir_ / link);
        // What a link leads to is not even opened: the link to "file" holds the very text the
        // removal asks for.
        const Watch opens(IN_OPEN, {dir_ / "file", dir_ / "real"});
        ASSERT_TRUE(opens.ready());
        EXPECT_EQ(failure_of(file::read_no_follow(held, link, 64)), std::errc::too_many_symbolic_link_levels);
        EXPECT_EQ(failure_of(file::read_utf8_no_follow(held, link, 64)), std::errc::too_many_symbolic_link_levels);
        EXPECT_EQ(outcome(file::remove_if_holds(held, link, "keep")), "left");
        EXPECT_EQ(failure_of(probe_instance_lock(held, link)).not_a_file, LockPathKind::Link);
        const auto kind = held.kind_of(link);
        EXPECT_TRUE(kind && *kind == EntryKind::Link);
        EXPECT_TRUE(opens.quiet()) << "something was opened through the link";

        auto onto = file::rename_no_replace(held, "x", link);
        ASSERT_FALSE(onto);
        EXPECT_TRUE(file::is_already_exists(onto.error())) << onto.error().message();
        auto temp = file::replace(held, "x", "new", {.temp_name = link});
        ASSERT_FALSE(temp);
        EXPECT_EQ(temp.error().step, file::WriteStep::Open);
        EXPECT_EQ(slurp(dir_ / "x"), "x");

        // Renamed, kept aside and deleted: the link goes, never what it leads to.
        ASSERT_TRUE(file::rename_no_replace(held, link, "renamed"));
        EXPECT_EQ(fs::read_symlink(dir_ / "renamed"), target);
        auto kept = file::keep_aside(held, "renamed", kKeptAt);
        ASSERT_TRUE(kept) << kept.error().message();
        EXPECT_EQ(fs::read_symlink(dir_ / *kept), target);
        EXPECT_EQ(outcome(file::remove_file(held, *kept)), "removed");
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / *kept)));
        expect_targets_untouched();

        // A replacement puts its file in the link's place; a link to a folder, as a junction
        // on Windows, is not renamed over but named at once, and stays.
        fs::create_symlink(target, dir_ / link);
        auto replaced = file::replace(held, link, "mine");
        if (std::string_view(link) == "to-folder") {
            ASSERT_FALSE(replaced);
            EXPECT_EQ(replaced.error().code, file::not_a_file_error(file::NotAFile::FolderLink));
            EXPECT_EQ(fs::read_symlink(dir_ / link), target);
        } else {
            ASSERT_TRUE(replaced);
            EXPECT_EQ(fs::symlink_status(dir_ / link).type(), fs::file_type::regular);
            EXPECT_EQ(slurp(dir_ / link), "mine");
        }
        expect_targets_untouched();
    }

    // A link with a temporary file's name is no leftover to remove.
    fs::create_symlink(dir_ / "file", dir_ / ".nolt.pid.1111111111111111.tmp");
    fs::create_directory_symlink(dir_ / "real", dir_ / ".nolt.pid.2222222222222222.tmp");
    EXPECT_TRUE(file::remove_stale_temps(held, "nolt.pid").empty());
    EXPECT_TRUE(fs::is_symlink(dir_ / ".nolt.pid.1111111111111111.tmp"));
    EXPECT_TRUE(fs::is_symlink(dir_ / ".nolt.pid.2222222222222222.tmp"));
    expect_targets_untouched();
}

// Neither a FIFO nor a folder is a file to read or a pid file to remove; a FIFO holds nothing
// up. A folder is never removed as a file.
TEST_F(LinuxFolderTest, AFifoOrAFolderIsNoPlainFile) {
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    const Folder held = open_at(dir_);
    EXPECT_EQ(failure_of(file::read_no_follow(held, "fifo", 64)), file::not_a_file_error(file::NotAFile::Pipe));
    EXPECT_EQ(outcome(file::remove_if_holds(held, "fifo", "")), "left") << "empty, as the text asked for";
    EXPECT_EQ(outcome(file::remove_if_holds(held, "real", "")), "left");
    const auto kind = held.kind_of("fifo");
    EXPECT_TRUE(kind && *kind == EntryKind::Other);
    auto listed = held.list();
    ASSERT_TRUE(listed);
    for (const auto& entry : *listed) {
        const std::string name = entry.name.string();
        const EntryKind kind = name == "fifo"   ? EntryKind::Other
                               : name == "real" ? EntryKind::Folder
                               : name == "file" ? EntryKind::File
                                                : EntryKind::Link;
        EXPECT_EQ(entry.kind, kind) << name;
    }
    EXPECT_EQ(listed->size(), 6u);

    auto folder = file::remove_file(held, "real");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), std::errc::is_a_directory);
    EXPECT_EQ(outcome(file::remove_file(held, "fifo")), "removed");
    expect_targets_untouched();
}

// After somebody renamed the folder held and put another at its name, the work still goes to
// the folder held.
TEST_F(FolderModel, TheFileLayerWorksInTheHeldFolderWhereverItWasMoved) {
    fs::create_directory(dir_ / "held");
    const Folder held = open_at(dir_ / "held");
    fs::rename(dir_ / "held", dir_ / "moved");
    fs::create_directory(dir_ / "held");
    expect_the_work_in(held, dir_ / "moved");
    EXPECT_TRUE(fs::is_empty(dir_ / "held"));
}

// Linux renames by name: a folder whose name names another folder by now stays where it is,
// and the other one is never moved, not even for a moment.
TEST_F(FolderModel, AMoveGoesByTheNameOnlyWhileItNamesTheFolderHeld) {
    const Folder held = held_state();
    fs::rename(dir_ / "state", dir_ / "state-away");
    fs::create_directory(dir_ / "state");
    put(dir_ / "state" / "decoy", "theirs");

    const Watch moves(IN_MOVED_FROM | IN_MOVED_TO, {dir_});
    ASSERT_TRUE(moves.ready());
    auto refused = held.move_to("state-new");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, kErrorFileNotFound);
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"state", "state-away"}));
    EXPECT_EQ(slurp(dir_ / "state" / "decoy"), "theirs");
    EXPECT_EQ(slurp(dir_ / "state-away" / "x"), "mine");
    EXPECT_TRUE(moves.quiet()) << "something was renamed in the folder";

    fs::remove_all(dir_ / "state");
    auto gone = held.move_to("state-new");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, kErrorFileNotFound);
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"state-away"});
}

// A swap between the move's look at the name and its rename moves somebody else's folder: it
// goes back to its name, and the move fails.
TEST_F(FolderModel, AFolderSwappedInJustBeforeTheRenameIsPutBack) {
    const Folder held = held_state();
    fs::create_directory(dir_ / "other");
    put(dir_ / "other" / "decoy", "theirs");
    bool swapped = false;
    before_rename.arm([&] {
        swapped = ::syscall(SYS_renameat2, AT_FDCWD, (dir_ / "state").c_str(), AT_FDCWD, (dir_ / "other").c_str(),
                            RENAME_EXCHANGE) == 0;
    });
    auto refused = held.move_to("state-new");
    ASSERT_TRUE(swapped) << "the move renamed nothing";
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, kErrorFileNotFound);
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"other", "state"}));
    EXPECT_EQ(slurp(dir_ / "state" / "decoy"), "theirs");
    EXPECT_EQ(slurp(dir_ / "other" / "x"), "mine");
}

// Linux makes a folder and opens it in two steps: a folder of somebody else's, put at the name
// between them, is not taken for the one made, and keeps its mode.
TEST_F(FolderModel, AFolderSwappedInForTheOneMadeIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    const Folder root = open_at(dir_);
    bool swapped = false;
    after_mkdir.arm([&] {
        fs::rename(dir_ / "state", dir_ / "made");
        swapped = ::mkdir((dir_ / "state").c_str(), 0777) == 0 && ::chown((dir_ / "state").c_str(), 65534, 65534) == 0 &&
                  ::chmod((dir_ / "state").c_str(), 0777) == 0;
    });
    auto made = root.create_folder("state", kSharedFolder);
    ASSERT_TRUE(swapped) << "nothing was made";
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code, kErrorAlreadyExists);
    EXPECT_EQ(mode_of(dir_ / "state"), 0777u);
}

// As Windows keeps a folder with an open file in it where it is, a lock held in the folder,
// through any hold of it, keeps it from moving; a probe of the lock keeps nothing.
TEST_F(FolderModel, ALockHeldInTheFolderKeepsItFromMoving) {
    const Folder held = held_state();
    {
        const Folder other = open_at(dir_ / "state");
        auto lock = take_instance_lock(other, "run.lock");
        ASSERT_TRUE(lock) << lock.error().error.text();
        auto refused = held.move_to("state-new");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, kErrorAccessDenied);
        EXPECT_EQ(names_in(dir_), std::vector<std::string>{"state"});
    }
    ASSERT_TRUE(probe_instance_lock(held, "run.lock"));
    auto moved = held.move_to("state-new");
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_EQ(names_in(dir_ / "state-new"), (std::vector<std::string>{"run.lock", "x"}));
}

}  // namespace
}  // namespace nolt::platform
