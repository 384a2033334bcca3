// The Windows half of folders held open: renames and deletes go through handles, so the folder
// held is the one worked in and moved, wherever somebody else renamed it.
#include "platform/folder.hpp"

#include "platform/folder_fixture.hpp"
#include "platform/windows/win32.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>
#include <windows.h>

namespace nolt::platform {
namespace {

namespace fs = std::filesystem;

// Also a folder in which a file is open stays where it is. Wine renames and deletes by the
// path a handle was opened by, and renames a folder with open files in it: Windows only.
TEST_F(FolderTest, TheFolderHeldIsWorkedInAndMovedWhereverItWent) {
    if (win32::running_under_wine()) GTEST_SKIP() << "Wine renames and deletes by the path a handle was opened by";
    const Folder root = open_at(dir_);
    auto held = root.create_folder("state", kSharedFolder);
    ASSERT_TRUE(held) << held.error().text();
    fs::rename(dir_ / "state", dir_ / "state-away");
    fs::create_directory(dir_ / "state");
    expect_the_work_in(*held, dir_ / "state-away");
    {
        auto lock = take_instance_lock(*held, "run.lock");
        ASSERT_TRUE(lock) << lock.error().error.text();
        auto refused = held->move_to("state-new");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, kErrorAccessDenied);
    }
    auto moved = held->move_to("state-new");
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"state", "state-new"}));
    EXPECT_TRUE(fs::is_empty(dir_ / "state"));
    EXPECT_EQ(names_in(dir_ / "state-new"), std::vector<std::string>{"run.lock"});
}

// A share to walk from, and the folder it is on this machine. Under Wine, the prefix's
// dosdevices\unc\<server>\<share> folder is \\<server>\<share>: one of this test's own,
// removed after it. On Windows, the administrative share of the scratch folder's drive.
class FolderShareTest : public FolderTest {
protected:
    void SetUp() override {
        FolderTest::SetUp();
        server_ = L"nolt-srv-" + std::to_wstring(::GetCurrentProcessId());
        if (win32::running_under_wine()) {
            wchar_t prefix[4096];
            const DWORD n = ::GetEnvironmentVariableW(L"WINEPREFIX", prefix, 4096);
            if (n == 0 || n >= 4096) GTEST_SKIP() << "no WINEPREFIX to find the prefix's UNC folders by";
            std::wstring unix_prefix(prefix, n);
            for (auto& c : unix_prefix)
                if (c == L'/') c = L'\\';
            server_dir_ = fs::path(L"Z:" + unix_prefix) / L"dosdevices" / L"unc" / server_;
            local_ = server_dir_ / L"share";
            fs::create_directories(local_);
            share_ = L"\\\\" + server_ + L"\\share";
        } else {
            local_ = dir_.root_path();
            share_ = L"\\\\localhost\\" + dir_.root_name().wstring().substr(0, 1) + L"$";
            dir_in_share_ = dir_.relative_path();
        }
    }
    void TearDown() override {
        if (!server_dir_.empty()) fs::remove_all(server_dir_);
        FolderTest::TearDown();
    }
    // The folder `below` of the share's, as a path through the share.
    fs::path through_share(const std::wstring& prefix, const fs::path& below) const {
        return fs::path(prefix + share_.substr(2)) / dir_in_share_ / below;
    }
    fs::path locally(const fs::path& below) const { return local_ / dir_in_share_ / below; }

    std::wstring server_;
    fs::path server_dir_;
    fs::path local_;
    std::wstring share_;  // \\server\share
    fs::path dir_in_share_;
};

// Every form of path Windows gives walks from its own root: the share or the drive, and the
// folder is made there, never on the current drive.
TEST_F(FolderShareTest, EachFormWalksFromItsOwnRoot) {
    const fs::path verbatim_dir = fs::path(L"\\\\?\\" + dir_.wstring());
    struct Case {
        const char* name;
        fs::path path;
        fs::path lands;
    };
    const Case cases[] = {
        {"UNC", through_share(L"\\\\", L"unc\\a"), locally(L"unc\\a")},
        {"UNC with / and ..", fs::path(L"//" + share_.substr(2) + L"/") / dir_in_share_ / L"x/../slash",
         locally(L"slash")},
        {"\\\\?\\UNC", through_share(L"\\\\?\\UNC\\", L"verbatim-unc\\b"), locally(L"verbatim-unc\\b")},
        {"\\\\?\\C:", verbatim_dir / L"verbatim-drive", dir_ / L"verbatim-drive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = Folder::open(c.path, Folder::Links::Refuse, true);
        ASSERT_TRUE(made) << path_to_utf8(made.error().at) << ": " << made.error().text();
        EXPECT_EQ(made->path(), c.path);
        ASSERT_TRUE(file::replace(*made, "x", c.name));
        EXPECT_EQ(slurp(c.lands / "x"), c.name);
        const Folder again = open_at(c.lands);
        EXPECT_EQ(made->identity(), again.identity());
        auto reopened = Folder::open(c.path, Folder::Links::Refuse, false);
        ASSERT_TRUE(reopened) << reopened.error().text();
        EXPECT_TRUE(reopened->lies_within(again));
    }
    // The share's own folder is the first of the walk.
    auto below_share = Folder::open(through_share(L"\\\\", L"unc\\a"), Folder::Links::Refuse, false);
    ASSERT_TRUE(below_share) << below_share.error().text();
    EXPECT_EQ(below_share->lineage().front(), open_at(local_).identity());
    // Nothing named after the server or the share on the current drive.
    const fs::path drive = fs::current_path().root_path();
    EXPECT_FALSE(fs::exists(drive / server_));
    EXPECT_FALSE(fs::exists(drive / L"?"));
    EXPECT_FALSE(fs::exists(drive / L"UNC"));
}

// A form the walk does not take ends before anything is opened or made, naming the path.
TEST_F(FolderShareTest, AFormNotTakenEndsAtOnceAndMakesNothing) {
    const CurrentFolder here(dir_);
    const std::wstring drive = dir_.root_name().wstring();
    const fs::path cases[] = {
        L"\\\\.\\pipe\\nolt-walk",
        L"\\\\.\\" + drive + L"\\nolt-walk",
        L"\\\\?\\GLOBALROOT\\Device\\nolt-walk",
        L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\nolt-walk",
        drive + L"nolt-walk",
        L"\\\\" + server_,
        L"\\\\?\\UNC\\" + server_,
        L"\\\\?\\" + dir_.wstring() + L"\\a\\..\\nolt-walk",
    };
    for (const auto& path : cases) {
        SCOPED_TRACE(path_to_utf8(path));
        auto refused = Folder::open(path, Folder::Links::Refuse, true);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().error.code, kErrorBadPathname);
        EXPECT_EQ(refused.error().at, path);
        EXPECT_NE(refused.error().unsupported, "");
        EXPECT_NE(refused.error().text().find("not supported"), std::string::npos) << refused.error().text();
    }
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{});
}

TEST_F(FolderTest, AFolderIsNeverRemovedAsAFile) {
    fs::create_directory(dir_ / "folder");
    const Folder held = open_at(dir_);
    auto refused = file::remove_file(held, "folder");
    ASSERT_FALSE(refused);
    EXPECT_EQ(static_cast<std::uint32_t>(refused.error().value()), kErrorDirectoryNotSupported)
        << refused.error().message();
    EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
}

}  // namespace
}  // namespace nolt::platform
