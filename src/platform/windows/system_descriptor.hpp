#pragma once
// The system's own security descriptor for one of the layer's SecurityDescriptor values,
// for the calls that take security attributes (CreateDirectoryW, RegCreateKeyExW). The
// value keeps what the programs' SDDL texts say except whether entries pass down to
// what is created below, so the caller says that: a folder's entries do (the files in
// it are guarded alike), a single key's or pipe's need not. Included by
// platform/windows/*.cpp only.
#include "platform/security_descriptor.hpp"
#include "platform/windows/win32.hpp"

#include <string>

namespace nolt::platform::win32 {

enum class Inheritance { None, FilesAndFolders };

// The SDDL text that stands for `sd`: "O:SY" when LocalSystem owns it, "O:BA" when the
// Administrators do, then "D:", "P" when
// protected, and one generic-all allow entry per trustee in the order SY, BA, WD.
std::string sddl_of(const SecurityDescriptor& sd, Inheritance inheritance);

// ConvertStringSecurityDescriptorToSecurityDescriptorW of that text, freed when it goes.
class SystemDescriptor {
public:
    // 0, or the conversion's error.
    DWORD build(const SecurityDescriptor& sd, Inheritance inheritance);
    // Owner-only, as modes 0600 and 0700 are on Linux: a protected list (nothing inherited
    // from the folder above) granting the user this process runs as, and nobody else, full
    // access. 0, or the error of reading the user or of the conversion.
    DWORD build_owner_only(Inheritance inheritance);
    PSECURITY_DESCRIPTOR get() const { return sd_.p; }
    // Security attributes carrying the descriptor; handles are not inherited.
    SECURITY_ATTRIBUTES attributes() const { return {sizeof(SECURITY_ATTRIBUTES), sd_.p, FALSE}; }

private:
    DWORD convert(const std::wstring& sddl);

    LocalPtr<PSECURITY_DESCRIPTOR> sd_;
};

}  // namespace nolt::platform::win32
