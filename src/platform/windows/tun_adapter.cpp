// The Wintun adapter on Windows: the driver library builds the adapter and carries its
// packets (platform/windows/wintun_session.cpp); IP Helper gives it its IPv4 address and
// MTU. A step that fails closes the adapter again, so nothing half-built stays behind.
#include "platform/tun_adapter.hpp"

#include "platform/ip_helper.hpp"
#include "platform/windows/wintun_session.hpp"
#include "common/untrusted.hpp"

#include <fmt/format.h>

namespace nolt::platform {

namespace {

Error os_error(std::string_view step, std::uint32_t code) {
    return Error(fmt::format("{}: {}", step, SystemError{code}.text()));
}

Result<void> set_address(std::uint64_t luid, const TunAdapterSettings& s) {
    MibUnicastIpAddressRow row;
    row.address = SockaddrInet::from(boost::asio::ip::address(s.address));
    row.interface_luid = luid;
    row.on_link_prefix_length = s.prefix_len;
    row.dad_state = DadState::Preferred;
    if (const auto code = create_unicast_ip_address_entry(row))
        return fail(os_error(fmt::format("set address {}/{}", s.address.to_string(), s.prefix_len), code));
    return {};
}

Result<void> set_mtu(std::uint64_t luid, std::uint16_t mtu) {
    MibIpInterfaceRow row;
    initialize_ip_interface_entry(row);
    row.family = kAfInet;
    row.interface_luid = luid;
    if (const auto code = get_ip_interface_entry(row)) return fail(os_error("read the interface row", code));
    row.nl_mtu = mtu;
    // SetIpInterfaceEntry refuses an IPv4 row whose site prefix length is not 0, whatever
    // GetIpInterfaceEntry gave.
    row.site_prefix_length = 0;
    if (const auto code = set_ip_interface_entry(row)) return fail(os_error(fmt::format("set MTU {}", mtu), code));
    return {};
}

}  // namespace

Result<std::unique_ptr<TunAdapter>> create_tun_adapter(const TunAdapterSettings& s) {
    if (s.prefix_len > 32) return fail(Error(fmt::format("invalid prefix length {}", s.prefix_len)));
    auto api = wintun::load(path_from_utf8(s.library_path));
    if (!api) return fail(Error(api.error().text()).context(fmt::format("load {}", untrusted(s.library_path, kUntrustedPathBytes))));
    auto adapter = wintun::create_adapter(std::move(api).value(), s.name, s.tunnel_type);
    if (!adapter) return fail(std::move(adapter).error());
    const std::uint64_t luid = (*adapter)->luid();
    if (auto r = set_address(luid, s); !r) return fail(std::move(r).error());
    if (auto r = set_mtu(luid, s.mtu); !r) return fail(std::move(r).error());
    return std::unique_ptr<TunAdapter>(std::move(adapter).value());
}

}  // namespace nolt::platform
