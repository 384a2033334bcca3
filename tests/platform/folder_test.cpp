// A folder held open, and the file layer's work done through it, on both targets. Links, and
// a move after somebody else renamed the folder, differ by target: see each half's tests.
#include "platform/folder.hpp"

#include "platform/folder_fixture.hpp"
#include "platform/state_file.hpp"
#include "platform/token.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolt::platform {
namespace {

namespace fs = std::filesystem;

TEST_F(FolderTest, OpenWalksAnAbsoluteOrARelativePathMakingWhatIsMissing) {
    auto made = Folder::open(dir_ / "a" / "b", Folder::Links::Refuse, true);
    ASSERT_TRUE(made) << made.error().error.text();
    EXPECT_EQ(made->path(), dir_ / "a" / "b");
    ASSERT_TRUE(file::replace(*made, "x", "absolute"));
    EXPECT_EQ(slurp(dir_ / "a" / "b" / "x"), "absolute");

    const CurrentFolder here(dir_);
    auto relative = Folder::open(fs::path("a") / "c", Folder::Links::Refuse, true);
    ASSERT_TRUE(relative) << relative.error().error.text();
    ASSERT_TRUE(file::replace(*relative, "y", "relative"));
    EXPECT_EQ(slurp(dir_ / "a" / "c" / "y"), "relative");
    // Made once, opened since.
    auto again = Folder::open(fs::path("a") / "c", Folder::Links::Refuse, false);
    ASSERT_TRUE(again) << again.error().error.text();
    ASSERT_TRUE(file::read_no_follow(*again, "y", 64));
    EXPECT_EQ(names_in(dir_ / "a"), (std::vector<std::string>{"b", "c"}));
}

// The walk ends at the first element it cannot go through, names it, and makes nothing past it.
TEST_F(FolderTest, OpenStopsAtTheElementItCannotWalkThrough) {
    put(dir_ / "f", "file");
    struct Case {
        const char* name;
        fs::path path;
        bool create;
        std::uint32_t code;
        fs::path at;
    };
    const Case cases[] = {
        {"a file on the way", dir_ / "f" / "g", true, kErrorDirectory, dir_ / "f"},
        {"a file at the end", dir_ / "f", false, kErrorDirectory, dir_ / "f"},
        {"a file at the end, made", dir_ / "f", true, kErrorDirectory, dir_ / "f"},
        {"nothing on the way", dir_ / "none" / "deeper", false, kErrorFileNotFound, dir_ / "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = Folder::open(c.path, Folder::Links::Refuse, c.create);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().error.code, c.code);
        EXPECT_EQ(refused.error().at, c.at);
        EXPECT_EQ(names_in(dir_), std::vector<std::string>{"f"});
        EXPECT_EQ(slurp(dir_ / "f"), "file");
    }
}

// A reach walks as far as the path exists and makes nothing; what is missing is then made
// from the folder it holds, wherever the path leads by then: here the same relative path
// names another folder once the current folder changed, and nothing lands there.
TEST_F(FolderTest, AReachMakesNothingAndTheRestIsMadeFromTheFolderItHolds) {
    fs::create_directories(dir_ / "first" / "held");
    fs::create_directories(dir_ / "second" / "held");
    const Folder first = open_at(dir_ / "first" / "held");
    auto reached = [&] {
        const CurrentFolder in_first(dir_ / "first");
        return Folder::reach(fs::path("held") / "x" / "y", Folder::Links::Refuse);
    }();
    ASSERT_TRUE(reached) << reached.error().text();
    EXPECT_FALSE(reached->whole());
    EXPECT_EQ(reached->deepest.identity(), first.identity());
    EXPECT_EQ(reached->missing, (std::vector<fs::path>{"x", "y"}));
    EXPECT_TRUE(fs::is_empty(dir_ / "first" / "held")) << "a reach makes nothing";

    const CurrentFolder in_second(dir_ / "second");
    auto made = Folder::make_rest(std::move(reached).value(), Folder::Links::Refuse);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(made->path(), fs::path("held") / "x" / "y");
    EXPECT_TRUE(made->lies_within(first));
    EXPECT_EQ(made->identity(), open_at(dir_ / "first" / "held" / "x" / "y").identity());
    EXPECT_TRUE(fs::is_empty(dir_ / "second" / "held"));

    // A path that exists whole is reached whole, nothing missing.
    auto whole = Folder::reach(dir_ / "first" / "held" / "x", Folder::Links::Refuse);
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_TRUE(whole->whole());
    EXPECT_EQ(whole->deepest.path(), dir_ / "first" / "held" / "x");
    EXPECT_EQ(whole->deepest.identity(), open_at(dir_ / "first" / "held" / "x").identity());
}

// A path holding a NUL of its own would be ended there by every call, and the work would go
// to the shorter path: it is refused before anything is looked at, made, read or written.
TEST_F(FolderTest, APathHoldingANulIsRefusedAndNothingHappensAtTheCutPath) {
    put(dir_ / "cut", "kept");
    const fs::path with_nul = dir_ / std::string("cut\0tail", 8);
    const fs::path folder_with_nul = dir_ / std::string("made\0tail", 9) / "deeper";
    for (const bool create : {false, true}) {
        auto opened = Folder::open(folder_with_nul, Folder::Links::Follow, create);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().error.code, kErrorInvalidName);
    }
    EXPECT_EQ(failure_of(Folder::reach(folder_with_nul, Folder::Links::Refuse)).error.code, kErrorInvalidName);
    EXPECT_FALSE(file::read_all(with_nul, 64));
    EXPECT_FALSE(file::replace(with_nul, "written"));
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"cut"});
    EXPECT_EQ(slurp(dir_ / "cut"), "kept");
}

// A folder is told by what the system says it is: every spelling of one folder, and every
// way of reaching it, gives the same identity; another folder, another one.
TEST_F(FolderTest, EverySpellingOfAFolderHasItsIdentity) {
    fs::create_directories(dir_ / "a" / "b");
    fs::create_directories(dir_ / "a" / "c");
    const Folder b = open_at(dir_ / "a" / "b");
    ASSERT_TRUE(b.identity().known());
    const CurrentFolder here(dir_ / "a" / "c");
    const fs::path spellings[] = {
        dir_ / "a" / "c" / ".." / "b",
        dir_ / "a" / "." / "b",
        fs::path("..") / "b",
        fs::path("..") / ".." / "a" / "b",
    };
    for (const auto& spelling : spellings) {
        SCOPED_TRACE(path_to_utf8(spelling));
        const Folder again = open_at(spelling);
        EXPECT_EQ(again.identity(), b.identity());
        EXPECT_TRUE(again.identity().same_as(b.identity()));
        EXPECT_TRUE(again.lies_within(b));
        EXPECT_TRUE(b.lies_within(again));
    }
    auto opened = open_at(dir_).open_folder("a");
    ASSERT_TRUE(opened) << opened.error().text();
    auto below = opened->open_folder("b");
    ASSERT_TRUE(below) << below.error().text();
    EXPECT_EQ(below->identity(), b.identity());
    EXPECT_EQ(below->lineage(), b.lineage());

    const Folder c = open_at(".");
    EXPECT_NE(c.identity(), b.identity());
    EXPECT_FALSE(c.lies_within(b));
    EXPECT_FALSE(b.lies_within(c));
    EXPECT_FALSE(FolderId{}.known());
    EXPECT_FALSE(FolderId{}.same_as(FolderId{})) << "an identity not known is the same as none";
}

// The lineage is every folder walked through, outermost first: the root, then each element.
TEST_F(FolderTest, AFolderKnowsTheFoldersItWasReachedThrough) {
    fs::create_directories(dir_ / "a" / "b" / "c");
    fs::create_directories(dir_ / "a" / "d");
    const Folder scratch = open_at(dir_);
    const Folder a = open_at(dir_ / "a");
    const Folder b = open_at(dir_ / "a" / "b");
    const Folder c = open_at(dir_ / "a" / "b" / "c");
    const Folder d = open_at(dir_ / "a" / "d");
    const Folder root = open_at(dir_.root_path());

    ASSERT_GE(c.lineage().size(), 4u);
    EXPECT_EQ(c.lineage().front(), root.identity());
    EXPECT_TRUE(root.lineage().empty());
    const std::vector<FolderId> tail(c.lineage().end() - 3, c.lineage().end());
    EXPECT_EQ(tail, (std::vector<FolderId>{scratch.identity(), a.identity(), b.identity()}));
    EXPECT_EQ(b.lineage(), std::vector<FolderId>(c.lineage().begin(), c.lineage().end() - 1));

    EXPECT_TRUE(c.lies_within(a));
    EXPECT_TRUE(c.lies_within(b));
    EXPECT_TRUE(c.lies_within(root));
    EXPECT_TRUE(d.lies_within(a));
    EXPECT_FALSE(a.lies_within(c)) << "a holds c, and does not lie within it";
    EXPECT_FALSE(c.lies_within(d));
    EXPECT_FALSE(d.lies_within(b));

    // A folder opened or made in a held one: that one's lineage, then that one.
    auto opened = a.open_folder("b");
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->lineage(), b.lineage());
    auto made = opened->create_folder("made", kSharedFolder);
    ASSERT_TRUE(made) << made.error().text();
    std::vector<FolderId> expected = b.lineage();
    expected.push_back(b.identity());
    EXPECT_EQ(made->lineage(), expected);
    EXPECT_TRUE(made->lies_within(a));
    EXPECT_EQ(made->identity(), open_at(dir_ / "a" / "b" / "made").identity());
    auto deeper = made->create_folder("deeper", kSharedFolder);
    ASSERT_TRUE(deeper) << deeper.error().text();
    EXPECT_TRUE(deeper->lies_within(*made));
    EXPECT_TRUE(deeper->lies_within(scratch));
    EXPECT_FALSE(made->lies_within(*deeper));
    EXPECT_FALSE(deeper->lies_within(c));
    // Made by the walk too.
    auto walked = Folder::open(dir_ / "a" / "b" / "made" / "walked", Folder::Links::Refuse, true);
    ASSERT_TRUE(walked) << walked.error().error.text();
    EXPECT_TRUE(walked->lies_within(*made));
    EXPECT_NE(walked->identity(), deeper->identity());
}

TEST_F(FolderTest, AFolderIsOpenedOrMadeByItsNameInTheHeldOne) {
    put(dir_ / "f", "file");
    const Folder root = open_at(dir_);
    EXPECT_EQ(failure_of(root.open_folder("none")).code, kErrorFileNotFound);
    EXPECT_EQ(failure_of(root.open_folder("f")).code, kErrorDirectory);

    auto made = root.create_folder("made", kSharedFolder);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(made->path(), dir_ / "made");
    // What is made in it lands in the folder the call made.
    ASSERT_TRUE(file::replace(*made, "x", "inside"));
    EXPECT_EQ(slurp(dir_ / "made" / "x"), "inside");
    for (const char* taken : {"made", "f"}) {
        auto refused = root.create_folder(taken, kSharedFolder);
        ASSERT_FALSE(refused) << taken;
        EXPECT_EQ(refused.error().code, kErrorAlreadyExists) << taken;
    }
    EXPECT_EQ(slurp(dir_ / "f"), "file");
    EXPECT_EQ(slurp(dir_ / "made" / "x"), "inside");

    auto opened = root.open_folder("made");
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(text_or_error(file::read_no_follow(*opened, "x", 64)), "inside");
}

TEST_F(FolderTest, AMoveRenamesTheHeldFolderNeverOverAnything) {
    const Folder held = held_state();
    fs::create_directory(dir_ / "taken");
    put(dir_ / "file", "theirs");
    for (const char* taken : {"taken", "file"}) {
        auto refused = held.move_to(taken);
        ASSERT_FALSE(refused) << taken;
        EXPECT_EQ(refused.error().code, kErrorAlreadyExists) << taken;
    }
    EXPECT_EQ(slurp(dir_ / "state" / "x"), "mine");
    EXPECT_TRUE(fs::is_empty(dir_ / "taken"));
    EXPECT_EQ(slurp(dir_ / "file"), "theirs");

    auto moved = held.move_to("state-old");
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"file", "state-old", "taken"}));
    EXPECT_EQ(slurp(dir_ / "state-old" / "x"), "mine");
    // Still held where it went.
    ASSERT_TRUE(file::replace(held, "y", "after"));
    EXPECT_EQ(slurp(dir_ / "state-old" / "y"), "after");
}

// Enough entries that a listing takes more than one read of the system's. (The empty folder
// is listed through a hold of its own: Wine reads a handle's listing once, and shows that
// one again when it is asked to start over.)
TEST_F(FolderTest, ListsEveryEntryWithItsKind) {
    const Folder root = open_at(dir_);
    auto empty = open_at(dir_).list();
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_TRUE(empty->empty());

    fs::create_directory(dir_ / "folder");
    put(dir_ / "folder" / "inner", "not listed");
    std::vector<std::string> files;
    for (int i = 0; i < 600; ++i) {
        files.push_back(std::string(60, 'n') + std::to_string(i));
        put(dir_ / files.back(), "x");
    }
    auto listed = root.list();
    ASSERT_TRUE(listed) << listed.error().text();
    std::vector<std::string> names;
    for (const auto& entry : *listed) {
        const std::string name = path_to_utf8(entry.name);
        EXPECT_EQ(entry.kind, name == "folder" ? EntryKind::Folder : EntryKind::File) << name;
        names.push_back(name);
    }
    files.push_back("folder");
    std::sort(files.begin(), files.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, files);

    // A visit goes through the same entries, and ends where its visitor answers false.
    for (const std::size_t until : {std::size_t{0}, std::size_t{100}}) {
        SCOPED_TRACE(until);
        std::size_t seen = 0;
        auto walked = root.visit([&](FolderEntry) { return ++seen != until; });
        ASSERT_TRUE(walked) << walked.error().text();
        EXPECT_EQ(*walked, until == 0);
        EXPECT_EQ(seen, until == 0 ? files.size() : until);
    }

    auto folder = root.kind_of("folder");
    auto plain = root.kind_of(files.back());
    ASSERT_TRUE(folder && plain);
    EXPECT_EQ(*folder, EntryKind::Folder);
    EXPECT_EQ(*plain, EntryKind::File);
    EXPECT_EQ(failure_of(root.kind_of("none")).code, kErrorFileNotFound);
}

// Every form works in the folder held, not at the path it was opened by: opened by a relative
// path, it is the same folder after the current folder changed to one with another folder of
// that name. (A folder renamed meanwhile: each target's own tests.)
TEST_F(FolderTest, TheFileLayerWorksInTheHeldFolderNotAtItsPath) {
    fs::create_directories(dir_ / "first" / "held");
    fs::create_directories(dir_ / "second" / "held");
    auto held = [&] {
        const CurrentFolder in_first(dir_ / "first");
        return open_at("held");
    }();
    const CurrentFolder in_second(dir_ / "second");
    EXPECT_EQ(held.path(), fs::path("held"));
    expect_the_work_in(held, dir_ / "first" / "held");
    EXPECT_TRUE(fs::is_empty(dir_ / "second" / "held"));
}

TEST_F(FolderTest, ReplaceWritesThroughATemporaryFileItMakesItself) {
    struct Case {
        const char* name;
        std::optional<const char*> target;  // the file there before, if any
        bool folder_at_target;
        bool fixed_temp;                      // at "state.json.tmp"
        std::optional<const char*> leftover;  // a file there before, if any
        std::optional<file::WriteStep> failed_at;
    };
    const Case cases[] = {
        {"new", std::nullopt, false, false, std::nullopt, std::nullopt},
        {"over a file", "old", false, false, std::nullopt, std::nullopt},
        {"a free fixed temporary name", "old", false, true, std::nullopt, std::nullopt},
        {"a leftover at the fixed temporary name", "old", false, true, "leftover", file::WriteStep::Open},
        {"a folder at the target", std::nullopt, true, false, std::nullopt, file::WriteStep::Replace},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path in = dir_ / std::to_string(++n);
        fs::create_directory(in);
        const Folder held = open_at(in);
        std::vector<std::string> expected{"state.json"};
        if (c.target) put(in / "state.json", *c.target);
        if (c.folder_at_target) fs::create_directory(in / "state.json");
        if (c.leftover) {
            put(in / "state.json.tmp", *c.leftover);
            expected.push_back("state.json.tmp");
        }
        file::ReplaceOptions options;
        if (c.fixed_temp) options.temp_name = "state.json.tmp";
        auto written = file::replace(held, "state.json", "new text", options);
        EXPECT_EQ(names_in(in), expected) << "no temporary file of its own is left";
        if (c.leftover) {
            EXPECT_EQ(slurp(in / "state.json.tmp"), *c.leftover);
        }
        if (!c.failed_at) {
            ASSERT_TRUE(written) << written.error().code.message();
            EXPECT_EQ(slurp(in / "state.json"), "new text");
            continue;
        }
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().step, *c.failed_at);
        EXPECT_EQ(fs::is_directory(in / "state.json"), c.folder_at_target);
        if (c.target) {
            EXPECT_EQ(slurp(in / "state.json"), *c.target);
        }
    }
}

TEST_F(FolderTest, ReadsAFileOfTheFolderUpToItsCap) {
    const Folder held = open_at(dir_);
    put(dir_ / "pid", "12345");
    EXPECT_TRUE(file::is_too_large(failure_of(file::read_no_follow(held, "pid", 3))));
    EXPECT_TRUE(file::is_too_large(failure_of(file::read_no_follow(held, "pid", 0))));
    EXPECT_EQ(text_or_error(file::read_no_follow(held, "pid", 5)), "12345");
    EXPECT_EQ(text_or_error(file::read_no_follow(held, "pid", 64)), "12345");
    put(dir_ / "empty", "");
    EXPECT_EQ(text_or_error(file::read_no_follow(held, "empty", 0)), "");
    EXPECT_TRUE(file::is_not_found(failure_of(file::read_no_follow(held, "none", 64))));
    fs::create_directory(dir_ / "folder");
    EXPECT_EQ(failure_of(file::read_no_follow(held, "folder", 64)), file::not_a_file_error(file::NotAFile::Folder));

    put(dir_ / "latin1", "caf\xe9");
    EXPECT_EQ(text_or_error(file::read_no_follow(held, "latin1", 64)), "caf\xe9") << "only the UTF-8 form looks at the text";
    EXPECT_EQ(failure_of(file::read_utf8_no_follow(held, "latin1", 64)), file::not_utf8_error());
    put(dir_ / "utf8", "caf\xc3\xa9");
    EXPECT_EQ(text_or_error(file::read_utf8_no_follow(held, "utf8", 64)), "caf\xc3\xa9");
    EXPECT_TRUE(file::is_not_found(failure_of(file::read_utf8_no_follow(held, "none", 64))));
}

// A rename inside the folder never lands on anything, and moves whatever stands at its name.
TEST_F(FolderTest, RenamesAndKeepsAsideNeverOverAnything) {
    const Folder held = open_at(dir_);
    put(dir_ / "a", "A");
    put(dir_ / "file", "theirs");
    fs::create_directory(dir_ / "folder");
    for (const char* taken : {"file", "folder"}) {
        auto refused = file::rename_no_replace(held, "a", taken);
        ASSERT_FALSE(refused) << taken;
        EXPECT_TRUE(file::is_already_exists(refused.error())) << refused.error().message();
    }
    EXPECT_EQ(slurp(dir_ / "file"), "theirs");
    EXPECT_TRUE(fs::is_empty(dir_ / "folder"));
    EXPECT_TRUE(file::is_not_found(failure_of(file::rename_no_replace(held, "none", "b"))));
    ASSERT_TRUE(file::rename_no_replace(held, "a", "b"));
    ASSERT_TRUE(file::rename_no_replace(held, "folder", "folder-2"));
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"b", "file", "folder-2"}));

    // Kept aside past every name taken already, as a name of the folder.
    const fs::path name = "nolt_stats.json";
    put(dir_ / name, "{\"entries\": [");
    put(dir_ / file::damaged_name(name, kKeptAt, 1), "earlier");
    fs::create_directory(dir_ / file::damaged_name(name, kKeptAt, 2));
    auto kept = file::keep_aside(held, name, kKeptAt);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(*kept, fs::path("nolt_stats.damaged-20260617T073224Z-3.json"));
    EXPECT_EQ(slurp(dir_ / *kept), "{\"entries\": [");
    EXPECT_EQ(slurp(dir_ / file::damaged_name(name, kKeptAt, 1)), "earlier");
    EXPECT_TRUE(fs::is_empty(dir_ / file::damaged_name(name, kKeptAt, 2)));
    EXPECT_FALSE(fs::exists(dir_ / name));
    EXPECT_TRUE(file::is_not_found(failure_of(file::keep_aside(held, name, kKeptAt))));
}

// A pid file goes only while it holds exactly the text: a longer or another process's stays.
TEST_F(FolderTest, AFileIsRemovedOnlyWhileItHoldsExactlyTheText) {
    const Folder held = open_at(dir_);
    struct Case {
        const char* name;
        std::optional<const char*> text;  // none: nothing there
        bool removed;
    };
    const Case cases[] = {
        {"the same text", "4242", true},
        {"longer", "42421", false},
        {"shorter", "424", false},
        {"another process's", "4243", false},
        {"empty", "", false},
        {"nothing there", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir_ / "nolt.pid");
        if (c.text) put(dir_ / "nolt.pid", *c.text);
        auto removed = file::remove_if_holds(held, "nolt.pid", "4242");
        ASSERT_TRUE(removed) << removed.error().message();
        EXPECT_EQ(*removed, c.removed);
        EXPECT_EQ(fs::exists(dir_ / "nolt.pid"), c.text && !c.removed);
        if (c.text && !c.removed) {
            EXPECT_EQ(slurp(dir_ / "nolt.pid"), *c.text);
        }
    }
    fs::create_directory(dir_ / "nolt.pid");
    auto folder = file::remove_if_holds(held, "nolt.pid", "4242");
    EXPECT_FALSE(folder && *folder);
    EXPECT_TRUE(fs::is_directory(dir_ / "nolt.pid"));
}

TEST_F(FolderTest, RemovesAFileButNeverAFolder) {
    const Folder held = open_at(dir_);
    put(dir_ / "f", "x");
    EXPECT_EQ(outcome(file::remove_file(held, "f")), "removed");
    EXPECT_FALSE(fs::exists(dir_ / "f"));
    EXPECT_EQ(outcome(file::remove_file(held, "f")), "left");
    fs::create_directory(dir_ / "folder");
    EXPECT_FALSE(file::remove_file(held, "folder"));
    EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
}

// A probe makes, writes and keeps nothing: it only answers whether somebody holds the lock.
TEST_F(FolderTest, AProbeOfTheLockLeavesEverythingAsItWas) {
    const Folder held = open_at(dir_);
    ASSERT_TRUE(probe_instance_lock(held, "run.lock"));
    EXPECT_FALSE(fs::exists(dir_ / "run.lock")) << "a missing file is free, and stays missing";

    put(dir_ / "run.lock", "junk");
    ASSERT_TRUE(probe_instance_lock(held, "run.lock"));
    EXPECT_EQ(slurp(dir_ / "run.lock"), "junk");

    auto taken = take_instance_lock(held, "run.lock");
    ASSERT_TRUE(taken) << taken.error().error.text();
    const std::string me = std::to_string(current_process_id());
    auto refused = probe_instance_lock(held, "run.lock");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error.code, kErrorLockViolation);
    EXPECT_EQ(refused.error().holder, current_process_id());
    EXPECT_EQ(slurp(dir_ / "run.lock"), me);
    // A probe lets go at once: the lock is the holder's still, and free once it goes.
    EXPECT_EQ(failure_of(take_instance_lock(held, "run.lock")).error.code, kErrorLockViolation);
    { InstanceLock gone = std::move(taken).value(); }
    EXPECT_TRUE(probe_instance_lock(held, "run.lock"));
    EXPECT_TRUE(take_instance_lock(held, "run.lock"));
}

}  // namespace
}  // namespace nolt::platform
