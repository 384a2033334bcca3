#include "platform/ip_helper.hpp"

#include "platform/file.hpp"
#include "common/record.hpp"
#include "platform/netlink.hpp"
#include "platform/state_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <net/if.h>

namespace nolt::platform {

namespace {

// What the file keeps: the model minus what the kernel already says.
struct StoredInterface {
    std::uint64_t luid = 0;
    bool automatic_v4 = true;
    std::uint32_t metric_v4 = 25;
    bool automatic_v6 = true;
    std::uint32_t metric_v6 = 25;
    std::string dns_v4;
    std::string dns_v6;
};
struct StoredAddress {
    std::uint64_t luid = 0;
    std::string address;
    std::uint32_t dad_state = 4;
};
struct StoredRoute {
    std::uint64_t luid = 0;
    std::string prefix;
    std::uint8_t prefix_length = 0;
    std::string next_hop;
    std::uint32_t metric = 0;
    std::uint32_t protocol = 0;
};
struct StoredState {
    std::vector<StoredInterface> interfaces;
    std::vector<StoredAddress> addresses;
    std::vector<StoredRoute> routes;
};

constexpr auto describe_record(record::type_tag<StoredInterface>) {
    using T = StoredInterface;
    using namespace record;
    return define_record<T>("StoredInterface", field("luid", &T::luid, required), field("automatic_v4", &T::automatic_v4),
                            field("metric_v4", &T::metric_v4), field("automatic_v6", &T::automatic_v6),
                            field("metric_v6", &T::metric_v6), field("dns_v4", &T::dns_v4), field("dns_v6", &T::dns_v6));
}
constexpr auto describe_record(record::type_tag<StoredAddress>) {
    using T = StoredAddress;
    using namespace record;
    return define_record<T>("StoredAddress", field("luid", &T::luid, required), field("address", &T::address, required),
                            field("dad_state", &T::dad_state));
}
constexpr auto describe_record(record::type_tag<StoredRoute>) {
    using T = StoredRoute;
    using namespace record;
    return define_record<T>("StoredRoute", field("luid", &T::luid, required), field("prefix", &T::prefix, required),
                            field("prefix_length", &T::prefix_length), field("next_hop", &T::next_hop),
                            field("metric", &T::metric), field("protocol", &T::protocol));
}
constexpr auto describe_record(record::type_tag<StoredState>) {
    using T = StoredState;
    using namespace record;
    return define_record<T>("StoredState", field("interfaces", &T::interfaces), field("addresses", &T::addresses),
                            field("routes", &T::routes));
}

constexpr char kStateFileName[] = "ip_helper.json";

std::optional<boost::asio::ip::address> parse_address(const std::string& text) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(text, ec);
    if (ec) return std::nullopt;
    return a;
}

MibIpInterfaceRow default_row(std::uint16_t family, const ModelInterface& i, unsigned mtu, bool automatic,
                              std::uint32_t metric) {
    MibIpInterfaceRow r;
    r.family = family;
    r.interface_luid = i.luid;
    r.interface_index = i.index;
    r.max_reassembly_size = 65535;
    r.use_automatic_metric = automatic;
    r.metric = metric;
    r.nl_mtu = mtu;
    r.connected = i.oper_status == kIfOperStatusUp;
    r.use_neighbor_unreachability_detection = family == kAfInet6;
    r.supports_neighbor_discovery = family == kAfInet6;
    r.dad_transmits = family == kAfInet6 ? 1 : 0;
    r.base_reachable_time = 30000;
    r.retransmit_time = 1000;
    r.path_mtu_discovery_timeout = 600000;
    r.site_prefix_length = family == kAfInet6 ? 64 : 0;
    return r;
}

bool ipv6_enabled(const std::string& name) {
    auto text = file::read_all(std::filesystem::path("/proc/sys/net/ipv6/conf") / name / "disable_ipv6", 64);
    return text && !text->empty() && (*text)[0] == '0';
}

// The model as the kernel and the stored overrides make it.
IpHelperModel load_model(const StoredState& stored) {
    IpHelperModel m;
    for (const auto& l : kernel_links()) {
        ModelInterface i;
        i.index = static_cast<std::uint32_t>(l.index);
        i.type = if_type_of(l.arphrd);
        i.luid = luid_of(i.type, i.index);
        i.name = l.name;
        i.guid = interface_guid_of(l.name, i.index);
        const bool up = (l.flags & IFF_UP) && (l.flags & IFF_RUNNING);
        i.oper_status = up ? kIfOperStatusUp : kIfOperStatusDown;
        i.media_connect_state = up ? 1 : 2;
        const auto* s = [&]() -> const StoredInterface* {
            for (const auto& x : stored.interfaces)
                if (x.luid == i.luid) return &x;
            return nullptr;
        }();
        const StoredInterface defaults{};
        const StoredInterface& o = s ? *s : defaults;
        i.ipv4 = default_row(kAfInet, i, l.mtu, o.automatic_v4, o.metric_v4);
        if (ipv6_enabled(l.name)) i.ipv6 = default_row(kAfInet6, i, l.mtu, o.automatic_v6, o.metric_v6);
        i.dns_ipv4 = widen_path(o.dns_v4);
        i.dns_ipv6 = widen_path(o.dns_v6);
        m.interfaces.push_back(std::move(i));
    }
    for (const auto& k : kernel_addresses()) {
        auto* i = m.find_index(static_cast<std::uint32_t>(k.index));
        if (!i) continue;
        ModelAddress a{i->luid, k.address, k.prefix_length,
                       k.duplicate   ? DadState::Duplicate
                       : k.tentative ? DadState::Tentative
                                     : DadState::Preferred};
        for (const auto& s : stored.addresses)
            if (s.luid == a.luid && parse_address(s.address) == a.address) a.dad_state = DadState(s.dad_state);
        m.addresses.push_back(std::move(a));
    }
    for (const auto& k : kernel_routes()) {
        auto* i = m.find_index(static_cast<std::uint32_t>(k.oif));
        if (!i) continue;
        MibIpForwardRow2 r;
        r.interface_luid = i->luid;
        r.interface_index = i->index;
        r.destination_prefix = {SockaddrInet::from(k.destination), k.prefix_length};
        r.next_hop = SockaddrInet::from(k.gateway ? *k.gateway : k.destination.is_v4() ? boost::asio::ip::address(boost::asio::ip::address_v4::any())
                                                                                   : boost::asio::ip::address(boost::asio::ip::address_v6::any()));
        r.valid_lifetime = r.preferred_lifetime = kInfiniteLifetime;
        r.metric = k.priority;
        r.protocol = 2;  // MIB_IPPROTO_LOCAL: the system's own
        m.system_routes.push_back(r);
    }
    for (const auto& s : stored.routes) {
        auto prefix = parse_address(s.prefix);
        auto hop = parse_address(s.next_hop);
        auto* i = m.find_luid(s.luid);
        if (!prefix || !hop) continue;
        MibIpForwardRow2 r;
        r.interface_luid = s.luid;
        r.interface_index = i ? i->index : 0;
        r.destination_prefix = {SockaddrInet::from(*prefix), s.prefix_length};
        r.next_hop = SockaddrInet::from(*hop);
        r.site_prefix_length = 0;
        r.valid_lifetime = r.preferred_lifetime = kInfiniteLifetime;
        r.metric = s.metric;
        r.protocol = s.protocol;
        m.routes.push_back(r);
    }
    return m;
}

StoredState store_model(const IpHelperModel& m, const StoredState& before) {
    StoredState out;
    for (const auto& i : m.interfaces) {
        StoredInterface s;
        s.luid = i.luid;
        if (i.ipv4) s.automatic_v4 = i.ipv4->use_automatic_metric, s.metric_v4 = i.ipv4->metric;
        if (i.ipv6) s.automatic_v6 = i.ipv6->use_automatic_metric, s.metric_v6 = i.ipv6->metric;
        s.dns_v4 = narrow_path(i.dns_ipv4);
        s.dns_v6 = narrow_path(i.dns_ipv6);
        out.interfaces.push_back(std::move(s));
    }
    // Interfaces that are gone for now keep what they had, as Windows keeps the settings of
    // an adapter that is unplugged.
    for (const auto& s : before.interfaces)
        if (std::none_of(out.interfaces.begin(), out.interfaces.end(), [&](const auto& x) { return x.luid == s.luid; }))
            out.interfaces.push_back(s);
    for (const auto& a : m.addresses)
        if (a.dad_state != DadState::Preferred)
            out.addresses.push_back({a.luid, a.address.to_string(), static_cast<std::uint32_t>(a.dad_state)});
        else
            for (const auto& s : before.addresses)
                if (s.luid == a.luid && parse_address(s.address) == a.address)
                    out.addresses.push_back({a.luid, a.address.to_string(), 4});
    for (const auto& r : m.routes) {
        StoredRoute s;
        s.luid = r.interface_luid;
        s.prefix = r.destination_prefix.prefix.to_address()->to_string();
        s.prefix_length = r.destination_prefix.prefix_length;
        s.next_hop = r.next_hop.to_address()->to_string();
        s.metric = r.metric;
        s.protocol = r.protocol;
        out.routes.push_back(std::move(s));
    }
    return out;
}

class FileIpHelper final : public IpHelperBackend {
public:
    bool kernel_routes() const override {
        const char* v = std::getenv("NOLT_IP_HELPER_ROUTES");
        return v && std::string_view(v) == "kernel";
    }
    std::uint32_t with_state(const std::function<std::uint32_t(IpHelperModel&, bool& changed)>& op) override {
        StateFile file(ip_helper_state_dir(), kStateFileName);
        auto locked = file.lock();
        if (!locked) return locked.error().code;
        auto text = file.read();
        if (!text) return text.error().code;
        StoredState stored;
        if (!text->empty()) {
            auto parsed = record::from_json<StoredState>(*text);
            if (!parsed) return kErrorInvalidData;
            stored = std::move(parsed).value();
        }
        IpHelperModel model = load_model(stored);
        bool changed = false;
        const std::uint32_t code = op(model, changed);
        if (changed) {
            auto written = file.replace(record::to_json(store_model(model, stored)));
            if (!written) return written.error().code;
        }
        return code;
    }
};

std::mutex g_backend_mutex;
std::shared_ptr<IpHelperBackend> g_backend_override;

std::shared_ptr<IpHelperBackend> backend() {
    std::lock_guard lock(g_backend_mutex);
    if (g_backend_override) return g_backend_override;
    static const auto file_backend = std::make_shared<FileIpHelper>();
    return file_backend;
}

bool prefix_contains(const IpAddressPrefix& p, const SockaddrInet& a) {
    if (p.prefix.family != a.family) return false;
    const unsigned max = a.family == kAfInet ? 32 : 128;
    if (p.prefix_length > max) return false;
    unsigned bits = p.prefix_length;
    for (unsigned i = 0; bits > 0; ++i) {
        const unsigned take = std::min(bits, 8u);
        const auto mask = static_cast<std::uint8_t>(0xFF << (8 - take));
        if ((p.prefix.addr[i] & mask) != (a.addr[i] & mask)) return false;
        bits -= take;
    }
    return true;
}

ModelInterface* find_row_interface(IpHelperModel& m, std::uint64_t luid, std::uint32_t index) {
    return luid != 0 ? m.find_luid(luid) : m.find_index(index);
}

std::optional<MibIpInterfaceRow>* family_row(ModelInterface& i, std::uint16_t family) {
    if (family == kAfInet) return &i.ipv4;
    if (family == kAfInet6) return &i.ipv6;
    return nullptr;
}

KernelRoute kernel_route_of(const MibIpForwardRow2& r, const ModelInterface& i) {
    KernelRoute k;
    k.destination = *r.destination_prefix.prefix.to_address();
    k.prefix_length = r.destination_prefix.prefix_length;
    if (auto hop = r.next_hop.to_address(); hop && !hop->is_unspecified()) k.gateway = *hop;
    k.oif = static_cast<int>(i.index);
    k.priority = r.metric;
    return k;
}

bool same_route(const MibIpForwardRow2& a, const MibIpForwardRow2& b) {
    return a.interface_luid == b.interface_luid && a.destination_prefix == b.destination_prefix &&
           a.next_hop.family == b.next_hop.family && a.next_hop.addr == b.next_hop.addr;
}

// A name-server text as SetInterfaceDnsSettings reads it: addresses joined by commas, all of
// the family the flags name.
bool valid_name_servers(const std::u16string& text, bool ipv6) {
    const std::string s = narrow_path(text);
    if (s.empty()) return true;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = s.find(',', start);
        const auto a = parse_address(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!a || a->is_v6() != ipv6) return false;
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

}  // namespace

ModelInterface* IpHelperModel::find_luid(std::uint64_t luid) {
    for (auto& i : interfaces)
        if (i.luid == luid) return &i;
    return nullptr;
}
ModelInterface* IpHelperModel::find_index(std::uint32_t index) {
    for (auto& i : interfaces)
        if (i.index == index) return &i;
    return nullptr;
}

Guid interface_guid_of(std::string_view name, std::uint32_t index) {
    // Two FNV-1a 64 hashes with different offsets: stable across runs and machines.
    auto fnv = [&](std::uint64_t h) {
        for (unsigned char c : name) h = (h ^ c) * 0x100000001b3ull;
        for (int shift = 0; shift < 32; shift += 8) h = (h ^ ((index >> shift) & 0xFF)) * 0x100000001b3ull;
        return h;
    };
    const std::uint64_t a = fnv(0xcbf29ce484222325ull), b = fnv(0x84222325cbf29ce4ull);
    Guid g;
    g.data1 = static_cast<std::uint32_t>(a >> 32);
    g.data2 = static_cast<std::uint16_t>(a >> 16);
    g.data3 = static_cast<std::uint16_t>((a & 0x0FFF) | 0x4000);
    for (int i = 0; i < 8; ++i) g.data4[i] = static_cast<std::uint8_t>(b >> (56 - 8 * i));
    g.data4[0] = static_cast<std::uint8_t>((g.data4[0] & 0x3F) | 0x80);
    return g;
}

std::filesystem::path ip_helper_state_dir() {
    if (const char* dir = std::getenv("NOLT_IP_HELPER_DIR"); dir && *dir) return dir;
    return "/run/nolt-ip-helper";
}

ScopedIpHelperBackend::ScopedIpHelperBackend(std::shared_ptr<IpHelperBackend> b) {
    std::lock_guard lock(g_backend_mutex);
    g_backend_override = std::move(b);
}
ScopedIpHelperBackend::~ScopedIpHelperBackend() {
    std::lock_guard lock(g_backend_mutex);
    g_backend_override.reset();
}

std::uint32_t MemoryIpHelper::with_state(const std::function<std::uint32_t(IpHelperModel&, bool&)>& op) {
    bool changed = false;
    return op(model, changed);
}
std::uint32_t MemoryIpHelper::on_call(const char* call) {
    calls.emplace_back(call);
    const auto it = fail.find(call);
    return it == fail.end() ? 0 : it->second;
}

std::uint32_t create_ip_forward_entry2(const MibIpForwardRow2& row) {
    auto b = backend();
    if (auto code = b->on_call("CreateIpForwardEntry2")) return code;
    return b->with_state([&](IpHelperModel& m, bool& changed) -> std::uint32_t {
        auto* i = find_row_interface(m, row.interface_luid, row.interface_index);
        const auto family = row.destination_prefix.prefix.family;
        if (!i || (family != kAfInet && family != kAfInet6) || row.next_hop.family != family ||
            row.destination_prefix.prefix_length > (family == kAfInet ? 32 : 128))
            return kErrorInvalidParameter;
        // Without an IP interface of the route's family (IPv6 turned off on the link) the
        // interface is not found for that family, as Windows answers.
        if (!family_row(*i, family)->has_value()) return kErrorNotFound;
        MibIpForwardRow2 r = row;
        r.interface_luid = i->luid;
        r.interface_index = i->index;
        if (b->kernel_routes()) {
            const int err = add_kernel_route(kernel_route_of(r, *i));
            if (err == EEXIST) return kErrorObjectAlreadyExists;
            return err == 0 ? 0u : (err == ENETUNREACH || err == EINVAL ? kErrorInvalidParameter : win32_from_errno(err));
        }
        for (const auto* list : {&m.routes, &m.system_routes})
            for (const auto& x : *list)
                if (same_route(x, r)) return kErrorObjectAlreadyExists;
        m.routes.push_back(r);
        changed = true;
        return 0;
    });
}

std::uint32_t delete_ip_forward_entry2(const MibIpForwardRow2& row) {
    auto b = backend();
    if (auto code = b->on_call("DeleteIpForwardEntry2")) return code;
    return b->with_state([&](IpHelperModel& m, bool& changed) -> std::uint32_t {
        MibIpForwardRow2 key = row;
        if (key.interface_luid == 0)
            if (auto* i = m.find_index(row.interface_index)) key.interface_luid = i->luid;
        if (b->kernel_routes()) {
            auto* i = m.find_luid(key.interface_luid);
            if (!i || !key.destination_prefix.prefix.to_address()) return kErrorNotFound;
            const int err = delete_kernel_route(kernel_route_of(key, *i));
            if (err == ESRCH) return kErrorNotFound;
            return err == 0 ? 0u : win32_from_errno(err);
        }
        const auto it = std::find_if(m.routes.begin(), m.routes.end(), [&](const auto& x) { return same_route(x, key); });
        if (it == m.routes.end()) {
            // The model may not change the system's own table.
            for (const auto& x : m.system_routes)
                if (same_route(x, key)) return kErrorAccessDenied;
            return kErrorNotFound;
        }
        m.routes.erase(it);
        changed = true;
        return 0;
    });
}

std::uint32_t get_ip_forward_table2(std::uint16_t family, std::vector<MibIpForwardRow2>& table) {
    auto b = backend();
    if (auto code = b->on_call("GetIpForwardTable2")) return code;
    return b->with_state([&](IpHelperModel& m, bool&) -> std::uint32_t {
        table.clear();
        for (const auto* list : {&m.system_routes, &m.routes})
            for (const auto& r : *list)
                if (family == 0 || r.destination_prefix.prefix.family == family) table.push_back(r);
        return 0;
    });
}

std::uint32_t get_best_route2(const std::uint64_t* interface_luid, std::uint32_t interface_index,
                              const SockaddrInet*, const SockaddrInet& destination, std::uint32_t,
                              MibIpForwardRow2& best_route, SockaddrInet& best_source) {
    auto b = backend();
    if (auto code = b->on_call("GetBestRoute2")) return code;
    return b->with_state([&](IpHelperModel& m, bool&) -> std::uint32_t {
        if (destination.family != kAfInet && destination.family != kAfInet6) return kErrorInvalidParameter;
        const MibIpForwardRow2* best = nullptr;
        std::uint64_t best_cost = 0;
        for (const auto* list : {&m.routes, &m.system_routes}) {
            for (const auto& r : *list) {
                if (interface_luid && *interface_luid != 0 && r.interface_luid != *interface_luid) continue;
                if (interface_index != 0 && r.interface_index != interface_index) continue;
                if (!prefix_contains(r.destination_prefix, destination)) continue;
                auto* i = m.find_luid(r.interface_luid);
                if (!i || i->oper_status != kIfOperStatusUp) continue;
                const auto* row = family_row(*i, destination.family);
                if (!row || !row->has_value()) continue;
                const std::uint64_t cost = std::uint64_t(r.metric) + (*row)->metric;
                if (!best || r.destination_prefix.prefix_length > best->destination_prefix.prefix_length ||
                    (r.destination_prefix.prefix_length == best->destination_prefix.prefix_length && cost < best_cost)) {
                    best = &r;
                    best_cost = cost;
                }
            }
        }
        if (!best) return kErrorNetworkUnreachable;
        best_route = *best;
        best_source = SockaddrInet{};
        best_source.family = destination.family;
        for (const auto& a : m.addresses)
            if (a.luid == best->interface_luid && SockaddrInet::from(a.address).family == destination.family) {
                best_source = SockaddrInet::from(a.address);
                break;
            }
        return 0;
    });
}

std::uint32_t get_ip_interface_entry(MibIpInterfaceRow& row) {
    auto b = backend();
    if (auto code = b->on_call("GetIpInterfaceEntry")) return code;
    return b->with_state([&](IpHelperModel& m, bool&) -> std::uint32_t {
        auto* i = find_row_interface(m, row.interface_luid, row.interface_index);
        if (!i) return kErrorNotFound;
        const auto* r = family_row(*i, row.family);
        if (!r) return kErrorInvalidParameter;
        if (!r->has_value()) return kErrorNotFound;
        row = **r;
        return 0;
    });
}

std::uint32_t set_ip_interface_entry(const MibIpInterfaceRow& row) {
    auto b = backend();
    if (auto code = b->on_call("SetIpInterfaceEntry")) return code;
    return b->with_state([&](IpHelperModel& m, bool& changed) -> std::uint32_t {
        auto* i = find_row_interface(m, row.interface_luid, row.interface_index);
        if (!i) return kErrorNotFound;
        auto* r = family_row(*i, row.family);
        if (!r) return kErrorInvalidParameter;
        if (!r->has_value()) return kErrorNotFound;
        // An IPv4 row carries no site prefix; Windows refuses one that names any.
        if (row.family == kAfInet && row.site_prefix_length != 0) return kErrorInvalidParameter;
        auto& stored = **r;
        stored.use_automatic_metric = row.use_automatic_metric;
        stored.metric = row.metric;
        if (row.nl_mtu != 0) stored.nl_mtu = row.nl_mtu;  // 0 leaves the MTU as it is
        changed = true;
        return 0;
    });
}

void initialize_ip_interface_entry(MibIpInterfaceRow& row) { row = MibIpInterfaceRow{}; }

std::uint32_t get_if_entry2(MibIfRow2& row) {
    auto b = backend();
    if (auto code = b->on_call("GetIfEntry2")) return code;
    return b->with_state([&](IpHelperModel& m, bool&) -> std::uint32_t {
        auto* i = find_row_interface(m, row.interface_luid, row.interface_index);
        if (!i) return kErrorFileNotFound;
        row.interface_luid = i->luid;
        row.interface_index = i->index;
        row.interface_guid = i->guid;
        row.type = i->type;
        row.oper_status = i->oper_status;
        row.media_connect_state = i->media_connect_state;
        return 0;
    });
}

std::uint32_t convert_interface_index_to_luid(std::uint32_t index, std::uint64_t& luid) {
    auto b = backend();
    if (auto code = b->on_call("ConvertInterfaceIndexToLuid")) return code;
    return b->with_state([&](IpHelperModel& m, bool&) -> std::uint32_t {
        auto* i = m.find_index(index);
        if (!i) return kErrorFileNotFound;
        luid = i->luid;
        return 0;
    });
}

std::uint32_t convert_interface_luid_to_index(std::uint64_t luid, std::uint32_t& index) {
    auto b = backend();
    if (auto code = b->on_call("ConvertInterfaceLuidToIndex")) return code;
    return b->with_state([&](IpHelperModel& m, bool&) -> std::uint32_t {
        auto* i = m.find_luid(luid);
        if (!i) return kErrorFileNotFound;
        index = i->index;
        return 0;
    });
}

std::uint32_t get_unicast_ip_address_entry(MibUnicastIpAddressRow& row) {
    auto b = backend();
    if (auto code = b->on_call("GetUnicastIpAddressEntry")) return code;
    return b->with_state([&](IpHelperModel& m, bool&) -> std::uint32_t {
        const auto wanted = row.address.to_address();
        if (!wanted) return kErrorInvalidParameter;
        for (const auto& a : m.addresses) {
            if (a.address != *wanted) continue;
            if (row.interface_luid != 0 && a.luid != row.interface_luid) continue;
            auto* i = m.find_luid(a.luid);
            row.interface_luid = a.luid;
            row.interface_index = i ? i->index : 0;
            row.on_link_prefix_length = a.prefix_length;
            row.valid_lifetime = row.preferred_lifetime = kInfiniteLifetime;
            row.dad_state = a.dad_state;
            return 0;
        }
        return kErrorFileNotFound;
    });
}

std::uint32_t set_unicast_ip_address_entry(const MibUnicastIpAddressRow& row) {
    auto b = backend();
    if (auto code = b->on_call("SetUnicastIpAddressEntry")) return code;
    return b->with_state([&](IpHelperModel& m, bool& changed) -> std::uint32_t {
        const auto wanted = row.address.to_address();
        if (!wanted) return kErrorInvalidParameter;
        for (auto& a : m.addresses) {
            if (a.address != *wanted || a.luid != row.interface_luid) continue;
            a.dad_state = row.dad_state;
            changed = true;
            return 0;
        }
        return kErrorNotFound;
    });
}

std::uint32_t create_unicast_ip_address_entry(const MibUnicastIpAddressRow& row) {
    auto b = backend();
    if (auto code = b->on_call("CreateUnicastIpAddressEntry")) return code;
    return b->with_state([&](IpHelperModel& m, bool& changed) -> std::uint32_t {
        const auto wanted = row.address.to_address();
        if (!wanted) return kErrorInvalidParameter;
        if (!m.find_luid(row.interface_luid)) return kErrorNotFound;
        for (const auto& a : m.addresses)
            if (a.address == *wanted && a.luid == row.interface_luid) return kErrorObjectAlreadyExists;
        m.addresses.push_back({row.interface_luid, *wanted, row.on_link_prefix_length, row.dad_state});
        changed = true;
        return 0;
    });
}

std::uint32_t set_interface_dns_settings(const Guid& interface_guid, const DnsInterfaceSettings& settings) {
    auto b = backend();
    if (auto code = b->on_call("SetInterfaceDnsSettings")) return code;
    if (!b->has_call("SetInterfaceDnsSettings")) return kErrorProcNotFound;
    return b->with_state([&](IpHelperModel& m, bool& changed) -> std::uint32_t {
        if (settings.version != kDnsInterfaceSettingsVersion1) return kErrorInvalidParameter;
        auto it = std::find_if(m.interfaces.begin(), m.interfaces.end(),
                               [&](const auto& i) { return i.guid == interface_guid; });
        if (it == m.interfaces.end()) return kErrorFileNotFound;
        if (!(settings.flags & kDnsSettingNameserver)) return 0;
        const bool ipv6 = (settings.flags & kDnsSettingIpv6) != 0;
        if (!valid_name_servers(settings.name_server, ipv6)) return kErrorInvalidParameter;
        (ipv6 ? it->dns_ipv6 : it->dns_ipv4) = settings.name_server;
        changed = true;
        return 0;
    });
}

bool has_set_interface_dns_settings() { return backend()->has_call("SetInterfaceDnsSettings"); }

}  // namespace nolt::platform
