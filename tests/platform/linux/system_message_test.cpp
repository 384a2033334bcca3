// The model's words for the codes the programs meet: Windows' own, and never "Unknown error".
#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace nolt::platform {
namespace {

TEST(SystemErrorModel, SpeaksWindowsWords) {
    const std::pair<std::uint32_t, std::string> cases[] = {
        {kErrorFileNotFound, "The system cannot find the file specified. (os error 2)"},
        {kErrorAccessDenied, "Access is denied. (os error 5)"},
        {17, "The system cannot move the file to a different disk drive. (os error 17)"},
        {53, "The network path was not found. (os error 53)"},
        {123, "The filename, directory name, or volume label syntax is incorrect. (os error 123)"},
        {161, "The specified path is invalid. (os error 161)"},
        {1920, "The file cannot be accessed by the system. (os error 1920)"},
        {4390, "The file or directory is not a reparse point. (os error 4390)"},
        {hresult_from_win32(kErrorInvalidParameter), "The parameter is incorrect. (0x80070057)"},
        {kHresultFail, "Unspecified error (0x80004005)"},
        {0x800B0100u, "No signature was present in the subject. (0x800B0100)"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(SystemError{code}.text(), text) << code;
}

// Every code the layer returns or the programs name has words of its own.
TEST(SystemErrorModel, NoCodeTheProgramsMeetIsUnknown) {
    const std::uint32_t codes[] = {
        1,    2,    3,    5,    6,    13,   17,   19,   31,   32,   33,   50,   53,   67,   87,
        109,  111,  112,  120,  122,  123,  126,  127,  128,  161,  183,  193,  206,  223,  231,
        232,  233,  234,  259,  267,  336,  535,  681,  995,  1063, 1066, 1168, 1231, 1300, 1305,
        1307, 1313, 1314, 1337, 1753, 1920, 4390, 5010,
        0x80004005u, 0x80092009u, 0x80096010u, 0x800B0100u, 0x800B010Cu,
        0x80320003u, 0x80320007u, 0x80320009u, 0x80320035u,
    };
    for (const std::uint32_t code : codes) EXPECT_FALSE(SystemError{code}.text().starts_with("Unknown error")) << code;
}

}  // namespace
}  // namespace nolt::platform
