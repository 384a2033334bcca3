#pragma once
// A text in double quotes, escaped the way a debug print shows it: `"a\"b\n"`. Used where
// a message quotes a value it was given (reader errors, error kinds, file paths), so a
// control character or a quote inside the value cannot break the message's layout.
#include <string>
#include <string_view>

namespace nolt {

// '"' and '\\' are escaped, "\n", "\r", "\t" and NUL by name, any other control byte
// as \u{hex}; every other byte (UTF-8 included) is copied.
std::string debug_quoted(std::string_view text);

}  // namespace nolt
