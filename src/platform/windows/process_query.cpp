#include "platform/process_query.hpp"

#include "platform/windows/win32.hpp"

namespace nolt::platform {

namespace {

Result<win32::Handle, SystemError> open_limited(std::uint32_t pid) {
    win32::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return fail(SystemError{static_cast<std::uint32_t>(::GetLastError())});
    return process;
}

}  // namespace

Result<void, SystemError> open_process_query_limited(std::uint32_t pid) {
    NOLT_TRY_VOID(open_limited(pid));
    return {};
}

bool process_is_running(std::uint32_t pid) {
    if (pid == 0) return false;
    win32::Handle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    // An ended process's object lives on while anyone holds a handle to it: it is asked
    // whether it has ended, not only whether it can be opened.
    if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;
    return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

Result<std::u16string, SystemError> query_full_process_image_name(std::uint32_t pid) {
    NOLT_TRY(win32::Handle process, open_limited(pid));
    wchar_t image[1024] = {};
    DWORD size = 1024;
    if (!::QueryFullProcessImageNameW(process.get(), 0, image, &size))
        return fail(SystemError{static_cast<std::uint32_t>(::GetLastError())});
    return win32::u16(std::wstring_view(image, size));
}

}  // namespace nolt::platform
