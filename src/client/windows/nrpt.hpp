#pragma once
// The catch-all name-resolution policy rule of full-tunnel mode: one rule for the namespace
// "." that sends every name query to the tunnel's DNS servers, added and removed through
// the DnsClient cmdlets of a separate powershell.exe with a fixed path, fixed arguments and
// a reduced environment. All calls block until PowerShell exits.
#include "common/result.hpp"

#include <boost/asio/ip/address.hpp>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace nolt::windows {

inline constexpr char kNrptDisplayName[] = "Nolt-Tunnel-DNS";
inline constexpr char kNrptComment[] = "Installed by the Nolt client while connected; removed on disconnect and uninstall";

Status add_nrpt_rule(std::span<const boost::asio::ip::address> servers);
// Removes every "." rule bearing the display name, and any unnamed "." rule with exactly
// these servers; finding none succeeds.
Status remove_nrpt_rule(std::span<const boost::asio::ip::address> servers);

// The scripts the two calls above run.
std::string add_nrpt_script(std::span<const boost::asio::ip::address> servers);
std::string remove_nrpt_script(std::span<const boost::asio::ip::address> servers);

// powershell.exe under the Windows folder.
Result<std::filesystem::path> powershell_path();
// Runs one script with PowerShell; a non-zero exit is an error carrying its output.
Status run_powershell(std::string_view script);

}  // namespace nolt::windows
