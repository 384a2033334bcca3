// The IP Helper model: routes with longest-prefix match and metrics, interface rows, DNS
// settings by family, unicast addresses, and the file that keeps it all across processes.
#include "platform/ip_helper.hpp"
#include "support/env_var.hpp"
#include "platform/netlink.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <net/if.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <cstring>
#include <unistd.h>

namespace nolt::platform {
namespace {

using boost::asio::ip::make_address;

// The address family comes from the text of each address, separately for the prefix and the hop,
// so a caller can build a row whose two families disagree. The row names its interface by LUID and
// leaves the index unset. Malformed text makes make_address throw.
MibIpForwardRow2 route(std::uint64_t luid, const char* prefix, std::uint8_t len, const char* hop, std::uint32_t metric) {
    MibIpForwardRow2 r;
    r.interface_luid = luid;
    r.destination_prefix = {SockaddrInet::from(make_address(prefix)), len};
    r.next_hop = SockaddrInet::from(make_address(hop));
    r.metric = metric;
    return r;
}

// Only an IPv4 row is filled in, so an interface made here counts as having no IPv6, and tests
// rely on that to see IPv6 calls refused. The LUID comes from luid_of(6, index), so a test can
// name an interface the model lacks by passing an index it never added.
ModelInterface iface(std::uint32_t index, std::uint32_t metric) {
    ModelInterface i;
    i.index = index;
    i.luid = luid_of(6, index);
    i.guid = interface_guid_of("eth" + std::to_string(index), index);
    MibIpInterfaceRow row;
    row.family = kAfInet;
    row.interface_luid = i.luid;
    row.interface_index = index;
    row.metric = metric;
    i.ipv4 = row;
    return i;
}

// On failure the error code takes the LUID's place in the result, so a single EXPECT_EQ can check
// either a chosen interface or a refusal. The source address is an output the call requires, and
// it is dropped here.
std::uint64_t best_luid(const char* destination) {
    MibIpForwardRow2 best;
    SockaddrInet source;
    const auto code = get_best_route2(nullptr, 0, nullptr, SockaddrInet::from(make_address(destination)), 0, best, source);
    return code == 0 ? best.interface_luid : code;
}

TEST(IpHelperModel, BestRouteIsLongestPrefixThenLowestMetricOnUpInterfaces) {
    auto mem = std::make_shared<MemoryIpHelper>();
    mem->model.interfaces = {iface(2, 25), iface(3, 5), iface(4, 1)};
    const auto a = mem->model.interfaces[0].luid, b = mem->model.interfaces[1].luid, c = mem->model.interfaces[2].luid;
    // Totals are route metric plus interface metric: a is 1 + 25 = 26, b is 1 + 5 = 6, c is 50 + 1
    // = 51. The dearest route is the one with the longer prefix, so a choice made by metric alone
    // would give the wrong answer for 1.1.1.1.
    mem->model.routes = {route(a, "0.0.0.0", 0, "10.0.0.1", 1), route(b, "0.0.0.0", 0, "10.0.1.1", 1),
                         route(c, "1.1.1.0", 24, "0.0.0.0", 50)};
    ScopedIpHelperBackend scoped(mem);
    EXPECT_EQ(best_luid("8.8.8.8"), b);  // equal prefixes: route 1 + interface 5 beats 1 + 25
    EXPECT_EQ(best_luid("1.1.1.1"), c);  // longer prefix wins over any metric
    mem->model.interfaces[2].oper_status = kIfOperStatusDown;
    EXPECT_EQ(best_luid("1.1.1.1"), b);
    // Every route in the table is IPv4, so nothing can match an IPv6 destination.
    EXPECT_EQ(best_luid("::1"), kErrorNetworkUnreachable);
}

TEST(IpHelperModel, RouteCreateAndDeleteReportExistingAndMissing) {
    auto mem = std::make_shared<MemoryIpHelper>();
    mem->model.interfaces = {iface(2, 25)};
    ScopedIpHelperBackend scoped(mem);
    const auto r = route(mem->model.interfaces[0].luid, "0.0.0.0", 1, "0.0.0.0", 1);
    EXPECT_EQ(create_ip_forward_entry2(r), 0u);
    EXPECT_EQ(create_ip_forward_entry2(r), kErrorObjectAlreadyExists);
    // The prefix stays IPv4 while the next hop becomes IPv6. The same prefix is already in the
    // table, yet the answer must be about the parameter, not about an existing route.
    auto mixed = r;
    mixed.next_hop = SockaddrInet::from(make_address("::"));
    EXPECT_EQ(create_ip_forward_entry2(mixed), kErrorInvalidParameter);
    // Without an IPv6 interface (IPv6 turned off) the interface is not found for IPv6.
    EXPECT_EQ(create_ip_forward_entry2(route(mem->model.interfaces[0].luid, "::", 1, "::", 1)), kErrorNotFound);
    EXPECT_EQ(delete_ip_forward_entry2(r), 0u);
    EXPECT_EQ(delete_ip_forward_entry2(r), kErrorNotFound);
}

TEST(IpHelperModel, AddressCreateAndLuidToIndexNameTheirInterface) {
    auto mem = std::make_shared<MemoryIpHelper>();
    mem->model.interfaces = {iface(2, 25)};
    ScopedIpHelperBackend scoped(mem);
    const auto luid = mem->model.interfaces[0].luid;
    std::uint32_t index = 0;
    EXPECT_EQ(convert_interface_luid_to_index(luid, index), 0u);
    EXPECT_EQ(index, 2u);
    // An unknown LUID gives kErrorFileNotFound here, while creating an address on the same LUID
    // below gives kErrorNotFound. Code that checks for a missing interface has to know which call
    // it made.
    EXPECT_EQ(convert_interface_luid_to_index(luid_of(6, 3), index), kErrorFileNotFound);

    MibUnicastIpAddressRow row;
    row.address = SockaddrInet::from(make_address("10.9.0.1"));
    row.interface_luid = luid;
    row.on_link_prefix_length = 24;
    row.dad_state = DadState::Preferred;
    EXPECT_EQ(create_unicast_ip_address_entry(row), 0u);
    EXPECT_EQ(create_unicast_ip_address_entry(row), kErrorObjectAlreadyExists);
    // Only the address and the LUID are set, as the key of the lookup. The prefix length comes
    // from the stored row, and the index 2 must come from the model, since the created row never
    // set one.
    MibUnicastIpAddressRow read;
    read.address = row.address;
    read.interface_luid = luid;
    ASSERT_EQ(get_unicast_ip_address_entry(read), 0u);
    EXPECT_EQ(read.on_link_prefix_length, 24);
    EXPECT_EQ(read.interface_index, 2u);
    auto elsewhere = row;
    elsewhere.interface_luid = luid_of(6, 3);
    EXPECT_EQ(create_unicast_ip_address_entry(elsewhere), kErrorNotFound);
}

TEST(IpHelperModel, DnsNameServersMustMatchTheFamilyFlag) {
    auto mem = std::make_shared<MemoryIpHelper>();
    mem->model.interfaces = {iface(2, 25)};
    ScopedIpHelperBackend scoped(mem);
    const Guid g = mem->model.interfaces[0].guid;
    DnsInterfaceSettings s;
    s.version = kDnsInterfaceSettingsVersion1;
    s.flags = kDnsSettingNameserver;
    // Without kDnsSettingIpv6 the list is for IPv4, and one IPv6 address in it is enough to refuse
    // the whole call.
    s.name_server = u"10.8.0.1,fd00::1";
    EXPECT_EQ(set_interface_dns_settings(g, s), kErrorInvalidParameter);
    s.name_server = u"10.8.0.1,10.8.0.2";
    EXPECT_EQ(set_interface_dns_settings(g, s), 0u);
    // The flag is added to kDnsSettingNameserver, not put in its place. The IPv4 list written just
    // before must survive this call, as each family keeps its own.
    s.flags |= kDnsSettingIpv6;
    s.name_server = u"fd00::1";
    EXPECT_EQ(set_interface_dns_settings(g, s), 0u);
    EXPECT_EQ(mem->model.interfaces[0].dns_ipv4, u"10.8.0.1,10.8.0.2");
    EXPECT_EQ(mem->model.interfaces[0].dns_ipv6, u"fd00::1");

    // A Windows build from before the call: it is not there to find, and changes nothing.
    EXPECT_TRUE(has_set_interface_dns_settings());
    mem->missing.insert("SetInterfaceDnsSettings");
    EXPECT_FALSE(has_set_interface_dns_settings());
    s.name_server = u"fd00::2";
    EXPECT_EQ(set_interface_dns_settings(g, s), kErrorProcNotFound);
    EXPECT_EQ(mem->model.interfaces[0].dns_ipv6, u"fd00::1");
}

// The file-backed model: the loopback link is there with the adapter list's LUID, and a
// route and a metric written by one call are seen by the next (as by another process).
TEST(IpHelperModel, FileBackedStateOutlivesTheCall) {
    // The process id keeps test processes running at the same time out of each other's state, and
    // the removal below clears what an earlier process with the same id may have left.
    const auto dir = std::filesystem::temp_directory_path() / ("nolt-iphelper-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    nolt::testing::set_env("NOLT_IP_HELPER_DIR", dir.string().c_str());
    const unsigned lo = ::if_nametoindex("lo");
    std::uint64_t luid = 0;
    ASSERT_EQ(convert_interface_index_to_luid(lo, luid), 0u);
    EXPECT_EQ(luid, luid_of(24, lo));
    const auto r = route(luid, "10.9.0.0", 16, "0.0.0.0", 3);
    ASSERT_EQ(create_ip_forward_entry2(r), 0u);
    MibIpInterfaceRow row;
    row.family = kAfInet;
    row.interface_luid = luid;
    ASSERT_EQ(get_ip_interface_entry(row), 0u);
    // The row was read in full before these two fields change, so writing it back keeps the other
    // values as they were.
    row.use_automatic_metric = false;
    row.metric = 7;
    ASSERT_EQ(set_ip_interface_entry(row), 0u);

    std::vector<MibIpForwardRow2> table;
    ASSERT_EQ(get_ip_forward_table2(kAfInet, table), 0u);
    EXPECT_EQ(std::count_if(table.begin(), table.end(),
                            [&](const auto& x) { return x.destination_prefix == r.destination_prefix; }),
              1);
    // A fresh row holding only the key, so the values checked below come from the stored state and
    // not from the row just written.
    MibIpInterfaceRow again;
    again.family = kAfInet;
    again.interface_luid = luid;
    ASSERT_EQ(get_ip_interface_entry(again), 0u);
    EXPECT_FALSE(again.use_automatic_metric);
    EXPECT_EQ(again.metric, 7u);
    EXPECT_EQ(delete_ip_forward_entry2(r), 0u);

    // The kernel's own routes are listed but never changed through the model.
    table.clear();
    ASSERT_EQ(get_ip_forward_table2(0, table), 0u);
    for (const auto& k : kernel_routes()) {
        const auto dest = IpAddressPrefix{SockaddrInet::from(k.destination), k.prefix_length};
        // The interface is compared as well as the prefix, because the same prefix can be routed
        // on several interfaces.
        const auto it = std::find_if(table.begin(), table.end(), [&](const auto& x) {
            return x.destination_prefix == dest && x.interface_index == static_cast<std::uint32_t>(k.oif);
        });
        ASSERT_NE(it, table.end()) << k.destination.to_string() << "/" << int(k.prefix_length);
        EXPECT_EQ(it->protocol, 2u);
        EXPECT_EQ(delete_ip_forward_entry2(*it), kErrorAccessDenied);
        EXPECT_EQ(create_ip_forward_entry2(*it), kErrorObjectAlreadyExists);
    }
    nolt::testing::set_env("NOLT_IP_HELPER_DIR", nullptr);
    std::filesystem::remove_all(dir);
}

// Inside a network namespace of its own, the route calls can change the kernel's table.
TEST(IpHelperModel, KernelRoutesInANamespaceOfItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to enter a network namespace of its own";
    // Network namespaces belong to a thread, hence thread-self. The descriptor must be opened
    // before unshare, as it is the way back.
    const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home, 0);
    // Only this thread moves, and it comes back before the test ends.
    if (::unshare(CLONE_NEWNET) != 0) {
        ::close(home);
        GTEST_SKIP() << "no network namespace could be made";
    }
    // The destructor runs on every return from here on, including the early return of a failed
    // ASSERT, so later tests on this thread do not run in the new namespace.
    struct Back {
        int fd;
        ~Back() {
            (void)::setns(fd, CLONE_NEWNET);
            ::close(fd);
        }
    } back{home};
    {
        // The loopback link of a new namespace starts down, and the kernel refuses routes on a
        // link that is down. The flags are read first so that setting IFF_UP keeps the others.
        const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq req{};
        std::strcpy(req.ifr_name, "lo");
        ASSERT_EQ(::ioctl(sock, SIOCGIFFLAGS, &req), 0);
        req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
        ASSERT_EQ(::ioctl(sock, SIOCSIFFLAGS, &req), 0);
        ::close(sock);
    }
    const auto dir = std::filesystem::temp_directory_path() / ("nolt-iphelper-ns-" + std::to_string(::getpid()));
    nolt::testing::set_env("NOLT_IP_HELPER_DIR", dir.string().c_str());
    // This setting sends route changes to the kernel's table. The test above leaves it unset, and
    // there the kernel's routes refuse to be deleted.
    nolt::testing::set_env("NOLT_IP_HELPER_ROUTES", "kernel");
    std::uint64_t lo = 0;
    ASSERT_EQ(convert_interface_index_to_luid(::if_nametoindex("lo"), lo), 0u);
    const auto r = route(lo, "10.9.0.0", 16, "0.0.0.0", 1);
    EXPECT_EQ(create_ip_forward_entry2(r), 0u);
    EXPECT_EQ(create_ip_forward_entry2(r), kErrorObjectAlreadyExists);
    // Asks the kernel's table directly instead of the model, so a route recorded only in the
    // model's own file would not pass.
    const auto in_kernel = [] {
        for (const auto& k : kernel_routes())
            if (k.destination == make_address("10.9.0.0") && k.prefix_length == 16) return true;
        return false;
    };
    EXPECT_TRUE(in_kernel());
    EXPECT_EQ(best_luid("10.9.1.1"), lo);
    EXPECT_EQ(delete_ip_forward_entry2(r), 0u);
    EXPECT_EQ(delete_ip_forward_entry2(r), kErrorNotFound);
    EXPECT_FALSE(in_kernel());

    // IPv6 turned off on the link: it has no IPv6 interface, as GetIpInterfaceEntry answers
    // on Windows, and no IPv6 route can go on it.
    const std::filesystem::path disable = "/proc/sys/net/ipv6/conf/lo/disable_ipv6";
    if (std::filesystem::exists(disable)) {
        // The stream is a temporary, closed at the end of the statement, so the value has reached
        // the kernel before the next call looks.
        const auto set_disabled = [&](const char* value) {
            std::ofstream(disable) << value;
        };
        const auto ipv6_row = [&] {
            MibIpInterfaceRow row;
            row.family = kAfInet6;
            row.interface_luid = lo;
            return get_ip_interface_entry(row);
        };
        const auto v6 = route(lo, "::", 1, "::", 1);
        set_disabled("1");
        EXPECT_EQ(ipv6_row(), kErrorNotFound);
        EXPECT_EQ(create_ip_forward_entry2(v6), kErrorNotFound);
        // The same route that was refused a moment ago now goes in, which ties the refusal to the
        // switch and not to the row.
        set_disabled("0");
        EXPECT_EQ(ipv6_row(), 0u);
        EXPECT_EQ(create_ip_forward_entry2(v6), 0u);
        EXPECT_EQ(delete_ip_forward_entry2(v6), 0u);
    }
    nolt::testing::set_env("NOLT_IP_HELPER_ROUTES", nullptr);
    nolt::testing::set_env("NOLT_IP_HELPER_DIR", nullptr);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nolt::platform
