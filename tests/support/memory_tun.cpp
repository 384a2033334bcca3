#include "support/memory_tun.hpp"

#include <algorithm>

namespace nolt::testing {

void MemoryPacketDevice::push(std::vector<std::uint8_t> packet) {
    {
        std::lock_guard lock(mu_);
        in_.push_back({std::move(packet), std::nullopt});
    }
    arrived_.notify_one();
}

void MemoryPacketDevice::push_read_error(std::string text) {
    {
        std::lock_guard lock(mu_);
        in_.push_back({{}, std::move(text)});
    }
    arrived_.notify_one();
}

void MemoryPacketDevice::fail_writes(std::size_t n) {
    std::lock_guard lock(mu_);
    failing_writes_ = n;
}

std::vector<std::vector<std::uint8_t>> MemoryPacketDevice::written() const {
    std::lock_guard lock(mu_);
    return out_;
}

std::size_t MemoryPacketDevice::pending() const {
    std::lock_guard lock(mu_);
    return in_.size();
}

Result<std::optional<std::size_t>> MemoryPacketDevice::try_read(std::span<std::uint8_t> buf) {
    std::lock_guard lock(mu_);
    if (in_.empty()) return std::optional<std::size_t>();
    Entry e = std::move(in_.front());
    in_.pop_front();
    if (e.error) return fail(Error(*e.error));
    const std::size_t n = std::min(buf.size(), e.packet.size());
    std::copy_n(e.packet.begin(), n, buf.begin());
    return std::optional<std::size_t>(n);
}

awaitable<void> MemoryPacketDevice::readable() {
    {
        std::lock_guard lock(mu_);
        if (!in_.empty()) co_return;
    }
    co_await arrived_.notified();
}

awaitable<Result<void>> MemoryPacketDevice::write(std::span<const std::uint8_t> packet) {
    std::lock_guard lock(mu_);
    if (failing_writes_ > 0) {
        --failing_writes_;
        co_return fail(Error("device is gone"));
    }
    out_.emplace_back(packet.begin(), packet.end());
    co_return Result<void>{};
}

}  // namespace nolt::testing
