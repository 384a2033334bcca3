#include "client/windows/nrpt.hpp"

#include "common/log.hpp"
#include "platform/known_folders.hpp"
#include "platform/process_run.hpp"
#include "common/untrusted.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace nolt::windows {

NOLT_LOG_TARGET("nolt::windows::nrpt");

namespace {

// Text that came from another program, made safe to show: invalid UTF-8 replaced.
std::string lossy_trimmed(const std::string& bytes) {
    auto text = platform::utf16_to_utf8_lossy(platform::widen_path(bytes));
    const auto not_space = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
    text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
    return text;
}

}  // namespace

std::string add_nrpt_script(std::span<const boost::asio::ip::address> servers) {
    std::vector<std::string> quoted;
    for (const auto& s : servers) quoted.push_back(fmt::format("'{}'", s.to_string()));
    return fmt::format("Add-DnsClientNrptRule -Namespace '.' -NameServers @({}) -DisplayName '{}' -Comment '{}'",
                       fmt::join(quoted, ","), kNrptDisplayName, kNrptComment);
}

std::string remove_nrpt_script(std::span<const boost::asio::ip::address> servers) {
    std::vector<std::string> texts;
    for (const auto& s : servers) texts.push_back(s.to_string());
    std::sort(texts.begin(), texts.end());
    return fmt::format(
        "$expected = '{}'; Get-DnsClientNrptRule | Where-Object {{ $_.Namespace -eq '.' -and ( $_.DisplayName -eq '{}' -or "
        "([string]::IsNullOrEmpty($_.DisplayName) -and ((@($_.NameServers) | Sort-Object) -join ',') -eq $expected)) }} | "
        "Remove-DnsClientNrptRule -Force -Confirm:$false",
        fmt::join(texts, ","), kNrptDisplayName);
}

Status add_nrpt_rule(std::span<const boost::asio::ip::address> servers) { return run_powershell(add_nrpt_script(servers)); }

Status remove_nrpt_rule(std::span<const boost::asio::ip::address> servers) {
    return run_powershell(remove_nrpt_script(servers));
}

Result<std::filesystem::path> powershell_path() {
    auto windows = platform::get_known_folder_path(platform::KnownFolder::Windows);
    if (!windows) return fail(Error(windows.error().text()).context("SHGetKnownFolderPath(FOLDERID_Windows) failed"));
    if (!platform::utf16_to_utf8(*windows)) return fail(Error("invalid UTF-16 in Windows path"));
    const auto exe = platform::path_from_wide(*windows) / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
    std::error_code ec;
    if (!std::filesystem::exists(exe, ec)) return fail(make_error("{} not found", untrusted_path(exe)));
    return exe;
}

Status run_powershell(std::string_view script) {
    NOLT_TRY(const auto exe, powershell_path());
    const auto folder = exe.parent_path();  // the first ancestor
    auto windows = folder;
    for (int i = 0; i < 3; ++i) {
        if (!windows.has_relative_path()) return fail(Error("could not derive Windows directory from powershell path"));
        windows = windows.parent_path();
    }
    if (windows.empty()) return fail(Error("could not derive Windows directory from powershell path"));

    const std::string args[] = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", std::string(script)};
    const std::string env[] = {
        "SystemRoot=" + windows.string(),
        fmt::format("PATH={};{}", (windows / "System32").string(), folder.string()),
        "PSModulePath=" + (folder / "Modules").string(),
        "TEMP=" + (windows / "Temp").string(),
        "TMP=" + (windows / "Temp").string(),
    };
    auto ran = platform::run_process(exe, args, env);
    if (!ran) return fail(Error(ran.error().text()).context(fmt::format("failed to spawn {}", untrusted_path(exe))));
    if (ran->exit_code == 0) {
        NOLT_DEBUG("PowerShell NRPT command succeeded: {}", script);
        return {};
    }
    const auto status = (ran->exit_code & 0x80000000u) ? fmt::format("exit code: {:#x}", ran->exit_code)
                                                        : fmt::format("exit code: {}", ran->exit_code);
    const auto out = lossy_trimmed(ran->out);
    return fail(make_error("PowerShell exited with {}: {}{}", status, lossy_trimmed(ran->err),
                           out.empty() ? std::string() : fmt::format(" (stdout: {})", out)));
}

}  // namespace nolt::windows
