// The checks the client runs the library through: the pinned digest built in, the
// running program's folder, and the trusted-owner rules for the library's folder.
#include "client/windows/sec.hpp"
#include "client/windows/wintun.hpp"
#include "platform/library.hpp"

namespace nolt::client {

WintunChecks production_wintun_checks() {
    WintunChecks c;
    c.pinned_sha256 = std::string(wintun_pinned_sha256());
    c.current_executable = []() -> Result<std::filesystem::path> {
        auto exe = platform::current_executable();
        if (!exe) return fail(Error(exe.error().text()));
        return std::move(exe).value();
    };
    c.reject_reparse_point = [](const std::filesystem::path& file) { return windows::reject_reparse_point(file); };
    c.check_trusted_directory = [](const std::filesystem::path& dir) -> Status {
        auto trusted = windows::trusted_principals_with_installer();
        if (!trusted) return fail(std::move(trusted).error());
        return windows::check_trusted_acl(dir, *trusted);
    };
    return c;
}

Result<VerifiedWintun> locate_and_verify_wintun() { return locate_and_verify_wintun(production_wintun_checks()); }

}  // namespace nolt::client
