#include "platform/folder.hpp"

#include "platform/path_root.hpp"
#include "platform/windows/nt_file.hpp"
#include "platform/windows/object_security.hpp"
#include "platform/windows/system_descriptor.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace nolt::platform {

namespace {

using win32::attributes_of;
using win32::EntryOpen;
using win32::Handle;
using win32::open_entry;

HANDLE handle_of(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }
std::intptr_t native_of(Handle& handle) { return reinterpret_cast<std::intptr_t>(handle.release()); }

EntryKind kind_of_attributes(DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Folder;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::Other;
    return EntryKind::File;
}

// The attributes of a link at the path itself. A handle opened with FILE_OPEN_REPARSE_POINT
// shows a link as one on Windows; Wine follows a Unix symbolic link even then, and shows it
// only to a look at the path.
bool path_shows_link(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A folder opened as itself, whatever else it is: the link it may be is told, not followed.
DWORD open_as_folder(HANDLE parent, const std::filesystem::path& name, ACCESS_MASK access, ULONG disposition,
                     bool follow, const std::filesystem::path& shown, Handle& out) {
    EntryOpen how;
    how.access = access;
    how.disposition = disposition;
    how.options = FILE_DIRECTORY_FILE | (follow ? 0 : win32::kFileOpenReparsePoint);
    DWORD error = open_entry(parent, name, how, out);
    // A folder that will not let an administrator read its security is still opened, to be
    // judged (and found wanting) by what can be seen of it.
    if (error == ERROR_ACCESS_DENIED && (access & ~(FILE_READ_ATTRIBUTES | DELETE)) != 0) {
        how.access = access & (FILE_READ_ATTRIBUTES | DELETE);
        error = open_entry(parent, name, how, out);
    }
    if (error != 0) return error;
    if (follow) return 0;
    DWORD attributes = 0;
    if (const DWORD e = attributes_of(out.get(), attributes)) return e;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || path_shows_link(shown)) {
        out.reset();
        return kErrorStoppedOnSymlink;
    }
    return 0;
}

// The volume's serial and the file ID: FileIdInfo's 128 bits where the file system gives
// them (ReFS needs all 128), else GetFileInformationByHandle's 32-bit serial and 64-bit index
// (an NTFS volume gives the same serial's low half and the same index in both). Nothing
// known (known() false) when neither answers.
FolderId identity_of(HANDLE handle) {
    FolderId id;
    FILE_ID_INFO info{};
    if (::GetFileInformationByHandleEx(handle, FileIdInfo, &info, sizeof info)) {
        static_assert(sizeof info.FileId.Identifier == 16);
        for (int i = 7; i >= 0; --i) id.file_low = (id.file_low << 8) | info.FileId.Identifier[i];
        for (int i = 15; i >= 8; --i) id.file_high = (id.file_high << 8) | info.FileId.Identifier[i];
        id.volume = info.VolumeSerialNumber;
        if (id.known()) return id;
    }
    BY_HANDLE_FILE_INFORMATION by_handle{};
    if (!::GetFileInformationByHandle(handle, &by_handle)) return {};
    return FolderId{.volume = by_handle.dwVolumeSerialNumber, .file_high = 0,
                    .file_low = (std::uint64_t{by_handle.nFileIndexHigh} << 32) | by_handle.nFileIndexLow};
}

FolderOpenError unsupported_form(const std::filesystem::path& path, std::string why) {
    return FolderOpenError{SystemError{kErrorBadPathname}, path, std::move(why)};
}

// The path made full the way Windows makes it (relative to the current folder or to the
// current drive's root; "..", ".", "/" and trailing dots and spaces resolved; a reserved
// device name such as "NUL" becomes the device).
Result<std::u16string, SystemError> full_path_of(const std::u16string& text) {
    const std::wstring wide = win32::wide(text);
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n == 0) return fail(SystemError{static_cast<std::uint32_t>(::GetLastError())});
        if (n < full.size()) {
            full.resize(n);
            return win32::u16(full);
        }
        full.resize(n);  // the size asked for, its terminating null included
    }
}

// Where the walk of `path` starts, and what it goes through: see path_root.hpp. A form it
// does not take ends it here, before anything is opened.
Result<PathSplit, FolderOpenError> walk_of(const std::filesystem::path& path) {
    if (win32::holds_nul(path.native())) return fail(FolderOpenError{SystemError{kErrorInvalidName}, path, {}});
    const std::u16string text = path_to_wide(path);
    PathSplit split = split_path_root(text);
    if (split.form == PathForm::Unsupported) return fail(unsupported_form(path, std::move(split.unsupported)));
    if (is_verbatim(split.form)) return split;
    auto full = full_path_of(text);
    if (!full) return fail(FolderOpenError{full.error(), path, {}});
    split = split_path_root(*full);
    if (split.form == PathForm::Drive || split.form == PathForm::Unc) return split;
    if (split.form == PathForm::Unsupported) return fail(unsupported_form(path, std::move(split.unsupported)));
    return fail(unsupported_form(path, "a path that Windows makes into no path on a drive or a share"));
}

constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL;

Result<std::intptr_t, SystemError> duplicate(std::intptr_t native) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), handle_of(native), ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
        return fail(SystemError{static_cast<std::uint32_t>(::GetLastError())});
    return reinterpret_cast<std::intptr_t>(copy);
}

}  // namespace

void Folder::close() {
    if (native_ != -1) ::CloseHandle(handle_of(std::exchange(native_, -1)));
    if (parent_ != -1) ::CloseHandle(handle_of(std::exchange(parent_, -1)));
}

Result<FolderReach, FolderOpenError> Folder::reach(const std::filesystem::path& path, Links links) {
    const bool follow = links == Links::Follow;
    auto walk = walk_of(path);
    if (!walk) return fail(std::move(walk).error());
    const std::wstring root = win32::wide(walk->root);
    // The root as Windows names it ("\\?\" kept): a drive's root folder, or a share's.
    Handle current(::CreateFileW(root.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                 nullptr));
    if (!current)
        return fail(FolderOpenError{SystemError{static_cast<std::uint32_t>(::GetLastError())}, root, {}});
    FolderId identity = identity_of(current.get());
    std::vector<FolderId> lineage;
    std::wstring so_far = root;
    for (std::size_t i = 0; i < walk->elements.size(); ++i) {
        const std::wstring element = win32::wide(walk->elements[i]);
        std::wstring next_path = so_far;
        if (next_path.back() != L'\\') next_path += L'\\';
        next_path += element;
        Handle next;
        const DWORD error = open_as_folder(current.get(), std::filesystem::path(element), kFolderAccess, FILE_OPEN,
                                           follow, next_path, next);
        if (error == ERROR_FILE_NOT_FOUND) {
            std::vector<std::filesystem::path> missing;
            for (std::size_t j = i; j < walk->elements.size(); ++j)
                missing.emplace_back(win32::wide(walk->elements[j]));
            return FolderReach{Folder(native_of(current), -1, {}, so_far, identity, std::move(lineage)),
                               std::move(missing), path};
        }
        if (error != 0) return fail(FolderOpenError{SystemError{error}, next_path, {}});
        so_far = std::move(next_path);
        current = std::move(next);
        lineage.push_back(identity);
        identity = identity_of(current.get());
    }
    return FolderReach{Folder(native_of(current), -1, {}, path, identity, std::move(lineage)), {}, path};
}

Result<Folder, FolderOpenError> Folder::make_rest(FolderReach reach, Links links) {
    const bool follow = links == Links::Follow;
    Folder held = std::move(reach.deepest);
    std::wstring so_far = held.path_.native();
    for (const auto& element : reach.missing) {
        if (so_far.back() != L'\\') so_far += L'\\';
        so_far += element.native();
        // Made as CreateDirectoryW makes it; whoever made it first, it is opened.
        Handle next;
        const DWORD error =
            open_as_folder(handle_of(held.native_), element, kFolderAccess, win32::kFileOpenIf, follow, so_far, next);
        if (error != 0) return fail(FolderOpenError{SystemError{error}, so_far, {}});
        held.lineage_.push_back(held.identity_);
        held.identity_ = identity_of(next.get());
        held.close();
        held.native_ = native_of(next);
    }
    held.path_ = std::move(reach.path);
    return held;
}

Result<Folder, SystemError> Folder::open_folder(const std::filesystem::path& name) const {
    Handle opened;
    if (const DWORD error =
            open_as_folder(handle_of(native_), name, kFolderAccess | DELETE, FILE_OPEN, false, path_ / name, opened))
        return fail(SystemError{error});
    auto parent = duplicate(native_);
    if (!parent) return fail(parent.error());
    const FolderId identity = identity_of(opened.get());
    return Folder(native_of(opened), *parent, name, path_ / name, identity, lineage_below());
}

Result<Folder, SystemError> Folder::create_folder(const std::filesystem::path& name, const SecurityDescriptor& sd) const {
    win32::SystemDescriptor descriptor;
    if (const DWORD error = descriptor.build(sd, win32::Inheritance::FilesAndFolders)) return fail(SystemError{error});
    // Made and opened in one call, with its protection from the start: no moment exists in
    // which it is unprotected, or in which another folder could stand at its name instead.
    EntryOpen how;
    how.access = kFolderAccess | DELETE;
    how.disposition = win32::kFileCreate;
    how.options = FILE_DIRECTORY_FILE | win32::kFileOpenReparsePoint;
    how.security = descriptor.get();
    Handle made;
    if (const DWORD error = open_entry(handle_of(native_), name, how, made)) return fail(SystemError{error});
    auto parent = duplicate(native_);
    if (!parent) return fail(parent.error());
    const FolderId identity = identity_of(made.get());
    return Folder(native_of(made), *parent, name, path_ / name, identity, lineage_below());
}

Result<void, SystemError> Folder::move_to(const std::filesystem::path& new_name) const {
    if (parent_ == -1) return fail(SystemError{kErrorInvalidParameter});
    if (const DWORD error = win32::rename_into(handle_of(native_), handle_of(parent_), new_name, false))
        return fail(SystemError{error});
    return {};
}

Result<std::vector<FolderEntry>, SystemError> Folder::list() const {
    std::vector<FolderEntry> entries;
    auto keep = [&entries](FolderEntry entry) {
        entries.push_back(std::move(entry));
        return true;
    };
    if (auto walked = visit(keep); !walked) return fail(walked.error());
    return entries;
}

Result<bool, SystemError> Folder::visit(const std::function<bool(FolderEntry)>& each) const {
    bool whole = true;
    const DWORD error = win32::list_entries(handle_of(native_), [&](win32::ListedEntry entry) {
        whole = each({std::filesystem::path(std::move(entry.name)), kind_of_attributes(entry.attributes)});
        return whole;
    });
    if (error) return fail(SystemError{error});
    return whole;
}

Result<EntryKind, SystemError> Folder::kind_of(const std::filesystem::path& name) const {
    EntryOpen how;
    how.access = FILE_READ_ATTRIBUTES;
    how.options = win32::kFileOpenReparsePoint;
    Handle opened;
    if (const DWORD error = open_entry(handle_of(native_), name, how, opened)) return fail(SystemError{error});
    DWORD attributes = 0;
    if (const DWORD error = attributes_of(opened.get(), attributes)) return fail(SystemError{error});
    if (path_shows_link(path_ / name)) return EntryKind::Link;
    return kind_of_attributes(attributes);
}

std::uint32_t Folder::security(std::uint32_t info, ObjectSecurity& out) const {
    return win32::object_security(handle_of(native_), SE_FILE_OBJECT, info, out);
}

}  // namespace nolt::platform
