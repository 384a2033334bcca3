// Final paths, share-mode reads and library loading on Windows.
#include "platform/library.hpp"

#include "platform/windows/win32.hpp"

#include <fcntl.h>
#include <io.h>

#include <utility>

namespace nolt::platform {

namespace {

SystemError last_system_error() { return SystemError{static_cast<std::uint32_t>(::GetLastError())}; }

// A "\\?\" path as the rest of the system writes it: "\\?\C:\x" is "C:\x" and
// "\\?\UNC\server\share" is "\\server\share".
std::wstring without_long_prefix(std::wstring text) {
    if (text.starts_with(L"\\\\?\\UNC\\")) return L"\\" + text.substr(7);
    if (text.starts_with(L"\\\\?\\")) return text.substr(4);
    return text;
}

}  // namespace

Result<std::filesystem::path, SystemError> final_path(const std::filesystem::path& path) {
    // No access asked for: the name is all that is read, and a folder opens too.
    win32::Handle file(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                     nullptr));
    if (!file) return fail(last_system_error());
    std::wstring text(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetFinalPathNameByHandleW(file.get(), text.data(), static_cast<DWORD>(text.size()),
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return fail(last_system_error());
        // Too small: n is the size it needs, its NUL included.
        if (n < text.size()) {
            text.resize(n);
            return std::filesystem::path(without_long_prefix(std::move(text)));
        }
        text.resize(n);
    }
}

Result<std::filesystem::path, SystemError> current_executable() {
    std::wstring text(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, text.data(), static_cast<DWORD>(text.size()));
        if (n == 0) return fail(last_system_error());
        // A name that filled the buffer may have been cut short.
        if (n < text.size()) {
            text.resize(n);
            return std::filesystem::path(std::move(text));
        }
        text.resize(text.size() * 2);
    }
}

// The handle is kept as a C runtime descriptor over it, the form the security queries
// take (get_security_info); closing the descriptor closes the handle.
ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::_close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
    if (fd_ >= 0) ::_close(fd_);
}

Result<ReadOnlyFile, SystemError> ReadOnlyFile::open(const std::filesystem::path& path, std::uint32_t flags) {
    // Others may read meanwhile, never write, rename or delete; and an opener that already
    // writes makes this open fail (ERROR_SHARING_VIOLATION).
    // A named pipe's server reached through the path may learn who opened it, never act as them.
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   (flags != 0 ? flags : FILE_ATTRIBUTE_NORMAL) | SECURITY_SQOS_PRESENT |
                                       SECURITY_IDENTIFICATION,
                                   nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(last_system_error());
    const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        return fail(SystemError{ERROR_TOO_MANY_OPEN_FILES});
    }
    return ReadOnlyFile(fd);
}

Result<std::size_t, SystemError> ReadOnlyFile::read(std::span<std::uint8_t> into) {
    if (fd_ < 0) return fail(SystemError{kErrorInvalidHandle});
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(into.size(), MAXDWORD));
    if (!::ReadFile(win32::handle_of_crt_fd(fd_), into.data(), want, &n, nullptr)) return fail(last_system_error());
    return static_cast<std::size_t>(n);
}

Result<std::uint32_t, SystemError> ReadOnlyFile::attributes() const {
    if (fd_ < 0) return fail(SystemError{kErrorInvalidHandle});
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(win32::handle_of_crt_fd(fd_), &info)) return fail(last_system_error());
    return static_cast<std::uint32_t>(info.dwFileAttributes);
}

LoadedLibrary& LoadedLibrary::operator=(LoadedLibrary&& o) noexcept {
    if (this != &o) {
        if (handle_) ::FreeLibrary(static_cast<HMODULE>(handle_));
        handle_ = std::exchange(o.handle_, nullptr);
    }
    return *this;
}

LoadedLibrary::~LoadedLibrary() {
    if (handle_) ::FreeLibrary(static_cast<HMODULE>(handle_));
}

Result<LoadedLibrary, SystemError> LoadedLibrary::load(const std::filesystem::path& path, std::uint32_t flags) {
    const HMODULE h = ::LoadLibraryExW(path.c_str(), nullptr, flags);
    if (!h) return fail(last_system_error());
    return LoadedLibrary(h);
}

void* LoadedLibrary::symbol(const char* name) const {
    if (!handle_) return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace nolt::platform
