// The file layer's Linux half: modes, links, locks and owners as POSIX has them.
#include "platform/file.hpp"

#include "platform/file_fixture.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

namespace nolt::file {
namespace {

namespace fs = std::filesystem;

class LinuxFileTest : public FileTest {
protected:
    void SetUp() override {
        FileTest::SetUp();
        old_umask_ = ::umask(022);
    }
    void TearDown() override {
        ::umask(old_umask_);
        FileTest::TearDown();
    }
    static mode_t mode_of(const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
    mode_t old_umask_ = 0;
};

TEST_F(LinuxFileTest, ReplacementKeepsAnExistingModeAndNeverLoosensASecret) {
    struct Case {
        std::optional<mode_t> existing;
        mode_t requested;
        mode_t expected;
    };
    const Case cases[] = {
        {std::nullopt, 0644, 0644},
        {std::nullopt, 0666, 0644},  // the umask applies to a shared file
        {std::nullopt, 0600, 0600},
        {std::nullopt, 0400, 0400},  // owner-only modes are exact
        {0600, 0644, 0600},          // a user's private file stays private
        {0640, 0644, 0640},
        {0604, 0600, 0600},          // a secret over a looser file takes the others' bits away
        {0660, 0600, 0600},
        {06777, 0644, 0777},         // only permission bits carry over: never set-user-id,
        {07755, 0644, 0755},         // set-group-id or sticky
        {06777, 0600, 0700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::oct << c.requested << " over " << c.existing.value_or(0));
        const fs::path path = dir_ / "f";
        fs::remove(path);
        if (c.existing) {
            put(path, "old");
            ::chmod(path.c_str(), *c.existing);
        }
        auto r = replace(path, "new text", {.mode = c.requested});
        ASSERT_TRUE(r) << r.error().code.message();
        EXPECT_EQ(slurp(path), "new text");
        EXPECT_EQ(mode_of(path), c.expected);
        EXPECT_EQ(entries(), 1u) << "no temporary file is left beside it";
    }
}

// A file protected as its folder protects what is made in it: the folder's group and its
// read and write bits, exactly, whatever the mode asked, the umask or the file replaced.
TEST_F(LinuxFileTest, AFileProtectedAsItsFolderTakesTheFoldersGroupAndBits) {
    // Root can hand the folder to a group it is not in; anyone else keeps their own.
    const gid_t group = ::geteuid() == 0 ? 65534 : ::getegid();
    struct Case {
        mode_t folder;
        std::optional<mode_t> existing;
        mode_t expected;
    };
    const Case cases[] = {
        {0700, std::nullopt, 0600},
        {0770, 0600, 0660},  // a private file left by another writer opens to the group
        {0750, 0666, 0640},  // and a looser one narrows to what the folder grants
        {0775, std::nullopt, 0664},  // no umask
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::oct << "folder " << c.folder << " over " << c.existing.value_or(0));
        const fs::path folder = dir_ / "state";
        fs::remove_all(folder);
        fs::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), static_cast<uid_t>(-1), group), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folder), 0);
        const fs::path path = folder / "f";
        if (c.existing) {
            put(path, "old");
            ::chmod(path.c_str(), *c.existing);
        }
        auto r = replace(path, "new text", {.mode = 0600, .inherit_folder_security = true});
        ASSERT_TRUE(r) << r.error().code.message();
        EXPECT_EQ(slurp(path), "new text");
        EXPECT_EQ(mode_of(path), c.expected);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, group);
    }

    // A writer outside the folder's group gives the group's bits to nobody, its own group
    // least of all.
    if (::geteuid() != 0) return;
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    const fs::path folder = dir_ / "shared";
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(replace(folder / "f", "x", {.inherit_folder_security = true}) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(mode_of(folder / "f"), 0606u);
}

TEST_F(LinuxFileTest, ALinkAtTheTargetIsReplacedNotFollowed) {
    const fs::path victim = dir_ / "victim";
    put(victim, "keep");
    const fs::path path = dir_ / "f";
    fs::create_symlink(victim, path);
    ASSERT_TRUE(replace(path, "mine"));
    EXPECT_EQ(slurp(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(slurp(path), "mine");

    // So is a link to nowhere, also when the caller wants an existing file writable.
    const fs::path dangling = dir_ / "dangling";
    fs::create_symlink(dir_ / "nowhere", dangling);
    ASSERT_TRUE(replace(dangling, "here", {.require_writable = true}));
    EXPECT_EQ(slurp(dangling), "here");
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

// Never a link, never one a write still holds, never another user's file, and names
// match exactly.
TEST_F(LinuxFileTest, StaleTemporaryFilesOfOursAloneAreRemoved) {
    const fs::path target = dir_ / "nolt.pid";
    put(target, "42");
    // Upper-case digits are not a tag replace() writes (names differ only by case here).
    put(dir_ / ".nolt.pid.0123456789ABCDEF.tmp", "partial");
    put(dir_ / "outside", "precious");
    fs::create_symlink(dir_ / "outside", dir_ / ".nolt.pid.1111111111111111.tmp");
    const fs::path busy = dir_ / ".nolt.pid.3333333333333333.tmp";
    put(busy, "being written");
    const int writer = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);

    EXPECT_TRUE(remove_stale_temps(target).empty());
    EXPECT_TRUE(fs::exists(dir_ / ".nolt.pid.0123456789ABCDEF.tmp"));
    EXPECT_TRUE(fs::is_symlink(dir_ / ".nolt.pid.1111111111111111.tmp"));
    EXPECT_EQ(slurp(dir_ / "outside"), "precious");
    EXPECT_EQ(slurp(busy), "being written");

    // Once its writer has gone, the held one is a leftover like the others.
    ::close(writer);
    EXPECT_EQ(remove_stale_temps(target), std::vector<fs::path>{busy});
    if (::geteuid() == 0) {
        const fs::path foreign = dir_ / ".nolt.pid.4444444444444444.tmp";
        put(foreign, "theirs");
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_TRUE(remove_stale_temps(target).empty());
        EXPECT_TRUE(fs::exists(foreign));
    }
}

TEST_F(LinuxFileTest, ALinkIsNotFollowedToRead) {
    put(dir_ / "victim", "1234");
    fs::create_symlink(dir_ / "victim", dir_ / "link");
    EXPECT_EQ(read_no_follow(dir_ / "link", 64).error(), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(error_text(std::error_code(ENOENT, std::generic_category())), "No such file or directory (os error 2)");
}

TEST_F(LinuxFileTest, ReadsFilesWithoutASizeAndRefusesFolders) {
    // A file that announces no size is read to its end all the same.
    auto proc = read_all("/proc/self/status", 1 << 20);
    ASSERT_TRUE(proc);
    EXPECT_EQ(proc->substr(0, 5), "Name:");
    EXPECT_NE(proc->find("VmRSS"), std::string::npos) << "read past the first block";
    EXPECT_EQ(read_all(dir_, 64).error(), not_a_file_error(NotAFile::Folder));
}

// A file of another owner hands nothing on: a stranger who may write the folder left it
// there (a set-user-id 6777 nolt.pid, say), and the run's own file must not become a
// set-user-id file of the run's user. It is made as if nothing stood there.
TEST_F(LinuxFileTest, AStrangersFileHandsNothingOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    for (const mode_t requested : {mode_t{0644}, mode_t{0600}}) {
        SCOPED_TRACE(::testing::Message() << std::oct << requested);
        const fs::path path = dir_ / "nolt.pid";
        put(path, "theirs");
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(path.c_str(), 06777), 0);
        auto r = replace(path, "mine", {.mode = requested});
        ASSERT_TRUE(r) << r.error().code.message();
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, requested & ~mode_t{022}) << "the umask applies as to a new file";
        EXPECT_EQ(slurp(path), "mine");
        EXPECT_EQ(entries(), 1u);
    }
}

// Nothing but a regular file is read, and the refusal comes at once: a FIFO without a
// writer would hold a blocking open for ever, /dev/zero never ends, and a link (where a
// read follows one) leads to either.
TEST_F(LinuxFileTest, WhatIsNotARegularFileIsRefusedAtOnce) {
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir_ / "fifo", dir_ / "to-fifo");
    fs::create_symlink("/dev/zero", dir_ / "to-zero");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (dir_ / "socket").string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    struct Case {
        fs::path path;
        NotAFile kind;
    };
    const Case cases[] = {
        {dir_ / "fifo", NotAFile::Pipe},       {dir_ / "to-fifo", NotAFile::Pipe},
        {"/dev/zero", NotAFile::Device},       {dir_ / "to-zero", NotAFile::Device},
        {"/dev/null", NotAFile::Device},       {dir_ / "socket", NotAFile::Socket},
        {dir_, NotAFile::Folder},
    };
    const auto start = std::chrono::steady_clock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        for (auto r : {read_all(c.path, kMiB), read_utf8(c.path, kMiB)}) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), not_a_file_error(c.kind)) << r.error().message();
        }
    }
    // The forms that do not follow a link refuse the link itself, and what is no link as it is.
    EXPECT_EQ(read_no_follow(dir_ / "fifo", kMiB).error(), not_a_file_error(NotAFile::Pipe));
    EXPECT_EQ(read_no_follow(dir_ / "socket", kMiB).error(), not_a_file_error(NotAFile::Socket));
    EXPECT_EQ(read_no_follow(dir_ / "to-zero", kMiB).error(), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(read_no_follow("/dev/zero", kMiB).error(), not_a_file_error(NotAFile::Device));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ::close(sock);
}

// What is checked before the open is only a first look: a FIFO swapped in after it is
// refused on the descriptor, before anything is read. (Here the descriptor of an open done
// elsewhere, by platform::ReadOnlyFile, which does not block on a FIFO either.)
TEST_F(LinuxFileTest, WhatIsOpenIsCheckedOnTheDescriptor) {
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    auto fifo = platform::ReadOnlyFile::open(dir_ / "fifo", platform::kFileFlagOpenReparsePoint);
    ASSERT_TRUE(fifo) << fifo.error().text();
    EXPECT_EQ(read_opened(*fifo, kMiB).error(), not_a_file_error(NotAFile::Pipe));
    auto zero = platform::ReadOnlyFile::open("/dev/zero");
    ASSERT_TRUE(zero) << zero.error().text();
    EXPECT_EQ(read_opened(*zero, kMiB).error(), not_a_file_error(NotAFile::Device));
    put(dir_ / "f", "text");
    auto plain = platform::ReadOnlyFile::open(dir_ / "f");
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(read_opened(*plain, 4).value(), "text");
    EXPECT_FALSE(read_opened(platform::ReadOnlyFile(), 4));
}

}  // namespace
}  // namespace nolt::file
