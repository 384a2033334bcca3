// The system's own words for any code, in the language it speaks: the same as the file
// layer's errors give.
#include "platform/file.hpp"
#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <system_error>

namespace nolt::platform {
namespace {

TEST(SystemErrorWindows, TheSystemsWordsAsTheFileLayerGivesThem) {
    for (const std::uint32_t code : {kErrorFileNotFound, kErrorAccessDenied, 17u, 53u, 123u, 161u, 1920u}) {
        const std::error_code ec(static_cast<int>(code), std::system_category());
        EXPECT_EQ(SystemError{code}.text(), file::error_text(ec)) << code;
        EXPECT_FALSE(SystemError{code}.text().starts_with("Unknown error")) << code;
    }
}

}  // namespace
}  // namespace nolt::platform
