// Private machine state on Windows: folders made with the descriptor asked for, and a
// state file whose folder only its owner may change.
#include "platform/state_file.hpp"

#include "platform/file.hpp"
#include "platform/windows/system_descriptor.hpp"
#include "platform/windows/win32.hpp"

#include <aclapi.h>

namespace nolt::platform {

namespace {

SystemError last_system_error() { return SystemError{static_cast<std::uint32_t>(::GetLastError())}; }

// Rights that let their holder change a folder or what is in it.
constexpr DWORD kChangingRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                  FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                  GENERIC_ALL;

// Whether the folder is the running user's and nobody else may change it (LocalSystem
// aside, which may change anything on the machine whatever a list says).
DWORD check_private(const std::filesystem::path& dir) {
    const DWORD attributes = ::GetFileAttributesW(dir.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return ::GetLastError();
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return ERROR_ACCESS_DENIED;
    win32::LocalPtr<PSECURITY_DESCRIPTOR> sd;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    if (const DWORD error = ::GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT,
                                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                                    nullptr, &dacl, nullptr, &sd.p))
        return error;
    auto self = win32::current_user_sid();
    if (self.empty()) return ::GetLastError();
    // No DACL at all lets everyone do everything.
    if (!owner || !::EqualSid(owner, self.data()) || !dacl) return ERROR_ACCESS_DENIED;
    for (WORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) return ::GetLastError();
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        auto* sid = const_cast<DWORD*>(&allowed->SidStart);
        if ((allowed->Mask & kChangingRights) && !::EqualSid(sid, self.data()) && !::IsWellKnownSid(sid, WinLocalSystemSid))
            return ERROR_ACCESS_DENIED;
    }
    return 0;
}

using win32::fd_from_handle;
using win32::handle_from_fd;

}  // namespace

std::uint32_t create_directory(const std::filesystem::path& dir, const SecurityDescriptor& sd) {
    // A folder's entries pass down to the files made in it, which are guarded alike.
    win32::SystemDescriptor descriptor;
    if (const DWORD error = descriptor.build(sd, win32::Inheritance::FilesAndFolders)) return error;
    SECURITY_ATTRIBUTES attributes = descriptor.attributes();
    if (!::CreateDirectoryW(dir.c_str(), &attributes)) return ::GetLastError();
    return 0;
}

std::uint32_t delete_file(const std::filesystem::path& path) {
    if (!::DeleteFileW(path.c_str())) return ::GetLastError();
    return 0;
}

Result<void, SystemError> ensure_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path() && !std::filesystem::exists(dir.parent_path(), ec))
        std::filesystem::create_directories(dir.parent_path(), ec);
    // Full access for the running user alone, passed down to everything in the folder.
    win32::SystemDescriptor sd;
    if (const DWORD error = sd.build_owner_only(win32::Inheritance::FilesAndFolders)) return fail(SystemError{error});
    SECURITY_ATTRIBUTES attributes = sd.attributes();
    if (!::CreateDirectoryW(dir.c_str(), &attributes) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return fail(last_system_error());
    if (const DWORD error = check_private(dir)) return fail(SystemError{error});
    return {};
}

StateFile::StateFile(std::filesystem::path dir, std::string name) : dir_(std::move(dir)), path_(dir_ / name) {}

StateFile::Lock::~Lock() {
    // Closing the handle lets go of its lock.
    if (fd_ != -1) ::CloseHandle(handle_from_fd(fd_));
}

Result<StateFile::Lock, SystemError> StateFile::lock() {
    if (auto dir = ensure_private_dir(dir_); !dir) return fail(dir.error());
    auto lock_path = path_;
    lock_path += ".lock";
    const HANDLE h = ::CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_ALWAYS,
                                   FILE_FLAG_OPEN_REPARSE_POINT | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(last_system_error());
    // The lock owns the handle from here: its end closes it, whatever happens next.
    Lock lock(fd_from_handle(h));
    OVERLAPPED whole{};
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) return fail(last_system_error());
    return lock;
}

Result<std::string, SystemError> StateFile::read() const {
    auto text = file::read_all(path_, kStateFileMaxBytes);
    if (text) return std::move(text).value();
    // No file yet, or not even its folder.
    if (text.error().value() == ERROR_FILE_NOT_FOUND || text.error().value() == ERROR_PATH_NOT_FOUND)
        return std::string();
    return fail(SystemError{win32_from_file_error(text.error())});
}

Result<void, SystemError> StateFile::replace(std::string_view bytes) const {
    auto written = file::replace(path_, bytes, {.mode = 0600});
    if (!written) return fail(SystemError{static_cast<std::uint32_t>(written.error().code.value())});
    return {};
}

}  // namespace nolt::platform
