#pragma once
// A folder held open, and the work done in it through that hold rather than by a path: how
// code that runs elevated works in a folder that somebody else can change, or could have
// made. Whatever a path names later, and whatever anyone renames or swaps meanwhile, the
// work goes to the folder that was opened and checked.
//
// A name given to a Folder is one entry of it, never a path. A link standing at that name
// is never followed: it is opened, renamed or deleted as itself (a symbolic link, a
// junction or any other reparse point on Windows; a symbolic link here).
//
// Windows: the folder is a handle (FILE_FLAG_BACKUP_SEMANTICS); its entries are reached by
// NtCreateFile relative to it (FILE_OPEN_REPARSE_POINT), renamed by
// NtSetInformationFile(FileRenameInformation) relative to it, and deleted through their own
// handles. A folder is renamed through its handle, so the folder that moves is the one that
// was opened, wherever it is by then; and none is renamed while a file in it is open.
//
// Here: a descriptor opened with O_DIRECTORY, and the *at() calls that never follow a link
// at the name. Linux renames and deletes by name only: a folder or file is renamed or
// unlinked only while its name still names the object that was opened, and a swap that came
// in between is put back and reported. That a folder with an open file cannot be renamed is
// modelled for the locks this layer takes in a folder (instance_lock.hpp): a folder in
// which one is held is not moved.
#include "common/result.hpp"
#include "platform/platform.hpp"
#include "platform/security_descriptor.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace nolt::platform {

inline constexpr std::uint32_t kErrorSharingViolation = 32;        // ERROR_SHARING_VIOLATION
inline constexpr std::uint32_t kErrorDirectory = 267;              // ERROR_DIRECTORY: the name is not a folder
inline constexpr std::uint32_t kErrorDirectoryNotSupported = 336;  // ERROR_DIRECTORY_NOT_SUPPORTED
inline constexpr std::uint32_t kErrorStoppedOnSymlink = 681;       // ERROR_STOPPED_ON_SYMLINK
inline constexpr std::uint32_t kErrorBadPathname = 161;            // ERROR_BAD_PATHNAME

// What stands at a folder's entry, told without following it.
enum class EntryKind {
    File,
    Folder,
    Link,   // a symbolic link, a junction or another reparse point
    Other,  // a FIFO, a device or a socket
};

struct FolderEntry {
    std::filesystem::path name;
    EntryKind kind = EntryKind::File;
};

// Which folder it is, as the system tells it, never by a name: the volume's serial number and
// the file ID on Windows (GetFileInformationByHandleEx(FileIdInfo), 128 bits; where a file
// system does not offer that, GetFileInformationByHandle's 64-bit index); the device and the
// inode here (volume = st_dev, file_low = st_ino). Two spellings of one folder, through `..`,
// a relative path, a link followed, a bind mount, give the same identity.
struct FolderId {
    std::uint64_t volume = 0;
    std::uint64_t file_high = 0;  // zero where the file ID has 64 bits
    std::uint64_t file_low = 0;
    // False when the system told nothing (no answer, or a file ID of zero as some network
    // file systems give): such an identity is the same as no other, not even itself.
    bool known() const { return file_high != 0 || file_low != 0; }
    bool same_as(const FolderId& other) const {
        return known() && volume == other.volume && file_high == other.file_high && file_low == other.file_low;
    }
    bool operator==(const FolderId&) const = default;
};

// Where a walk down a path failed: the element, and the system's error there.
struct FolderOpenError {
    SystemError error;
    std::filesystem::path at;
    // Set when the path is of a form the walk does not take (ERROR_BAD_PATHNAME, `at` the
    // path as given): that form, in words.
    std::string unsupported;
    // The system's message, or for a form not taken one of ours that names it and the forms
    // taken; either ends "(os error N)".
    std::string text() const;
};

struct FolderReach;

class Folder {
public:
    enum class Links {
        Follow,  // as any open of a path does
        Refuse,  // an element that is a link ends the walk (ERROR_STOPPED_ON_SYMLINK)
    };

    Folder(Folder&& other) noexcept
        : native_(std::exchange(other.native_, -1)),
          parent_(std::exchange(other.parent_, -1)),
          name_(std::move(other.name_)),
          path_(std::move(other.path_)),
          identity_(other.identity_),
          lineage_(std::move(other.lineage_)) {}
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder();

    // The folder at `path`, reached from the root of the path one element at a time. Windows:
    // the root is the drive or the share the path names, as Windows reads it (path_root.hpp):
    // C:\..., \\server\share\..., \\?\C:\... and \\?\UNC\server\share\...; a path
    // relative to the current folder is made full by GetFullPathNameW first. Any other form
    // (a device path, a volume, C:folder, a UNC path without a share) ends at once with
    // ERROR_BAD_PATHNAME and `unsupported` set, nothing opened. Here: "/", the current
    // folder joined with a relative path. Links::Refuse: an
    // element that is a link ends the walk, ERROR_STOPPED_ON_SYMLINK at that element; none
    // is followed. `create`: a missing element is made as CreateDirectoryW makes it (with
    // what its parent passes down); otherwise ERROR_FILE_NOT_FOUND. An element that is no
    // folder: ERROR_DIRECTORY.
    static Result<Folder, FolderOpenError> open(const std::filesystem::path& path, Links links, bool create);
    // The walk of open without making anything: it stops at the first element that is missing
    // and holds the folder above it, for a caller that judges where a path leads before any of
    // it is made. Every other end of the walk is open's error.
    static Result<FolderReach, FolderOpenError> reach(const std::filesystem::path& path, Links links);
    // Makes what `reach` found missing, one element at a time from the folder it holds, as
    // open's `create` does, and opens the last: nothing of the path is looked up again above
    // that folder. The folder returned has the path `reach` was asked for.
    static Result<Folder, FolderOpenError> make_rest(FolderReach reach, Links links);

    // The entry `name`, opened as a folder: ERROR_FILE_NOT_FOUND when nothing is there,
    // ERROR_STOPPED_ON_SYMLINK for a link, ERROR_DIRECTORY for anything else.
    Result<Folder, SystemError> open_folder(const std::filesystem::path& name) const;
    // Makes the folder `name` with exactly the protection of `sd`, passed down to what is made
    // in it and nothing inherited from this one, and opens it: the folder returned is the one
    // this call made. ERROR_ALREADY_EXISTS when anything stands at the name.
    Result<Folder, SystemError> create_folder(const std::filesystem::path& name, const SecurityDescriptor& sd) const;
    // Renames this folder, inside the folder it was opened from by open_folder or
    // create_folder, to `new_name`; never over anything there (ERROR_ALREADY_EXISTS).
    // ERROR_ACCESS_DENIED while a file in it is open (here: while a lock is held in it), and
    // here ERROR_FILE_NOT_FOUND when its name no longer names it (nothing is moved then).
    Result<void, SystemError> move_to(const std::filesystem::path& new_name) const;
    // Every entry but "." and "..", each with its kind as the listing tells it.
    Result<std::vector<FolderEntry>, SystemError> list() const;
    // The same entries one at a time, in the listing's order, until `each` answers false:
    // true when every entry was visited. For a folder anyone could have filled: the caller
    // holds only what it keeps, and can end the walk.
    Result<bool, SystemError> visit(const std::function<bool(FolderEntry)>& each) const;
    // What stands at `name`: ERROR_FILE_NOT_FOUND when nothing.
    Result<EntryKind, SystemError> kind_of(const std::filesystem::path& name) const;
    // GetSecurityInfo on the folder itself.
    std::uint32_t security(std::uint32_t info, ObjectSecurity& out) const;

    // Which folder this is (see FolderId), told once when it was opened.
    const FolderId& identity() const { return identity_; }
    // The identities of the folders it was reached through, outermost first, itself left
    // out: for open, the root and every element walked down to its parent; for open_folder
    // and create_folder, the lineage of the folder it was opened in and that folder. A link
    // followed by Links::Follow puts its target in, not the target's own parents (they were
    // not walked): a check of where a folder lies opens it with Links::Refuse.
    const std::vector<FolderId>& lineage() const { return lineage_; }
    // True when `other` is this folder or one it was reached through (by identity: see
    // FolderId::same_as). A.lies_within(B) || B.lies_within(A): one holds the other, or
    // both are the same.
    bool lies_within(const Folder& other) const;

    // The path it was opened by, for messages only: nothing is looked up through it again.
    const std::filesystem::path& path() const { return path_; }
    // The handle here: the descriptor on Linux, a HANDLE on Windows (for this layer's halves).
    std::intptr_t native() const { return native_; }

private:
    Folder(std::intptr_t native, std::intptr_t parent, std::filesystem::path name, std::filesystem::path path,
           FolderId identity, std::vector<FolderId> lineage)
        : native_(native),
          parent_(parent),
          name_(std::move(name)),
          path_(std::move(path)),
          identity_(identity),
          lineage_(std::move(lineage)) {}
    // The lineage of a folder opened in this one.
    std::vector<FolderId> lineage_below() const;
    void close();

    std::intptr_t native_ = -1;
    // The folder it was opened from, and its name there (open_folder, create_folder).
    std::intptr_t parent_ = -1;
    std::filesystem::path name_;
    std::filesystem::path path_;
    FolderId identity_;
    std::vector<FolderId> lineage_;
};

// How far a path's folders exist (Folder::reach).
struct FolderReach {
    // The deepest folder of the path that exists, its path the part of the path walked to
    // it; the folder of the path itself when nothing is missing.
    Folder deepest;
    // The elements below it that do not exist, outermost first; empty when nothing is missing.
    std::vector<std::filesystem::path> missing;
    // The path as asked for.
    std::filesystem::path path;
    bool whole() const { return missing.empty(); }
};

}  // namespace nolt::platform
