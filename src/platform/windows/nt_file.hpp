#pragma once
// The entries of a folder reached through the folder's handle (NtCreateFile with the handle
// as root directory), renamed relative to a folder's handle and deleted through their own
// handles: the Windows half of folder.hpp, shared by the layer's file work. The Win32 calls
// take whole paths only, which are looked up again at every call. Included by
// platform/windows/*.cpp only.
#include "platform/windows/win32.hpp"

#include <winternl.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace nolt::platform::win32 {

// NtCreateFile's create options and dispositions this layer uses (winternl.h names a few).
inline constexpr ULONG kFileOpenReparsePoint = 0x00200000;  // FILE_OPEN_REPARSE_POINT
inline constexpr ULONG kFileOpenForBackupIntent = 0x00004000;  // FILE_OPEN_FOR_BACKUP_INTENT
inline constexpr ULONG kFileCreate = 2;                     // FILE_CREATE
inline constexpr ULONG kFileOpenIf = 3;                     // FILE_OPEN_IF

// What an open of one entry asks for. Handles are never inheritable.
struct EntryOpen {
    ACCESS_MASK access = 0;
    ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    ULONG disposition = FILE_OPEN;
    // FILE_SYNCHRONOUS_IO_NONALERT is always added (the handle then works with ReadFile and
    // WriteFile as CreateFileW's does, and needs SYNCHRONIZE, which is always asked for).
    ULONG options = 0;
    ULONG attributes = FILE_ATTRIBUTE_NORMAL;
    // The new object's security; null: what its folder passes down.
    PSECURITY_DESCRIPTOR security = nullptr;
};

// The entry `name` of the folder `folder` (one name, never a path): 0 with `out` set, or the
// Win32 error of the NTSTATUS. The open passes a SECURITY_QUALITY_OF_SERVICE of
// SecurityIdentification: a pipe's server at the name can never impersonate the caller.
DWORD open_entry(HANDLE folder, const std::filesystem::path& name, const EntryOpen& how, Handle& out);

// Renames the object behind `object` (opened with DELETE) to `new_name` in the folder
// `folder`; over an existing file only when `replace` (never over a folder). 0, or the error.
DWORD rename_into(HANDLE object, HANDLE folder, const std::filesystem::path& new_name, bool replace);

// Deletes the object behind `object` (opened with DELETE) once its last handle closes: a
// link itself, never its target. 0, or the error.
DWORD delete_on_close(HANDLE object);

// The entries of the folder behind `folder` (opened with FILE_LIST_DIRECTORY), "." and ".."
// left out, each with its attributes as the listing gives them (a link's own). 0, or the error.
struct ListedEntry {
    std::wstring name;
    DWORD attributes = 0;
};
DWORD list_entries(HANDLE folder, std::vector<ListedEntry>& out);
// The same entries one at a time until `each` answers false (0 then too).
DWORD list_entries(HANDLE folder, const std::function<bool(ListedEntry)>& each);

// GetFileInformationByHandle's attributes: 0 with `attributes` set, or the error.
DWORD attributes_of(HANDLE object, DWORD& attributes);

}  // namespace nolt::platform::win32
