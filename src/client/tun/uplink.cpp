// The uplink: adapter packets gathered into batches, each batch one encrypted message.
#include "client/tun/tun_device.hpp"

#include "client/metrics/counters.hpp"
#include "client/tun/select_order.hpp"
#include "common/buffer_pool.hpp"
#include "common/log.hpp"
#include "core/protocol/message.hpp"
#include "core/protocol/multiplex.hpp"
#include "core/protocol/packet.hpp"
#include "core/protocol/padding.hpp"

#include <array>
#include <optional>

namespace nolt::client {

NOLT_LOG_TARGET(kTunTarget);

UplinkClock UplinkClock::real() {
    UplinkClock c;
    c.now = [] { return std::chrono::steady_clock::now(); };
    // A cancelled sleep ends quietly instead of throwing: it loses a race to a packet
    // thousands of times a second, and a thrown cancellation costs more than the wait.
    c.sleep_until = [](time_point deadline) -> awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, deadline);
        (void)co_await t.async_wait(asio::as_tuple(use_awaitable));
    };
    c.unix_millis = []() -> std::uint64_t {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
        return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    };
    return c;
}

Result<void> append_packet_frame(std::vector<std::uint8_t>& batch, std::span<const std::uint8_t> packet) {
    if (auto r = core::MuxFrame::encode_into(batch, kDataFlowId, packet); !r)
        return fail(Error(fmt::format("Failed to encode data frame: {}", r.error().display())));
    return {};
}

awaitable<Result<void>> send_uplink_batch(std::vector<std::uint8_t> message, SharedRatchet& ratchet,
                                          OutgoingSender& ws) {
    auto padded = core::pad_tail(message, core::kSealedHeaderSize);
    if (!padded) co_return fail(Error(fmt::format("Padding failed: {}", padded.error().display())));
    // The lock is free nearly always (the receive loop holds it for one open at a time):
    // taking it at once spares a suspension per batch.
    std::optional<AsyncMutex::Guard> held = ratchet.mutex.try_lock();
    if (!held) held = co_await ratchet.mutex.lock();
    // A closed lock: the session is being torn down under us.
    if (!held) co_return fail(Error("Encryption failed: the session's ratchet is closed"));
    auto sealed = ratchet.state.seal_in_place(message, kUplinkPayloadType);
    held->unlock();
    if (!sealed) co_return fail(Error(fmt::format("Encryption failed: {}", sealed.error().display())));
    if (!co_await ws.send(WebSocketMessage::binary(std::move(message))))
        co_return fail(Error("WebSocket sender closed").context("Failed to send through WebSocket"));
    co_return Result<void>{};
}

awaitable<Result<void>> send_keepalive(OutgoingSender& ws, SharedRatchet& ratchet, std::uint64_t unix_millis) {
    const core::ControlMessage ping = core::Ping{unix_millis};
    auto encoded = ping.encode();
    if (!encoded) co_return fail(Error(encoded.error().display()).context("Failed to serialize Ping"));
    std::vector<std::uint8_t> message = BufferPool::take();
    message.resize(core::kSealedHeaderSize);
    if (auto r = core::MuxFrame::encode_into(message, core::kControlFlowId, encoded->span()); !r)
        co_return fail(Error(fmt::format("Failed to encode keepalive frame: {}", r.error().display())));
    co_return co_await send_uplink_batch(std::move(message), ratchet, ws);
}

namespace {

// The device's packets, read a batch at a time (one system call for all that wait) and
// handed out one by one, as try_read would, with an error after the packets before it.
class PacketReader {
public:
    static constexpr std::size_t kReadAhead = 32;

    PacketReader(platform::PacketDevice& device, std::size_t packet_room)
        : device_(device), storage_(kReadAhead * packet_room) {
        for (std::size_t i = 0; i < kReadAhead; ++i) bufs_[i] = std::span(storage_.data() + i * packet_room, packet_room);
    }

    // The next packet (valid until the call after next), nothing when none waits, or an error.
    Result<std::optional<std::span<const std::uint8_t>>> next() {
        if (next_ == count_) {
            if (!error_) {
                auto r = device_.try_read_many(bufs_, lens_);
                next_ = 0;
                count_ = r.count;
                error_ = std::move(r.error);
            }
            if (next_ == count_) {
                if (!error_) return std::optional<std::span<const std::uint8_t>>();
                Error e = std::move(*error_);
                error_.reset();
                return fail(std::move(e));
            }
        }
        const std::size_t i = next_++;
        return std::optional<std::span<const std::uint8_t>>(std::span<const std::uint8_t>(bufs_[i].data(), lens_[i]));
    }

private:
    platform::PacketDevice& device_;
    std::vector<std::uint8_t> storage_;
    std::array<std::span<std::uint8_t>, kReadAhead> bufs_{};
    std::array<std::size_t, kReadAhead> lens_{};
    std::size_t next_ = 0;
    std::size_t count_ = 0;
    std::optional<Error> error_;
};

void trace_first_packet(std::span<const std::uint8_t> packet) {
    if (!log::enabled(spdlog::level::trace, kTunTarget)) return;
    auto info = core::PacketInfo::parse(packet);
    if (!info) return;
    NOLT_LOG(spdlog::level::trace, "TUN -> Tunnel: {} {}:{} -> {}:{}", info->protocol, info->src_ip.to_string(),
           info->src_port.value_or(0), info->dst_ip.to_string(), info->dst_port.value_or(0));
}

}  // namespace

awaitable<Result<void>> TunDevice::run_uplink(std::shared_ptr<platform::PacketDevice> device, OutgoingSender ws,
                                              std::shared_ptr<SharedRatchet> ratchet,
                                              Watch<bool>::Receiver stop) const {
    using namespace asio::experimental::awaitable_operators;
    const std::size_t mtu = config_.mtu;
    PacketReader reader(*device, mtu + kReadBufferExtra);
    // The first tick falls due one period after the start; overdue ticks are each
    // delivered in turn, and traffic never postpones them.
    auto next_tick = clock_.now() + kKeepalivePeriod;
    SelectOrder order;

    // One batch from the packet `first` already read, its frames laid out in a pooled
    // buffer behind room for the message header: padded, sealed and sent from it.
    auto send_batch = [&](std::span<const std::uint8_t> first) -> awaitable<Result<void>> {
        std::vector<std::uint8_t> batch = BufferPool::take();
        batch.resize(core::kSealedHeaderSize);
        const auto framed = [&batch] { return batch.size() - core::kSealedHeaderSize; };
        metrics::record_bytes_up(first.size());
        trace_first_packet(first);
        if (auto r = append_packet_frame(batch, first); !r) co_return r;
        std::size_t count = 1;
        std::optional<UplinkClock::time_point> deadline;
        while (count < kBatchPacketLimit && framed() + core::kFrameHeaderSize + mtu <= kBatchBound) {
            if (deadline && clock_.now() >= *deadline) break;
            auto r = reader.next();
            if (!r) {
                NOLT_LOG(spdlog::level::err, "Failed to read from TUN device: {}", r.error().one_line());
                break;
            }
            if (!*r) {
                // Only a batch that already holds a second packet waits for company.
                if (!deadline) break;
                auto woke = co_await (device->readable() || clock_.sleep_until(*deadline));
                if (woke.index() == 1) break;
                continue;
            }
            const auto packet = **r;
            if (packet.empty()) break;
            metrics::record_bytes_up(packet.size());
            if (auto a = append_packet_frame(batch, packet); !a) co_return a;
            ++count;
            if (!deadline) deadline = clock_.now() + kCollectWindow;
        }
        if (count > 1) NOLT_LOG(spdlog::level::trace, "TUN uplink: sending batch of {} packets", count);
        co_return co_await send_uplink_batch(std::move(batch), *ratchet, ws);
    };

    enum Event { StopEvent, TickEvent, PacketEvent };
    for (;;) {
        // What is ready now, looked at in a fresh random order each time.
        std::optional<Event> fired;
        std::span<const std::uint8_t> packet;
        std::optional<Error> read_error;
        for (int e : order.next()) {
            if (e == StopEvent && stop.has_changed()) fired = StopEvent;
            else if (e == TickEvent && clock_.now() >= next_tick) fired = TickEvent;
            else if (e == PacketEvent) {
                auto r = reader.next();
                if (!r) {
                    read_error = std::move(r).error();
                    fired = PacketEvent;
                } else if (*r) {
                    packet = **r;
                    fired = PacketEvent;
                }
            }
            if (fired) break;
        }
        if (!fired) {
            auto woke = co_await (stop.changed() || clock_.sleep_until(next_tick) || device->readable());
            // A closed stop watch means its owner is gone: nobody is left to stop us later.
            if (woke.index() == 0 && !std::get<0>(woke)) {
                NOLT_LOG(spdlog::level::info, "TUN uplink received shutdown signal, stopping");
                co_return Result<void>{};
            }
            if (woke.index() == 0 && stop.get()) {
                NOLT_LOG(spdlog::level::info, "TUN uplink received shutdown signal, stopping");
                co_return Result<void>{};
            }
            continue;
        }
        switch (*fired) {
            case StopEvent:
                if (stop.get()) {
                    NOLT_LOG(spdlog::level::info, "TUN uplink received shutdown signal, stopping");
                    co_return Result<void>{};
                }
                break;
            case TickEvent: {
                next_tick += kKeepalivePeriod;
                auto r = co_await send_keepalive(ws, *ratchet, clock_.unix_millis());
                if (!r) {
                    NOLT_LOG(spdlog::level::err, "Keepalive failed, tunnel is dead: {}", r.error().one_line());
                    co_return fail(Error("Tunnel writer closed"));
                }
                NOLT_LOG(spdlog::level::trace, "Keepalive sent");
                break;
            }
            case PacketEvent:
                if (read_error) {
                    NOLT_LOG(spdlog::level::err, "Failed to read from TUN device: {}", read_error->one_line());
                    co_await clock_.sleep_until(clock_.now() + kReadErrorPause);
                } else if (!packet.empty()) {
                    if (auto r = co_await send_batch(packet); !r) co_return r;
                }
                break;
        }
    }
}

}  // namespace nolt::client
