// A Windows path read as Windows reads it, on both targets: the root a walk starts at and the
// elements it goes through, or the form it does not take.
#include "platform/path_root.hpp"

#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nolt::platform {
namespace {

struct PathRootCase {
    const char* text;  // UTF-8, as in a config file
    PathForm form;
    const char* root;
    std::vector<std::string> elements;
    const char* unsupported = "";  // a part of the words for a form not taken
};

std::string shown(const PathSplit& split) {
    std::string out = narrow_path(split.root) + " |";
    for (const auto& element : split.elements) out += " " + narrow_path(element);
    return out;
}

TEST(PathRoot, EachFormOfPathGivesItsRootAndElements) {
    const PathRootCase cases[] = {
        // Drive-absolute, either separator; ".", ".." and empty elements as Win32 reads them.
        {"C:\\", PathForm::Drive, "C:\\", {}},
        {"C:\\nolt", PathForm::Drive, "C:\\", {"nolt"}},
        {"c:/Users/me/AppData/Roaming/nolt/", PathForm::Drive, "c:\\", {"Users", "me", "AppData", "Roaming", "nolt"}},
        {"C:\\a\\\\b\\.\\c\\..\\d", PathForm::Drive, "C:\\", {"a", "b", "d"}},
        {"C:\\..\\..\\x", PathForm::Drive, "C:\\", {"x"}},
        {"C:\\caf\xC3\xA9", PathForm::Drive, "C:\\", {"caf\xC3\xA9"}},
        // UNC: the share is the root, never an element, and ".." never climbs out of it.
        {"\\\\srv\\share", PathForm::Unc, "\\\\srv\\share\\", {}},
        {"\\\\srv\\share\\nolt-unc", PathForm::Unc, "\\\\srv\\share\\", {"nolt-unc"}},
        {"//srv/share/a/b", PathForm::Unc, "\\\\srv\\share\\", {"a", "b"}},
        {"\\\\srv\\share\\..\\..\\x", PathForm::Unc, "\\\\srv\\share\\", {"x"}},
        {"\\\\srv\\share\\Users\\me\\AppData\\Roaming\\nolt", PathForm::Unc, "\\\\srv\\share\\",
         {"Users", "me", "AppData", "Roaming", "nolt"}},
        // "\\?\": taken literally, the prefix kept in the root.
        {"\\\\?\\C:\\", PathForm::VerbatimDrive, "\\\\?\\C:\\", {}},
        {"\\\\?\\C:\\nolt-long\\x\\", PathForm::VerbatimDrive, "\\\\?\\C:\\", {"nolt-long", "x"}},
        {"\\\\?\\C:\\trailing. \\x", PathForm::VerbatimDrive, "\\\\?\\C:\\", {"trailing. ", "x"}},
        {"\\\\?\\UNC\\srv\\share\\x", PathForm::VerbatimUnc, "\\\\?\\UNC\\srv\\share\\", {"x"}},
        {"\\\\?\\unc\\srv\\share", PathForm::VerbatimUnc, "\\\\?\\UNC\\srv\\share\\", {}},
        // Made full by the system first.
        {"nolt", PathForm::Relative, "", {}},
        {".", PathForm::Relative, "", {}},
        {"..\\up", PathForm::Relative, "", {}},
        {"\\on-this-drive", PathForm::Relative, "", {}},
        {"/on-this-drive", PathForm::Relative, "", {}},
        {"", PathForm::Relative, "", {}},
        // Not taken: each ends at once.
        {"\\\\.\\pipe\\nolt", PathForm::Unsupported, "", {}, "device path"},
        {"\\\\.\\C:\\x", PathForm::Unsupported, "", {}, "device path"},
        {"//./C:/x", PathForm::Unsupported, "", {}, "device path"},
        {"//?/C:/x", PathForm::Unsupported, "", {}, "device path"},
        {"\\\\?", PathForm::Unsupported, "", {}, "device path"},
        {"\\\\.", PathForm::Unsupported, "", {}, "device path"},
        {"\\??\\C:\\x", PathForm::Unsupported, "", {}, "object manager"},
        {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\x", PathForm::Unsupported, "", {}, "volume or another object"},
        {"\\\\?\\Volume{0a1b2c3d-0000-0000-0000-100000000000}\\x", PathForm::Unsupported, "", {},
         "volume or another object"},
        {"\\\\?\\C:", PathForm::Unsupported, "", {}, "drive's volume"},
        {"\\\\?\\C:x", PathForm::Unsupported, "", {}, "volume or another object"},
        {"\\\\?\\UNC\\srv", PathForm::Unsupported, "", {}, "without a server and a share"},
        {"\\\\?\\UNC\\srv\\", PathForm::Unsupported, "", {}, "without a server and a share"},
        {"\\\\?\\UNC", PathForm::Unsupported, "", {}, "without a server and a share"},
        {"\\\\?\\C:\\a\\..\\b", PathForm::Unsupported, "", {}, "taken literally"},
        {"\\\\?\\C:\\a\\.\\b", PathForm::Unsupported, "", {}, "taken literally"},
        {"\\\\?\\C:\\a\\\\b", PathForm::Unsupported, "", {}, "taken literally"},
        {"\\\\?\\C:\\a/b", PathForm::Unsupported, "", {}, "taken literally"},
        {"\\\\?\\UNC\\srv\\share\\..", PathForm::Unsupported, "", {}, "taken literally"},
        {"\\\\srv", PathForm::Unsupported, "", {}, "without a server and a share"},
        {"\\\\srv\\", PathForm::Unsupported, "", {}, "without a server and a share"},
        {"\\\\srv\\..\\x", PathForm::Unsupported, "", {}, "without a server and a share"},
        {"C:", PathForm::Unsupported, "", {}, "drive's own current folder"},
        {"C:nolt", PathForm::Unsupported, "", {}, "drive's own current folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const PathSplit split = split_path_root(widen_path(c.text));
        EXPECT_EQ(split.form, c.form) << split.unsupported;
        std::string expected = std::string(c.root) + " |";
        for (const auto& element : c.elements) expected += " " + element;
        EXPECT_EQ(shown(split), expected);
        if (c.form == PathForm::Unsupported) {
            EXPECT_NE(split.unsupported.find(c.unsupported), std::string::npos) << split.unsupported;
        } else {
            EXPECT_EQ(split.unsupported, "");
        }
        EXPECT_EQ(is_verbatim(split.form), c.form == PathForm::VerbatimDrive || c.form == PathForm::VerbatimUnc);
    }
}

}  // namespace
}  // namespace nolt::platform
