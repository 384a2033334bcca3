/*
 * Builds a two-interface machine in memory and scoped helpers for process-wide state, so that
 * route code can be tested on known data. The model and the adapter list are made from the same
 * index, LUID and GUID values, so a lookup by one of these finds the same adapter in both. A test
 * takes a fresh machine, edits its model and installs it as the IP Helper backend. The log
 * capture, scratch folder and environment helpers undo their effect in their destructors, so they
 * belong in a local scope, and nested ones must end in reverse order.
 */
#pragma once
// A machine for the route tests: a physical Ethernet interface with a default gateway and a
// tunnel adapter, both with IPv4 and IPv6 interface rows, in the in-memory IP Helper model;
// the adapter list that names the tunnel adapter; captured log lines; a scratch folder.
#include "client/windows/routes.hpp"
#include "support/scratch_dir.hpp"
#include "support/env_var.hpp"
#include "platform/adapter_list.hpp"
#include "platform/ip_helper.hpp"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace nolt::windows::test {

using boost::asio::ip::make_address;

inline constexpr std::uint32_t kTunIndex = 7;
inline constexpr std::uint32_t kEthIndex = 2;
// The type sits in the top 16 bits and the index starts at bit 24, so type 53 with index 7 gives
// 0x0035000007000000.
inline const std::uint64_t kTunLuid = platform::luid_of(53, kTunIndex);  // above 2^53
inline const std::uint64_t kEthLuid = platform::luid_of(6, kEthIndex);
// Uses the same name and index as the model's tunnel interface, because the GUID is derived from
// both; a different name here would name no adapter.
inline const std::string kTunGuidText = "{" + platform::interface_guid_of("nolt0", kTunIndex).to_string() + "}";

inline platform::MibIpInterfaceRow interface_row(std::uint16_t family, std::uint32_t index, std::uint64_t luid) {
    platform::MibIpInterfaceRow r;
    r.family = family;
    r.interface_index = index;
    r.interface_luid = luid;
    r.use_automatic_metric = true;
    r.metric = 25;
    r.nl_mtu = 1420;
    r.site_prefix_length = family == platform::kAfInet6 ? 64 : 0;
    return r;
}

inline platform::ModelInterface model_interface(std::uint32_t index, std::uint64_t luid, const char* name) {
    platform::ModelInterface i;
    i.index = index;
    i.luid = luid;
    i.name = name;
    i.guid = platform::interface_guid_of(name, index);
    // Takes the type back out of the LUID, so the two cannot disagree: 0x0035000007000000 >> 48 is
    // 53.
    i.type = static_cast<std::uint32_t>(luid >> 48);
    i.ipv4 = interface_row(platform::kAfInet, index, luid);
    i.ipv6 = interface_row(platform::kAfInet6, index, luid);
    return i;
}

inline platform::MibIpForwardRow2 model_route(std::uint64_t luid, std::uint32_t index, const char* prefix,
                                              std::uint8_t len, const char* hop, std::uint32_t metric) {
    platform::MibIpForwardRow2 r;
    r.interface_luid = luid;
    r.interface_index = index;
    r.destination_prefix = {platform::SockaddrInet::from(make_address(prefix)), len};
    r.next_hop = platform::SockaddrInet::from(make_address(hop));
    r.metric = metric;
    return r;
}

// The machine before any change.
inline std::shared_ptr<platform::MemoryIpHelper> pristine_machine() {
    auto m = std::make_shared<platform::MemoryIpHelper>();
    // Tests reach the tunnel adapter as interfaces[1], so this order must stay.
    m->model.interfaces = {model_interface(kEthIndex, kEthLuid, "eth0"), model_interface(kTunIndex, kTunLuid, "nolt0")};
    // Both default routes leave by Ethernet and none uses the tunnel.
    m->model.routes = {model_route(kEthLuid, kEthIndex, "0.0.0.0", 0, "192.168.1.1", 25),
                       model_route(kEthLuid, kEthIndex, "::", 0, "fe80::1", 25)};
    return m;
}

inline std::vector<platform::IpAdapterAddresses> adapters() {
    platform::IpAdapterAddresses eth, tun;
    eth.adapter_name = "{" + platform::interface_guid_of("eth0", kEthIndex).to_string() + "}";
    eth.if_index = kEthIndex;
    eth.luid = kEthLuid;
    tun.adapter_name = kTunGuidText;
    tun.if_index = kTunIndex;
    tun.luid = kTunLuid;
    return {eth, tun};
}

// Log lines written while alive, as "level message" text.
class LogCapture {
public:
    // Keeps the previous default logger before replacing it. The level is trace so that no line is
    // filtered out, and the pattern drops time and logger name so that tests can compare whole
    // lines.
    LogCapture() : previous_(spdlog::default_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink->set_pattern("%l %v");
        auto logger = std::make_shared<spdlog::logger>("capture", sink);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    // Puts the old logger back while out_ still exists, since the capturing sink writes to that
    // stream by reference.
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    std::string text() const { return out_.str(); }
    std::size_t count(const std::string& needle) const {
        const std::string t = text();
        std::size_t n = 0;
        // The search resumes one character after each match, so overlapping matches count too.
        for (auto pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
        return n;
    }
    bool has(const std::string& needle) const { return text().find(needle) != std::string::npos; }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> previous_;
};

// A file that is missing or cannot be opened gives an empty string, the same as an empty file.
inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class ScratchDir {
public:
    ScratchDir() {
        path_ = nolt::testing::make_scratch_dir("nolt-routes");
    }
    ~ScratchDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copies the old value before the change, as the pointer from getenv may not survive it.
        // An empty optional means the variable was unset, which differs from set but empty.
        if (const char* old = std::getenv(name)) old_ = old;
        nolt::testing::set_env(name, value);
    }
    ~ScopedEnv() {
        nolt::testing::set_env(name_, old_ ? old_->c_str() : nullptr);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace nolt::windows::test
