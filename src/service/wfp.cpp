// Engine primitives, filter keys and groups.
#include "service/wfp.hpp"

#include "common/log.hpp"
#include "platform/platform.hpp"

#include <fmt/format.h>

namespace nolt::service {

// Wraps the filtering engine's calls as Result and Status values, derives each filter's key from
// its content, and installs lists of filters as all-or-nothing groups. A group install opens an
// engine handle, hashes a key for each spec, builds the engine record and adds it; on success a
// guard takes over the handle, on failure the new filters are deleted and the handle is closed.
// The same spec gives the same key, so an add that finds its filter present adopts it. Provider
// and sublayer must exist before filters are added, which open_engine_with_provider sees to.
NOLT_LOG_TARGET("nolt_service::wfp");

namespace {

Error wfp_error(std::string_view call, std::uint32_t code) { return make_error("{} failed: 0x{:08X}", call, code); }

// Packs the fields into one 128-bit number with data1 on top and data4[7] in the lowest byte, the
// same layout filter_key unpacks at its end.
Fnv128 guid_as_int(const Guid& g) {
    Fnv128 v = Fnv128(g.data1) << 96 | Fnv128(g.data2) << 80 | Fnv128(g.data3) << 64;
    std::uint64_t d4 = 0;
    for (auto b : g.data4) d4 = d4 << 8 | b;
    return v | d4;
}

// Running FNV-1a state, seeded with the 128-bit offset basis in two halves because C++ has no
// 128-bit literals. The order and width of everything fed in decide the key, so changing either
// renames the filters.
struct KeyHasher {
    Fnv128 state = (Fnv128(0x6c62272e07bb0142ULL) << 64) | 0x62b821756295c58dULL;
    void bytes(const std::uint8_t* p, std::size_t n) { state = fnv1a128_update(state, p, n); }
    template <typename I>
    void le(I v, std::size_t width = sizeof(I)) {
        // Sixteen bytes fit the widest value fed in, a whole GUID. Port 853 (0x0355) goes in as 55
        // 03 whatever the host's byte order.
        std::uint8_t b[16];
        for (std::size_t i = 0; i < width; ++i) b[i] = static_cast<std::uint8_t>(static_cast<Fnv128>(v) >> (8 * i));
        bytes(b, width);
    }
    void guid(const Guid& g) { le(guid_as_int(g), 16); }
};

}  // namespace

std::string handle_text(EngineHandle h) { return fmt::format("HANDLE({:#x})", h); }

Fnv128 fnv1a128_update(Fnv128 state, const std::uint8_t* data, std::size_t n) {
    const Fnv128 prime = (Fnv128(1) << 88) + 0x13B;
    for (std::size_t i = 0; i < n; ++i) {
        // FNV-1a mixes the byte in before the multiply; what overflows 128 bits is dropped by
        // unsigned arithmetic.
        state ^= data[i];
        state *= prime;
    }
    return state;
}

// The name and description are left out of the hash, so rewording them keeps the key, and a filter
// already installed is adopted with its old text. Changing a hashed input such as a weight or port
// gives a new key, so the engine sees a different filter and the old one has to be deleted
// separately.
Guid filter_key(std::string_view label, std::uint32_t index, const FilterSpec& spec) {
    KeyHasher h;
    h.guid(kProviderKey);
    h.bytes(reinterpret_cast<const std::uint8_t*>(label.data()), label.size());
    h.le(index);
    h.guid(spec.layer);
    h.le(spec.action);
    h.le(spec.weight);
    for (const auto& c : spec.conditions) {
        // The tag tells apart conditions with equal payloads: RemotePort{53} and LocalPort{53}
        // feed the same two bytes but have tags 2 and 3.
        const auto tag = static_cast<std::uint8_t>(c.index());
        h.bytes(&tag, 1);
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                // Loopback has no payload and matches no branch, so its tag alone counts. A new
                // condition type with fields needs a branch here, or specs that differ just in
                // those fields would hash to one key.
                if constexpr (std::is_same_v<T, cond::Protocol>) h.le(v.value);
                else if constexpr (std::is_same_v<T, cond::RemotePort> || std::is_same_v<T, cond::LocalPort>)
                    h.le(v.value);
                else if constexpr (std::is_same_v<T, cond::LocalInterface>) h.le(v.luid);
                else if constexpr (std::is_same_v<T, cond::RemoteAddr>) h.bytes(v.addr.data(), 4);
                else if constexpr (std::is_same_v<T, cond::RemoteSubnet>) {
                    h.bytes(v.addr.data(), 4);
                    h.bytes(&v.prefix, 1);
                } else if constexpr (std::is_same_v<T, cond::RemoteSubnetV6>) {
                    h.bytes(v.addr.data(), 16);
                    h.bytes(&v.prefix, 1);
                }
            },
            c);
    }
    const Fnv128 r = h.state;
    Guid g;
    g.data1 = static_cast<std::uint32_t>(r >> 96);
    g.data2 = static_cast<std::uint16_t>(r >> 80);
    g.data3 = static_cast<std::uint16_t>(r >> 64);
    for (int i = 0; i < 8; ++i) g.data4[i] = static_cast<std::uint8_t>(r >> (56 - 8 * i));
    return g;
}

std::uint32_t prefix_to_mask(std::uint8_t prefix) {
    // Shifting a 32-bit value by 32 is undefined, so /0 is answered first. For prefix 12 the shift
    // is 20 and the mask 0xFFF00000; prefixes above 32 count as 32.
    if (prefix == 0) return 0;
    return 0xFFFFFFFFu << (32 - std::min<unsigned>(prefix, 32));
}

Result<EngineHandle> open_engine(std::string_view name) {
    EngineHandle h = 0;
    const std::uint32_t code = platform::fwpm_engine_open0(platform::kRpcCAuthnWinnt, h);
    if (code != 0) return fail(wfp_error("FwpmEngineOpen0", code));
    NOLT_INFO("WFP engine '{}' opened (handle {}); filters added through it will be non-dynamic", name,
              handle_text(h));
    return h;
}

// Can be repeated: an object that already exists counts as success, so each group's open may call
// this. The provider goes first because the sublayer refers to its key.
Status ensure_provider_and_sublayer(EngineHandle engine) {
    platform::FwpmProvider provider{kProviderKey, u"Nolt", u"Nolt leak-protection filters (owned by the nolt service)", 0};
    std::uint32_t code = platform::fwpm_provider_add0(engine, provider);
    if (code != 0 && code != platform::kFwpEAlreadyExists) return fail(wfp_error("FwpmProviderAdd0", code));
    platform::FwpmSublayer sublayer{
        kSublayerKey, u"Nolt blocks",
        u"Nolt leak-protection sublayer: top weight so no other product outranks these blocks", 0, kProviderKey,
        kSublayerWeight};
    code = platform::fwpm_sublayer_add0(engine, sublayer);
    if (code != 0 && code != platform::kFwpEAlreadyExists) return fail(wfp_error("FwpmSubLayerAdd0", code));
    return {};
}

Result<EngineHandle> open_engine_with_provider(std::string_view name) {
    NOLT_TRY(EngineHandle h, open_engine(name));
    // No guard owns the handle yet, so a failed setup has to close it here or it would leak.
    auto st = ensure_provider_and_sublayer(h);
    if (!st) {
        close_engine(h);
        return fail(std::move(st).error());
    }
    return h;
}

std::uint32_t close_engine(EngineHandle engine) {
    NOLT_INFO("WFP engine close requested (handle {})", handle_text(engine));
    return platform::fwpm_engine_close0(engine);
}

platform::FwpmFilter build_fwpm_filter(const Guid& key, const FilterSpec& spec) {
    platform::FwpmFilter f;
    f.filter_key = key;
    f.name = platform::widen_path(spec.name);
    f.description = platform::widen_path(spec.description);
    // Without a persistent flag the filters outlast the engine handle but not a stop of the
    // filtering engine service.
    f.flags = 0;
    f.provider_key = kProviderKey;
    f.layer_key = spec.layer;
    f.sublayer_key = kSublayerKey;
    // An explicit 64-bit weight ranks the filter within the sublayer exactly as the spec says,
    // instead of leaving the engine to pick one.
    f.weight_type = platform::kFwpUint64;
    f.weight = spec.weight;
    f.action_type = spec.action;
    for (const auto& c : spec.conditions) {
        platform::FwpmFilterCondition fc;
        // Equality is the starting value for each condition; the loopback branch replaces it with
        // a flag test.
        fc.match_type = platform::kFwpMatchEqual;
        auto& v = fc.value;
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                auto v4 = [](const Ipv4& a) {
                    return std::uint32_t(a[0]) << 24 | std::uint32_t(a[1]) << 16 | std::uint32_t(a[2]) << 8 | a[3];
                };
                if constexpr (std::is_same_v<T, cond::Loopback>) {
                    fc.field_key = platform::kConditionFlags;
                    fc.match_type = platform::kFwpMatchFlagsAllSet;
                    v.type = platform::kFwpUint32;
                    v.uint_value = platform::kFwpConditionFlagIsLoopback;
                } else if constexpr (std::is_same_v<T, cond::Protocol>) {
                    fc.field_key = platform::kConditionIpProtocol;
                    v.type = platform::kFwpUint8;
                    v.uint_value = x.value;
                } else if constexpr (std::is_same_v<T, cond::RemotePort>) {
                    fc.field_key = platform::kConditionIpRemotePort;
                    v.type = platform::kFwpUint16;
                    v.uint_value = x.value;
                } else if constexpr (std::is_same_v<T, cond::LocalPort>) {
                    fc.field_key = platform::kConditionIpLocalPort;
                    v.type = platform::kFwpUint16;
                    v.uint_value = x.value;
                } else if constexpr (std::is_same_v<T, cond::LocalInterface>) {
                    fc.field_key = platform::kConditionIpLocalInterface;
                    v.type = platform::kFwpUint64;
                    v.uint_value = x.luid;
                } else if constexpr (std::is_same_v<T, cond::RemoteAddr>) {
                    fc.field_key = platform::kConditionIpRemoteAddress;
                    v.type = platform::kFwpV4AddrMask;
                    v.v4_addr = v4(x.addr);
                    v.v4_mask = 0xFFFFFFFFu;
                } else if constexpr (std::is_same_v<T, cond::RemoteSubnet>) {
                    fc.field_key = platform::kConditionIpRemoteAddress;
                    v.type = platform::kFwpV4AddrMask;
                    v.v4_addr = v4(x.addr);  // unmasked, as given
                    v.v4_mask = prefix_to_mask(x.prefix);
                } else {
                    // This last branch serves RemoteSubnetV6 alone; a new condition type needs its
                    // own branch before it.
                    fc.field_key = platform::kConditionIpRemoteAddress;
                    v.type = platform::kFwpV6AddrMask;
                    v.v6_addr = x.addr;
                    v.v6_prefix = x.prefix;
                }
            },
            c);
        f.conditions.push_back(fc);
    }
    return f;
}

// A new and an adopted filter both return the key, so callers cannot tell them apart. That is why
// rollbacks compare against a set of keys collected beforehand.
Result<Guid> add_filter_spec(EngineHandle engine, const FilterSpec& spec, const Guid& key) {
    const auto filter = build_fwpm_filter(key, spec);
    const std::uint32_t code = platform::fwpm_filter_add0(engine, filter);
    if (code == 0) {
        NOLT_INFO("WFP filter '{}' installed (key {}, engine {})", spec.name, key.to_string(), handle_text(engine));
    } else if (code == platform::kFwpEAlreadyExists) {
        NOLT_INFO("WFP filter '{}' already installed (key {}); adopting it", spec.name, key.to_string());
    } else {
        return fail(wfp_error("FwpmFilterAdd0", code));
    }
    return key;
}

// A filter that is already gone counts as deleted, so deletes can be repeated and may overlap with
// a sweep or wipe.
Status delete_filter_by_key(EngineHandle engine, const Guid& key) {
    const std::uint32_t code = platform::fwpm_filter_delete_by_key0(engine, key);
    if (code == 0 || code == platform::kFwpEFilterNotFound) return {};
    return fail(wfp_error("FwpmFilterDeleteByKey0", code));
}

Result<std::vector<EnumeratedFilter>> enumerate_filters(EngineHandle engine) {
    platform::EnumHandle e = 0;
    std::uint32_t code = platform::fwpm_filter_create_enum_handle0(engine, e);
    if (code != 0) return fail(wfp_error("FwpmFilterCreateEnumHandle0", code));
    std::vector<EnumeratedFilter> out;
    std::vector<platform::FwpmFilter> batch;
    Result<std::vector<EnumeratedFilter>> result = std::vector<EnumeratedFilter>{};
    for (;;) {
        // Asks for up to 256 filters at a time until a batch comes back empty. An error drops what
        // was gathered, so the caller gets the full list or none; both exits use break so that the
        // enum handle is destroyed below.
        code = platform::fwpm_filter_enum0(engine, e, 256, batch);
        if (code != 0) {
            result = fail(wfp_error("FwpmFilterEnum0", code));
            break;
        }
        if (batch.empty()) {
            result = std::move(out);
            break;
        }
        for (const auto& f : batch) out.push_back({f.filter_key, f.provider_key});
    }
    platform::fwpm_filter_destroy_enum_handle0(engine, e);
    return result;
}

Result<std::vector<Guid>> list_own_filter_keys(const WipeOps& ops) {
    NOLT_TRY(EngineHandle engine, ops.open());
    // The listing is checked after the close, so the handle is released on success and failure
    // alike.
    auto listed = ops.enumerate(engine);
    ops.close(engine);
    if (!listed) return fail(std::move(listed).error());
    std::vector<Guid> keys;
    for (const auto& f : *listed)
        if (f.provider && *f.provider == kProviderKey) keys.push_back(f.key);
    return keys;
}

template <typename Ops>
GroupGuard<Ops>::~GroupGuard() {
    // A moved-from guard no longer owns the handle; closing it here too would close it twice.
    if (!live_) return;
    ops_.close(engine_);
    if (ipv6_)
        NOLT_INFO("IPv6 block: engine handle closed; {} non-dynamic filters remain until explicit delete or BFE stop",
                  keys_.size());
    else
        NOLT_INFO("WFP engine handle closed; {} non-dynamic filters remain until explicit delete or BFE stop",
                  keys_.size());
}

template <typename Ops>
Status GroupGuard<Ops>::delete_all() const {
    // Needs the handle, so it has to run before the guard is destroyed. The key list is kept, so a
    // failed call can be repeated.
    return delete_filters(engine_, keys_, ops_.del);
}

// The member definitions above are visible in this source alone, so both kinds of guard are
// instantiated here for other sources to link against.
template class GroupGuard<WfpOps>;
template class GroupGuard<Ipv6BlockOps>;

Result<FilterGroupGuard> install_filter_group(std::string_view label, const std::vector<FilterSpec>& specs,
                                              const WfpOps& ops, const KeySet& preexisting) {
    NOLT_TRY(EngineHandle engine, ops.open());
    std::vector<Guid> keys;
    for (std::uint32_t i = 0; i < specs.size(); ++i) {
        const Guid key = filter_key(label, i, specs[i]);
        auto added = ops.add(engine, specs[i], key);
        if (!added) {
            // The undo covers keys that were not there before the install: with A and B added and
            // A in preexisting, B alone is deleted. Delete errors are dropped so that the caller
            // gets the add error that caused the rollback.
            std::vector<Guid> fresh;
            for (const auto& k : keys)
                if (!preexisting.count(k)) fresh.push_back(k);
            (void)delete_filters(engine, fresh, ops.del);
            ops.close(engine);
            return fail(std::move(added).error());
        }
        keys.push_back(*added);
    }
    // From here the guard owns the handle and closes it.
    return FilterGroupGuard(std::move(keys), ops, engine, false);
}

}  // namespace nolt::service
