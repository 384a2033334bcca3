#include "platform/descriptor_limit.hpp"

#include "platform/file.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace nolt::platform {

namespace {

static_assert(RLIM_INFINITY == kUnlimitedDescriptors, "an unlimited rlimit reads as unlimited descriptors");

std::optional<std::uint64_t> read_nr_open() {
    auto read = file::read_all("/proc/sys/fs/nr_open", 64);
    if (!read) return std::nullopt;
    std::string text = std::move(read).value();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v == 0) return std::nullopt;
    return v;
}

std::error_code get_limit(DescriptorLimit& out) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return {errno, std::system_category()};
    out = {lim.rlim_cur, lim.rlim_max};
    return {};
}

std::error_code set_limit(const DescriptorLimit& limit) {
    const rlimit lim{static_cast<rlim_t>(limit.soft), static_cast<rlim_t>(limit.hard)};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return {errno, std::system_category()};
    return {};
}

}  // namespace

const DescriptorLimitOps& system_descriptor_limit() {
    static const DescriptorLimitOps ops{get_limit, set_limit, read_nr_open};
    return ops;
}

}  // namespace nolt::platform
