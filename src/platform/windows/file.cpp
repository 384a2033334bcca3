#include "platform/file.hpp"

#include "platform/file_detail.hpp"
#include "platform/platform.hpp"
#include "platform/windows/replace_security.hpp"
#include "platform/windows/system_descriptor.hpp"
#include "platform/windows/win32.hpp"

#include <aclapi.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>
#include <thread>

namespace nolt::file {

namespace {

using detail::failed;
using detail::grow;
using detail::is_temp_name_of;
using detail::wipe;
using platform::win32::Handle;
using platform::win32::last_error;
using platform::win32::LocalPtr;

constexpr int kErrorStoppedOnSymlink = 681;  // ERROR_STOPPED_ON_SYMLINK, which mingw-w64 lacks

// Every byte of a file: the range a replacement locks on its temporary file, and the
// one a sweep tries to lock before it removes one.
bool lock_whole(HANDLE h, DWORD flags) {
    OVERLAPPED at{};
    return ::LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &at) != 0;
}

// The DACL of an existing file, for its replacement to keep: its ACEs and whether it is
// protected from inheritance.
struct KeptDacl {
    LocalPtr<PSECURITY_DESCRIPTOR> sd;
    PACL dacl = nullptr;
    bool is_protected = false;
};

std::optional<KeptDacl> dacl_of(const std::wstring& path) {
    KeptDacl kept;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                &kept.dacl, nullptr, &kept.sd.p) != ERROR_SUCCESS)
        return std::nullopt;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (::GetSecurityDescriptorControl(kept.sd.p, &control, &revision)) kept.is_protected = control & SE_DACL_PROTECTED;
    return kept;
}

bool write_all(HANDLE h, std::string_view content) {
    while (!content.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(h, content.data(), chunk, &written, nullptr)) return false;
        content.remove_prefix(written);
    }
    return true;
}

}  // namespace

std::string error_text(std::error_code code) {
    if (code.category() != std::system_category()) return code.message();
    LocalPtr<LPWSTR> text;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, static_cast<DWORD>(code.value()), 0,
                                     reinterpret_cast<LPWSTR>(&text.p), 0, nullptr);
    std::wstring_view message = n > 0 ? std::wstring_view(text.p, n) : std::wstring_view(L"Unknown error");
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
        message.remove_suffix(1);
    return fmt::format("{} (os error {})", platform::utf16_to_utf8_lossy(platform::win32::u16(message)), code.value());
}

Result<std::string, std::error_code> read_all(const std::filesystem::path& path) {
    // Others may go on writing, renaming or deleting it meanwhile, as on Linux.
    Handle f(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return fail(last_error());
    LARGE_INTEGER size{};
    std::size_t hint = 0;
    if (::GetFileSizeEx(f.get(), &size) && size.QuadPart > 0) hint = static_cast<std::size_t>(size.QuadPart);
    // One byte beyond the announced size, so that the read which meets the end needs no growth.
    std::string buf(hint + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == buf.size()) grow(buf, used);
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size() - used, 1u << 30));
        DWORD n = 0;
        if (!::ReadFile(f.get(), buf.data() + used, want, &n, nullptr)) {
            const auto err = last_error();
            // A pipe whose writer has gone has simply ended.
            if (err.value() == ERROR_BROKEN_PIPE) break;
            wipe(buf);
            return fail(err);
        }
        if (n == 0) break;
        used += n;
    }
    // Shrinking the length keeps the same buffer; the tail beyond it holds only zeros.
    buf.resize(used);
    return buf;
}

Result<std::string, std::error_code> read_no_follow(const std::filesystem::path& path, std::size_t max_bytes) {
    Handle f(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!f) return fail(last_error());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(f.get(), &info)) return fail(last_error());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return fail(std::error_code(kErrorStoppedOnSymlink, std::system_category()));
    std::string text(max_bytes, '\0');
    std::size_t used = 0;
    while (used < max_bytes) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(max_bytes - used, 1u << 30));
        DWORD n = 0;
        if (!::ReadFile(f.get(), text.data() + used, want, &n, nullptr)) return fail(last_error());
        if (n == 0) break;
        used += n;
    }
    text.resize(used);
    return text;
}

namespace {

// A file cannot be renamed over while anyone has it open, however they share it: a reader
// of the old content, an indexer or a virus scanner holds it for a moment. Such a moment
// is waited out (within about half a second); a refusal that lasts is reported as it is.
bool move_over(const std::filesystem::path& from, const std::wstring& to) {
    auto delay = std::chrono::milliseconds(1);
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
        const DWORD error = ::GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt == 12) {
            ::SetLastError(error);
            return false;
        }
        std::this_thread::sleep_for(delay);
        delay = std::min(delay * 2, std::chrono::milliseconds(64));
    }
}

}  // namespace

DWORD detail::temp_file_security(const ReplaceOptions& options, bool target_is_regular_file, TempFileSecurity& out) {
    out.use_exact = false;
    out.keep_target_dacl = false;
    // Left to the system: the folder's inheritable entries, which neither the mode nor the
    // file replaced may narrow.
    if (options.inherit_folder_security) return 0;
    if (is_owner_only(options.mode)) {
        out.use_exact = true;
        return out.exact.build_owner_only(platform::win32::Inheritance::None);
    }
    out.keep_target_dacl = target_is_regular_file;
    return 0;
}

Result<void, WriteError> replace(const std::filesystem::path& path, std::string_view content,
                                 const ReplaceOptions& options) {
    const std::wstring target = path.native();

    // What is at the target now: a link (a reparse point) has no file of its own to
    // protect and is replaced like any link; a regular file may hand its DACL on.
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    const bool regular = exists && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    if (exists && options.require_writable && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        Handle probe(::CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        const auto err = last_error();
        if (!probe && err.value() != ERROR_FILE_NOT_FOUND && err.value() != ERROR_PATH_NOT_FOUND)
            return failed(WriteStep::Open, err);
    }

    detail::TempFileSecurity protection;
    if (const DWORD error = detail::temp_file_security(options, regular, protection))
        return failed(WriteStep::Open, std::error_code(static_cast<int>(error), std::system_category()));
    std::optional<KeptDacl> kept;
    if (protection.keep_target_dacl) kept = dacl_of(target);
    SECURITY_ATTRIBUTES security = protection.exact.attributes();

    // Others may read it, and the rename needs FILE_SHARE_DELETE of every handle open on
    // it (this one stays open until then, to hold the lock). A link or anything else
    // already at the name fails the exclusive create, and a link is never followed.
    auto create = [&](const std::filesystem::path& p) {
        return Handle(::CreateFileW(p.c_str(), GENERIC_WRITE | WRITE_DAC | READ_CONTROL,
                                    FILE_SHARE_READ | FILE_SHARE_DELETE, protection.use_exact ? &security : nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    };
    const std::filesystem::path parent = path.parent_path();
    std::filesystem::path temp;
    Handle f;
    if (options.temp_path) {
        temp = *options.temp_path;
        f = create(temp);
        if (!f) return failed(WriteStep::Open, last_error());
    }
    std::random_device random;
    const std::string name = platform::path_to_utf8(path.filename());
    for (int attempt = 0; !f; ++attempt) {
        const std::uint64_t tag = detail::random_tag(random);
        temp = parent / platform::path_from_utf8(detail::temp_name(name, tag));
        f = create(temp);
        const auto err = last_error();
        if (!f && ((err.value() != ERROR_FILE_EXISTS && err.value() != ERROR_ALREADY_EXISTS) || attempt == 8))
            return failed(WriteStep::Open, err);
    }
    // Held until the rename: a start-up sweep of leftovers from killed writes leaves a
    // file that has a writer.
    (void)lock_whole(f.get(), LOCKFILE_EXCLUSIVE_LOCK);
    auto abandon = [&](WriteStep step, std::error_code code) {
        f.reset();
        ::DeleteFileW(temp.c_str());
        return failed(step, code);
    };

    if (kept) {
        // Its error comes back as the result, not through GetLastError.
        const DWORD set = ::SetSecurityInfo(
            f.get(), SE_FILE_OBJECT,
            DACL_SECURITY_INFORMATION |
                (kept->is_protected ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION),
            nullptr, nullptr, kept->dacl, nullptr);
        if (set != ERROR_SUCCESS)
            return abandon(WriteStep::Open, std::error_code(static_cast<int>(set), std::system_category()));
    }
    if (!write_all(f.get(), content)) return abandon(WriteStep::Write, last_error());
    if (!::FlushFileBuffers(f.get())) return abandon(WriteStep::Sync, last_error());
    // Write-through: the rename itself is on the disk when the call returns, or a crash
    // could bring the old file back.
    if (!move_over(temp, target)) return abandon(WriteStep::Replace, last_error());
    if (!f.reset()) return failed(WriteStep::Write, last_error());
    return {};
}

Result<void, std::error_code> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING an existing name fails the move; write-through:
    // the move is on the disk when the call returns.
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return fail(last_error());
    return {};
}

bool is_already_exists(std::error_code code) {
    return code.category() == std::system_category() &&
           (code.value() == ERROR_ALREADY_EXISTS || code.value() == ERROR_FILE_EXISTS);
}

std::vector<std::filesystem::path> remove_stale_temps(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> removed;
    const std::string name = platform::path_to_utf8(path.filename());
    if (name.empty()) return removed;
    const std::filesystem::path parent = path.parent_path();
    const std::filesystem::path folder = parent.empty() ? std::filesystem::path(L".") : parent;
    const auto user = platform::win32::current_user_sid();
    if (user.empty()) return removed;

    WIN32_FIND_DATAW found{};
    const std::wstring pattern = (folder / L"*").native();
    const HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return removed;
    do {
        const auto entry_name = platform::utf16_to_utf8(platform::win32::u16(found.cFileName));
        if (!entry_name || !is_temp_name_of(*entry_name, name)) continue;
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        const std::filesystem::path entry = parent / found.cFileName;
        // Opened without following a link; the checks go to what was opened, and what is
        // deleted is that file through this handle, whatever the name names by then.
        Handle f(::CreateFileW(entry.c_str(), GENERIC_READ | DELETE | READ_CONTROL,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!f) continue;
        BY_HANDLE_FILE_INFORMATION held{};
        if (!::GetFileInformationByHandle(f.get(), &held) ||
            (held.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
            continue;
        PSID owner = nullptr;
        LocalPtr<PSECURITY_DESCRIPTOR> sd;
        if (::GetSecurityInfo(f.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                              &sd.p) != ERROR_SUCCESS ||
            owner == nullptr || !::EqualSid(owner, const_cast<std::uint8_t*>(user.data())))
            continue;
        if (!lock_whole(f.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY)) continue;  // a write in progress
        FILE_DISPOSITION_INFO dispose{TRUE};
        if (::SetFileInformationByHandle(f.get(), FileDispositionInfo, &dispose, sizeof dispose)) removed.push_back(entry);
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return removed;
}

}  // namespace nolt::file
