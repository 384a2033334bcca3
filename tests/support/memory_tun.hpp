#pragma once
// A packet device in memory: packets (and read failures) queued by the test come out of
// its reads in order; what is written to it is kept for the test to look at, and a write
// can be made to fail on command.
#include "common/async.hpp"
#include "platform/tun_adapter.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nolt::testing {

class MemoryPacketDevice final : public platform::PacketDevice {
public:
    // One packet for the reader (an empty one reads as length 0).
    void push(std::vector<std::uint8_t> packet);
    // The next read fails with this text.
    void push_read_error(std::string text);
    // The next n writes fail.
    void fail_writes(std::size_t n);
    std::vector<std::vector<std::uint8_t>> written() const;
    std::size_t pending() const;

    Result<std::optional<std::size_t>> try_read(std::span<std::uint8_t> buf) override;
    awaitable<void> readable() override;
    awaitable<Result<void>> write(std::span<const std::uint8_t> packet) override;
    Result<std::string> name() const override { return std::string("mem0"); }
    Result<std::uint32_t> index() const override { return 7; }

private:
    struct Entry {
        std::vector<std::uint8_t> packet;
        std::optional<std::string> error;
    };
    mutable std::mutex mu_;
    std::deque<Entry> in_;
    std::vector<std::vector<std::uint8_t>> out_;
    std::size_t failing_writes_ = 0;
    Notify arrived_;
};

}  // namespace nolt::testing
