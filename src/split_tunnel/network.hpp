#pragma once
// Networks written "address/length", and a prefix table with longest-prefix lookup over
// IPv4 and IPv6 prefixes (kept apart: an address is compared with prefixes of its own
// family only, so an IPv4-mapped IPv6 address is an IPv6 address here).
#include "common/result.hpp"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nolt::split_tunnel {

using IpAddress = boost::asio::ip::address;

struct IpNetwork {
    IpAddress address;  // host bits zero
    std::uint8_t prefix_len = 0;

    bool contains(const IpAddress& a) const;
    std::string to_string() const;
    bool operator==(const IpNetwork&) const = default;
};

// One address in its standard text form ("invalid IP address syntax" otherwise); no zone.
Result<IpAddress> parse_ip(std::string_view text);
// A host text that already is an address: dotted IPv4, IPv6, or IPv6 in brackets as it
// appears in URLs. Such a host needs no name lookup; none for a name.
std::optional<IpAddress> address_literal(std::string_view host);
// "address/length" with zero host bits. The first failing test names the error:
// "invalid format", "invalid IP address syntax", "invalid netmask format",
// "invalid netmask", "IP network address has host bits set".
Result<IpNetwork> parse_network(std::string_view text);

template <typename V>
class PrefixTable {
public:
    // A prefix already present keeps one entry, with the newer value.
    void insert(const IpNetwork& n, V value) {
        if (n.address.is_v4()) {
            const auto [it, fresh] = v4_[n.prefix_len].insert_or_assign(n.address.to_v4().to_uint(), std::move(value));
            (void)it;
            if (fresh) ++v4_count_;
            v4_lengths_ |= std::uint64_t{1} << n.prefix_len;
        } else {
            const auto b = n.address.to_v6().to_bytes();
            const auto [it, fresh] = v6_[n.prefix_len].insert_or_assign(key6(b), std::move(value));
            (void)it;
            if (fresh) ++v6_count_;
            v6_lengths_[n.prefix_len / 64] |= std::uint64_t{1} << (n.prefix_len % 64);
        }
    }

    // The value of the longest prefix holding the address, or nullptr.
    const V* longest_match(const IpAddress& a) const {
        if (a.is_v4()) {
            const std::uint32_t x = a.to_v4().to_uint();
            for (int len = 32; len >= 0; --len) {
                if (!(v4_lengths_ >> len & 1)) continue;
                const std::uint32_t masked = len == 0 ? 0 : x & (~std::uint32_t{0} << (32 - len));
                const auto& m = v4_[len];
                if (auto it = m.find(masked); it != m.end()) return &it->second;
            }
            return nullptr;
        }
        const auto b = a.to_v6().to_bytes();
        for (int len = 128; len >= 0; --len) {
            if (!(v6_lengths_[len / 64] >> (len % 64) & 1)) continue;
            const auto& m = v6_[len];
            if (auto it = m.find(mask6(key6(b), len)); it != m.end()) return &it->second;
        }
        return nullptr;
    }
    bool contains(const IpAddress& a) const { return longest_match(a) != nullptr; }

    std::size_t v4_count() const { return v4_count_; }
    std::size_t v6_count() const { return v6_count_; }
    std::size_t size() const { return v4_count_ + v6_count_; }

private:
    struct Key6 {
        std::uint64_t hi = 0, lo = 0;
        bool operator==(const Key6&) const = default;
    };
    struct Hash6 {
        std::size_t operator()(const Key6& k) const { return std::hash<std::uint64_t>{}(k.hi * 0x9e3779b97f4a7c15ULL ^ k.lo); }
    };
    static Key6 key6(const std::array<unsigned char, 16>& b) {
        Key6 k;
        for (int i = 0; i < 8; ++i) k.hi = k.hi << 8 | b[i];
        for (int i = 8; i < 16; ++i) k.lo = k.lo << 8 | b[i];
        return k;
    }
    static Key6 mask6(Key6 k, int len) {
        if (len <= 64) {
            k.lo = 0;
            k.hi = len == 0 ? 0 : k.hi & (~std::uint64_t{0} << (64 - len));
        } else if (len < 128) {
            k.lo &= ~std::uint64_t{0} << (128 - len);
        }
        return k;
    }

    std::array<std::unordered_map<std::uint32_t, V>, 33> v4_;
    std::array<std::unordered_map<Key6, V, Hash6>, 129> v6_;
    std::uint64_t v4_lengths_ = 0;
    std::array<std::uint64_t, 3> v6_lengths_{};
    std::size_t v4_count_ = 0, v6_count_ = 0;
};

// A table of networks without values.
using NetworkTable = PrefixTable<bool>;

}  // namespace nolt::split_tunnel
