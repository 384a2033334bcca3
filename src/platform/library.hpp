#pragma once
// Files and libraries: the final path of a file, a read handle that others may only read
// through while it is held (CreateFileW with FILE_SHARE_READ), and LoadLibraryExW /
// FreeLibrary with the search flags that decide where a library's own dependencies come from.
//
// Linux model: the final path is realpath(); the handle is a read-only descriptor (Linux
// has no share modes, so nothing stops another opener); the library is dlopen()ed at once
// with all symbols bound. Dependencies are found by the dynamic loader's own rules, which
// never look in the library's folder unless the library names it; the flags are kept so
// callers state their intent the way Windows needs it.
#include "common/result.hpp"
#include "platform/platform.hpp"

#include <cstdint>
#include <filesystem>
#include <span>

namespace nolt::platform {

inline constexpr std::uint32_t kLoadLibrarySearchDllLoadDir = 0x100;  // LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR
inline constexpr std::uint32_t kLoadLibrarySearchSystem32 = 0x800;    // LOAD_LIBRARY_SEARCH_SYSTEM32
inline constexpr std::uint32_t kErrorModNotFound = 126;               // ERROR_MOD_NOT_FOUND
inline constexpr std::uint32_t kFileFlagOpenReparsePoint = 0x00200000;  // FILE_FLAG_OPEN_REPARSE_POINT

// GetFinalPathNameByHandleW on the opened file: absolute, every link resolved.
Result<std::filesystem::path, SystemError> final_path(const std::filesystem::path& path);

// The running program's own file.
Result<std::filesystem::path, SystemError> current_executable();

// A file opened for reading with read-only sharing; closed when it goes.
class ReadOnlyFile {
public:
    ReadOnlyFile() = default;
    ReadOnlyFile(ReadOnlyFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    ReadOnlyFile& operator=(ReadOnlyFile&& o) noexcept;
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    ~ReadOnlyFile();

    // With FILE_FLAG_OPEN_REPARSE_POINT a link at the path is opened itself, never its
    // target (here: a symbolic link opens as a handle that only answers attributes()).
    // A folder is refused with ERROR_ACCESS_DENIED, as CreateFileW refuses one without
    // FILE_FLAG_BACKUP_SEMANTICS.
    static Result<ReadOnlyFile, SystemError> open(const std::filesystem::path& path, std::uint32_t flags = 0);
    bool is_open() const { return fd_ >= 0; }
    // ReadFile from the current position: the bytes read, 0 at the end.
    Result<std::size_t, SystemError> read(std::span<std::uint8_t> into);
    // GetFileInformationByHandle's attributes (FILE_ATTRIBUTE_*) of the opened file.
    Result<std::uint32_t, SystemError> attributes() const;
    // What the security queries take as the open file (see get_security_info).
    int fd() const { return fd_; }

private:
    explicit ReadOnlyFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// A loaded library; freed when it goes (the result of the free is ignored).
class LoadedLibrary {
public:
    LoadedLibrary() = default;
    LoadedLibrary(LoadedLibrary&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
    LoadedLibrary& operator=(LoadedLibrary&& o) noexcept;
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;
    ~LoadedLibrary();

    // LoadLibraryExW(path, no file, flags).
    static Result<LoadedLibrary, SystemError> load(const std::filesystem::path& path, std::uint32_t flags);
    bool is_loaded() const { return handle_ != nullptr; }
    // GetProcAddress; null when the library has no such export.
    void* symbol(const char* name) const;

private:
    explicit LoadedLibrary(void* h) : handle_(h) {}
    void* handle_ = nullptr;
};

}  // namespace nolt::platform
