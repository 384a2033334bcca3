#include "platform/system_message.hpp"

#include "platform/platform.hpp"
#include "platform/windows/win32.hpp"

#include <string_view>

namespace nolt::platform {

std::optional<std::string> system_message(std::uint32_t code) {
    win32::LocalPtr<LPWSTR> text;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<LPWSTR>(&text.p), 0, nullptr);
    if (n == 0) return std::nullopt;
    std::wstring message(text.p, n);
    // One line: a message of several lines reads as one in a log line or an error's chain.
    for (auto& c : message)
        if (c == L'\r' || c == L'\n') c = L' ';
    while (!message.empty() && message.back() == L' ') message.pop_back();
    std::wstring one;
    for (const wchar_t c : message)
        if (!(c == L' ' && !one.empty() && one.back() == L' ')) one.push_back(c);
    if (one.empty()) return std::nullopt;
    return utf16_to_utf8_lossy(win32::u16(one));
}

}  // namespace nolt::platform
