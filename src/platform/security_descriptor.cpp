// The parts of security descriptors and SIDs that are plain bytes and text, the same on
// every system: the SDDL reader, well-known SIDs, SID text and comparison.
#include "platform/security_descriptor.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fmt/format.h>

namespace nolt::platform {

namespace {
std::atomic<bool> g_refuse{false};
}

ForceSddlRefused::ForceSddlRefused() { g_refuse = true; }
ForceSddlRefused::~ForceSddlRefused() { g_refuse = false; }

Result<SecurityDescriptor, SystemError> convert_string_security_descriptor(std::string_view s, std::uint32_t revision) {
    if (revision != 1) return fail(SystemError{1305});
    if (g_refuse) return fail(SystemError{kErrorInvalidParameter});
    const SystemError bad{kErrorInvalidParameter};
    SecurityDescriptor sd;
    auto trustee = [&](std::string_view t, bool owner) -> bool {
        if (t == "SY") {
            if (owner) sd.owner_system = true;
            else sd.allow_system = true;
            return true;
        }
        if (t == "BA") {
            if (owner) sd.owner_admins = true;
            else sd.allow_admins = true;
            return true;
        }
        if (owner) return false;
        if (t == "WD") sd.allow_everyone = true;
        else return false;
        return true;
    };
    if (s.starts_with("O:")) {
        const auto end = s.find("D:");
        if (end == std::string_view::npos || !trustee(s.substr(2, end - 2), true)) return fail(bad);
        s.remove_prefix(end);
    }
    if (!s.starts_with("D:")) return fail(bad);
    s.remove_prefix(2);
    if (s.starts_with("P")) {
        sd.protected_dacl = true;
        s.remove_prefix(1);
    }
    while (!s.empty()) {
        // (A;;GA;;;XX) or (A;OICI;GA;;;XX): allow, generic all, trustee XX, with or without
        // inheritance by files and folders below (which a mode on one object has no use for).
        std::size_t head = 0;
        if (s.starts_with("(A;;GA;;;")) head = 9;
        else if (s.starts_with("(A;OICI;GA;;;")) head = 13;
        else return fail(bad);
        const auto close = s.find(')');
        if (close == std::string_view::npos || !trustee(s.substr(head, close - head), false)) return fail(bad);
        s.remove_prefix(close + 1);
    }
    return sd;
}

namespace {

struct SidParts {
    std::uint64_t authority = 0;
    std::vector<std::uint32_t> sub;
};

SidBytes sid_bytes(const SidParts& p) {
    SidBytes out{1, static_cast<std::uint8_t>(p.sub.size())};
    for (int shift = 40; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(p.authority >> shift));
    for (const auto s : p.sub)
        for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(s >> shift));
    return out;
}

std::optional<SidBytes> parse_sid_text(std::string_view t) {
    if (!t.starts_with("S-1-") && !t.starts_with("s-1-")) return std::nullopt;
    t.remove_prefix(4);
    SidParts p;
    bool first = true;
    while (true) {
        const auto dash = t.find('-');
        const auto part = t.substr(0, dash);
        std::uint64_t v = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
        if (part.empty() || ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
        if (first) {
            if (v >= (std::uint64_t{1} << 48)) return std::nullopt;
            p.authority = v;
            first = false;
        } else {
            if (v > 0xFFFFFFFFu || p.sub.size() == 15) return std::nullopt;
            p.sub.push_back(static_cast<std::uint32_t>(v));
        }
        if (dash == std::string_view::npos) break;
        t.remove_prefix(dash + 1);
    }
    return sid_bytes(p);
}

std::optional<SidBytes> well_known(std::uint32_t type) {
    switch (type) {
        case kWinWorldSid: return sid_bytes({1, {0}});
        case kWinCreatorOwnerSid: return sid_bytes({3, {0}});
        case kWinCreatorGroupSid: return sid_bytes({3, {1}});
        case kWinLocalSystemSid: return sid_bytes({5, {18}});
        case kWinBuiltinAdministratorsSid: return sid_bytes({5, {32, 544}});
        case kWinBuiltinUsersSid: return sid_bytes({5, {32, 545}});
        default: return std::nullopt;
    }
}

}  // namespace

std::uint32_t create_well_known_sid(std::uint32_t type, std::span<std::uint8_t> buffer, std::uint32_t& size) {
    const auto sid = well_known(type);
    if (!sid) {
        size = 0;
        return kErrorInvalidParameter;
    }
    if (buffer.size() < sid->size() || size < sid->size()) {
        size = static_cast<std::uint32_t>(sid->size());
        return kErrorInsufficientBuffer;
    }
    std::copy(sid->begin(), sid->end(), buffer.begin());
    size = static_cast<std::uint32_t>(sid->size());
    return 0;
}

Result<SidBytes, SystemError> convert_string_sid_to_sid(std::u16string_view text) {
    const auto narrow = utf16_to_utf8(text);
    if (!narrow) return fail(SystemError{kErrorInvalidSid});
    auto sid = parse_sid_text(*narrow);
    if (!sid) return fail(SystemError{kErrorInvalidSid});
    return std::move(*sid);
}

Result<std::u16string, SystemError> convert_sid_to_string_sid(std::span<const std::uint8_t> sid) {
    if (!is_valid_sid(sid)) return fail(SystemError{kErrorInvalidSid});
    std::uint64_t authority = 0;
    for (int i = 2; i < 8; ++i) authority = (authority << 8) | sid[i];
    // Authorities of 2^32 and above print in hexadecimal, as the system writes them.
    std::string out = authority >= (std::uint64_t{1} << 32) ? fmt::format("S-1-0x{:012X}", authority)
                                                            : fmt::format("S-1-{}", authority);
    for (std::size_t i = 0; i < sid[1]; ++i) {
        std::uint32_t v = 0;
        for (int b = 3; b >= 0; --b) v = (v << 8) | sid[8 + 4 * i + b];
        out += fmt::format("-{}", v);
    }
    return widen_path(out);
}

bool is_valid_sid(std::span<const std::uint8_t> sid) {
    return sid.size() >= 8 && sid[0] == 1 && sid[1] <= 15 && sid.size() >= 8 + 4 * std::size_t{sid[1]};
}

bool equal_sid(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (!is_valid_sid(a) || !is_valid_sid(b)) return false;
    // A SID ends where its sub-authorities do, whatever the buffer around it.
    const auto length = [](std::span<const std::uint8_t> s) { return 8 + 4 * std::size_t{s[1]}; };
    return std::equal(a.begin(), a.begin() + length(a), b.begin(), b.begin() + length(b));
}

SidBytes sid_from_string(std::string_view text) { return parse_sid_text(text).value_or(SidBytes{}); }

Result<const Ace*, SystemError> get_ace(const Acl& acl, std::uint32_t index) {
    if (index >= acl.aces.size()) return fail(SystemError{kErrorInvalidParameter});
    return &acl.aces[index];
}

}  // namespace nolt::platform
