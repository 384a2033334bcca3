#pragma once
// What the Windows half's files share: handles that close themselves, the system's
// buffers that free themselves, and the user this process runs as. Included by
// platform/windows/*.cpp only, so <windows.h> stays out of the rest of the programs.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace nolt::platform::win32 {

// A kernel handle, closed on every path out. Both of the system's "no handle" values
// (null and INVALID_HANDLE_VALUE) count as none.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            h_ = std::exchange(other.h_, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    HANDLE get() const { return h_; }
    // Hands the handle over to the caller, who closes it.
    HANDLE release() { return std::exchange(h_, nullptr); }
    explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    // Closes now; false (GetLastError set) when CloseHandle fails.
    bool reset() {
        const HANDLE h = std::exchange(h_, nullptr);
        return !(h != nullptr && h != INVALID_HANDLE_VALUE) || ::CloseHandle(h) != 0;
    }

private:
    HANDLE h_ = nullptr;
};

// A buffer the system allocated with LocalAlloc, freed with LocalFree. Moves hand the
// buffer over and never copy it: two owners would free it twice, and the block freed the
// second time may by then belong to someone else.
template <typename T>
struct LocalPtr {
    T p = nullptr;

    LocalPtr() = default;
    LocalPtr(LocalPtr&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
    LocalPtr& operator=(LocalPtr&& other) noexcept {
        if (this != &other) {
            reset();
            p = std::exchange(other.p, nullptr);
        }
        return *this;
    }
    LocalPtr(const LocalPtr&) = delete;
    LocalPtr& operator=(const LocalPtr&) = delete;
    ~LocalPtr() { reset(); }

    void reset() {
        if (p) ::LocalFree(reinterpret_cast<HLOCAL>(std::exchange(p, nullptr)));
    }
};

// A handle kept in the layer's int (where the Linux model keeps a descriptor): the system's
// handles are 32-bit values sign-extended to pointer size (so 64-bit and 32-bit processes
// can share them), which makes the truncation lossless and keeps -1 as INVALID_HANDLE_VALUE.
inline HANDLE handle_from_fd(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }
inline int fd_from_handle(HANDLE handle) { return static_cast<int>(reinterpret_cast<std::intptr_t>(handle)); }

// The system handle behind a C runtime descriptor (INVALID_HANDLE_VALUE when none is
// open): unlike the int above, that descriptor is the runtime's index, not the handle.
HANDLE handle_of_crt_fd(int fd);

// The thread's last error as a std::error_code of the system category.
inline std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

// Text between the project's UTF-16 strings and the system's wide strings (the same
// units: wchar_t is 16 bits here).
inline std::wstring wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }
inline std::u16string u16(std::wstring_view text) { return std::u16string(text.begin(), text.end()); }

// Whether a path's text holds a NUL of its own. A call that takes a path as a NUL-terminated
// string would end it there and act on another path: such a path is refused before any call
// is made, with ERROR_INVALID_NAME.
inline bool holds_nul(std::wstring_view text) { return text.find(L'\0') != std::wstring_view::npos; }

// The SID of the user the process runs as (its token's user); empty when the token
// cannot be read.
std::vector<std::uint8_t> current_user_sid();
// The SID the process's new objects are owned by (its token's default owner, TokenOwner):
// the user, except in an elevated run, whose files Administrators own. Empty when the token
// cannot be read.
std::vector<std::uint8_t> current_default_owner_sid();

// Whether the process runs under Wine, which exports some of the system's network-writing
// calls (IP Helper's route, address and interface writes) only as stubs that end the whole
// process when called. Those calls answer ERROR_NOT_SUPPORTED there instead, so a run stops
// at the step with its error, as on a Windows that refuses it, and undoes what it did.
bool running_under_wine();
inline constexpr unsigned long kErrorNotSupported = 50;  // ERROR_NOT_SUPPORTED

}  // namespace nolt::platform::win32
