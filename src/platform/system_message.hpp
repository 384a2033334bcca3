#pragma once
// The system's own words for a code, for SystemError::text and the file layer's error_text.
// Windows: FormatMessageW, in the language the system speaks to the user. The Linux model:
// a table of Windows' English words for the codes the programs meet. Included by the
// platform layer only.
#include <cstdint>
#include <optional>
#include <string>

namespace nolt::platform {

// The message for a Win32 error or an HRESULT, as one line without the line break the
// system ends it with; nullopt where the system has none.
std::optional<std::string> system_message(std::uint32_t code);

}  // namespace nolt::platform
