#include "platform/token.hpp"

#include "platform/windows/win32.hpp"

namespace nolt::platform {

namespace {

using win32::Handle;

// A token of the process `pid` with `access`; this process's own through its pseudo
// handle, which needs no rights on itself.
Result<Handle, std::uint32_t> token_of(std::uint32_t pid, DWORD access) {
    Handle process;
    HANDLE target = ::GetCurrentProcess();
    if (pid != ::GetCurrentProcessId()) {
        process = Handle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        if (!process) return fail(static_cast<std::uint32_t>(::GetLastError()));
        target = process.get();
    }
    HANDLE token = nullptr;
    if (!::OpenProcessToken(target, access, &token)) return fail(static_cast<std::uint32_t>(::GetLastError()));
    return Handle(token);
}

// The SID a TokenUser or TokenOwner answer names, or the error of asking.
Result<std::vector<std::uint8_t>, std::uint32_t> token_sid(HANDLE token, TOKEN_INFORMATION_CLASS which) {
    DWORD size = 0;
    (void)::GetTokenInformation(token, which, nullptr, 0, &size);  // asks for the size
    std::vector<std::uint8_t> info(size);
    if (size == 0 || !::GetTokenInformation(token, which, info.data(), size, &size))
        return fail(static_cast<std::uint32_t>(::GetLastError()));
    const PSID sid = which == TokenOwner ? reinterpret_cast<const TOKEN_OWNER*>(info.data())->Owner
                                         : reinterpret_cast<const TOKEN_USER*>(info.data())->User.Sid;
    const auto* bytes = static_cast<const std::uint8_t*>(sid);
    return std::vector<std::uint8_t>(bytes, bytes + ::GetLengthSid(sid));
}

Result<std::vector<std::uint8_t>, std::uint32_t> user_sid(HANDLE token) { return token_sid(token, TokenUser); }

// This process's own token's SID of `which`; empty when it cannot be read.
std::vector<std::uint8_t> own_token_sid(TOKEN_INFORMATION_CLASS which) {
    auto token = token_of(::GetCurrentProcessId(), TOKEN_QUERY);
    if (!token) return {};
    auto sid = token_sid(token->get(), which);
    return sid ? std::move(*sid) : std::vector<std::uint8_t>{};
}

}  // namespace

std::vector<std::uint8_t> win32::current_user_sid() { return own_token_sid(TokenUser); }

std::vector<std::uint8_t> win32::current_default_owner_sid() { return own_token_sid(TokenOwner); }

std::uint32_t current_process_id() { return ::GetCurrentProcessId(); }

Result<ProcessToken, SystemError> open_process_token(std::uint32_t pid) {
    auto token = token_of(pid, TOKEN_QUERY);
    if (!token) return fail(SystemError{token.error()});
    return ProcessToken(pid);
}

std::uint32_t get_token_user(const ProcessToken& token, std::span<std::uint8_t> buffer, std::uint32_t& needed) {
    auto handle = token_of(token.pid(), TOKEN_QUERY);
    if (!handle) return handle.error() == ERROR_INVALID_PARAMETER ? ERROR_INVALID_HANDLE : handle.error();
    auto sid = user_sid(handle->get());
    if (!sid) return sid.error();
    needed = static_cast<std::uint32_t>(sid->size());
    if (buffer.size() < sid->size()) return ERROR_INSUFFICIENT_BUFFER;
    std::copy(sid->begin(), sid->end(), buffer.begin());
    return 0;
}

Result<Luid, SystemError> lookup_privilege_value(std::u16string_view name) {
    const std::wstring text = win32::wide(name);
    LUID luid{};
    if (!::LookupPrivilegeValueW(nullptr, text.c_str(), &luid))
        return fail(SystemError{static_cast<std::uint32_t>(::GetLastError())});
    return Luid{luid.LowPart, luid.HighPart};
}

std::uint32_t adjust_token_privileges(const ProcessToken& token, Luid privilege) {
    auto handle = token_of(token.pid(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY);
    if (!handle) return handle.error();
    TOKEN_PRIVILEGES wanted{};
    wanted.PrivilegeCount = 1;
    wanted.Privileges[0].Luid = LUID{privilege.low, privilege.high};
    wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    ::SetLastError(0);
    if (!::AdjustTokenPrivileges(handle->get(), FALSE, &wanted, 0, nullptr, nullptr)) return ::GetLastError();
    // Success that did not assign the privilege says so only through the last error.
    return ::GetLastError();
}

}  // namespace nolt::platform
