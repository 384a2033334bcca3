#include "platform/windows/system_descriptor.hpp"

#include <sddl.h>

namespace nolt::platform::win32 {

std::string sddl_of(const SecurityDescriptor& sd, Inheritance inheritance) {
    // The owner goes into the descriptor that the create call takes, so the object is the
    // named account's from its first moment, whatever owner the creator's token would give.
    std::string text = sd.owner_system ? "O:SYD:" : sd.owner_admins ? "O:BAD:" : "D:";
    if (sd.protected_dacl) text += 'P';
    const std::string head = inheritance == Inheritance::FilesAndFolders ? "(A;OICI;GA;;;" : "(A;;GA;;;";
    const std::pair<bool, const char*> trustees[] = {
        {sd.allow_system, "SY"}, {sd.allow_admins, "BA"}, {sd.allow_everyone, "WD"}};
    for (const auto& [allowed, trustee] : trustees)
        if (allowed) text += head + trustee + ")";
    return text;
}

DWORD SystemDescriptor::build(const SecurityDescriptor& sd, Inheritance inheritance) {
    const std::string text = sddl_of(sd, inheritance);
    return convert(std::wstring(text.begin(), text.end()));
}

DWORD SystemDescriptor::build_owner_only(Inheritance inheritance) {
    sd_.reset();
    const auto sid = current_user_sid();
    if (sid.empty()) return ::GetLastError();
    LocalPtr<LPWSTR> user;
    if (!::ConvertSidToStringSidW(const_cast<std::uint8_t*>(sid.data()), &user.p)) return ::GetLastError();
    const std::wstring head = inheritance == Inheritance::FilesAndFolders ? L"D:P(A;OICI;FA;;;" : L"D:P(A;;FA;;;";
    return convert(head + user.p + L")");
}

DWORD SystemDescriptor::convert(const std::wstring& sddl) {
    sd_.reset();
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_.p, nullptr))
        return ::GetLastError();
    return 0;
}

}  // namespace nolt::platform::win32
