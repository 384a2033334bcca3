#include "platform/windows/nt_file.hpp"

#include <cstring>
#include <vector>

namespace nolt::platform::win32 {

namespace {

// FILE_RENAME_INFORMATION, as NtSetInformationFile takes it: the file name follows the
// fixed part, its length in bytes.
struct RenameInformation {
    BOOLEAN replace_if_exists;
    HANDLE root_directory;
    ULONG file_name_length;
    WCHAR file_name[1];
};

DWORD win32_of(NTSTATUS status) { return status == 0 ? 0 : ::RtlNtStatusToDosError(status); }

}  // namespace

DWORD open_entry(HANDLE folder, const std::filesystem::path& name, const EntryOpen& how, Handle& out) {
    const std::wstring& text = name.native();
    if (text.empty() || text.size() * sizeof(wchar_t) > 0xFFFE) return ERROR_INVALID_NAME;
    UNICODE_STRING object_name;
    object_name.Buffer = const_cast<PWSTR>(text.c_str());
    object_name.Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
    object_name.MaximumLength = object_name.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, folder, how.security);
    // A named pipe's server reached at the name may learn who opened it, never act as them
    // (what SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION asks of CreateFileW).
    SECURITY_QUALITY_OF_SERVICE quality{};
    quality.Length = sizeof quality;
    quality.ImpersonationLevel = SecurityIdentification;
    quality.ContextTrackingMode = SECURITY_STATIC_TRACKING;
    quality.EffectiveOnly = FALSE;
    attributes.SecurityQualityOfService = &quality;
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    const NTSTATUS status = ::NtCreateFile(&handle, how.access | SYNCHRONIZE, &attributes, &io, nullptr,
                                           how.attributes, how.share, how.disposition,
                                           how.options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (status != 0) return win32_of(status);
    out = Handle(handle);
    return 0;
}

DWORD rename_into(HANDLE object, HANDLE folder, const std::filesystem::path& new_name, bool replace) {
    const std::wstring& text = new_name.native();
    const std::size_t name_bytes = text.size() * sizeof(wchar_t);
    // Aligned as the structure is: it holds a handle.
    std::vector<std::uint64_t> buffer((sizeof(RenameInformation) + name_bytes + 7) / 8);
    auto* info = reinterpret_cast<RenameInformation*>(buffer.data());
    info->replace_if_exists = replace ? TRUE : FALSE;
    info->root_directory = folder;
    info->file_name_length = static_cast<ULONG>(name_bytes);
    std::memcpy(info->file_name, text.data(), name_bytes);
    IO_STATUS_BLOCK io{};
    return win32_of(::NtSetInformationFile(object, &io, info, static_cast<ULONG>(buffer.size() * 8),
                                           FileRenameInformation));
}

DWORD delete_on_close(HANDLE object) {
    FILE_DISPOSITION_INFO dispose{TRUE};
    if (!::SetFileInformationByHandle(object, FileDispositionInfo, &dispose, sizeof dispose)) return ::GetLastError();
    return 0;
}

DWORD list_entries(HANDLE folder, std::vector<ListedEntry>& out) {
    out.clear();
    return list_entries(folder, [&out](ListedEntry entry) {
        out.push_back(std::move(entry));
        return true;
    });
}

DWORD list_entries(HANDLE folder, const std::function<bool(ListedEntry)>& each) {
    // FILE_ID_BOTH_DIR_INFO records, each aligned to 8 bytes.
    std::vector<std::uint64_t> buffer(64 * 1024 / 8);
    FILE_INFO_BY_HANDLE_CLASS klass = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!::GetFileInformationByHandleEx(folder, klass, buffer.data(), static_cast<DWORD>(buffer.size() * 8))) {
            const DWORD error = ::GetLastError();
            return error == ERROR_NO_MORE_FILES ? 0 : error;
        }
        klass = FileIdBothDirectoryInfo;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data());
        for (;;) {
            const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes);
            std::wstring name(info->FileName, info->FileNameLength / sizeof(WCHAR));
            if (name != L"." && name != L".." && !each({std::move(name), info->FileAttributes})) return 0;
            if (info->NextEntryOffset == 0) break;
            bytes += info->NextEntryOffset;
        }
    }
}

DWORD attributes_of(HANDLE object, DWORD& attributes) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(object, &info)) return ::GetLastError();
    attributes = info.dwFileAttributes;
    return 0;
}

}  // namespace nolt::platform::win32
