// The downlink: every data frame the receive loop decrypted, written to the adapter.
#include "client/tun/tun_device.hpp"

#include "client/metrics/counters.hpp"
#include "client/tun/select_order.hpp"
#include "common/log.hpp"
#include "core/protocol/packet.hpp"

namespace nolt::client {

NOLT_LOG_TARGET(kTunTarget);

namespace {

// The receiver goes with the downlink: closing it tells the receive loop nobody reads.
struct CloseOnExit {
    std::shared_ptr<FrameQueue> q;
    ~CloseOnExit() { q->close(); }
};

}  // namespace

namespace {

// Ends when the stop signal turns true or its watch is closed (its owner is gone, so
// nobody could stop the downlink later).
awaitable<void> stop_requested(Watch<bool>::Receiver stop) {
    for (;;) {
        const bool changed = co_await stop.changed();
        if (!changed || stop.get()) co_return;
    }
}

awaitable<Result<void>> downlink_loop(std::shared_ptr<platform::PacketDevice> device, std::shared_ptr<FrameQueue> frames,
                                      Watch<bool>::Receiver stop, bool& stopped) {
    SelectOrderOf<2> order;
    enum Event { StopEvent, FrameEvent };
    static constexpr std::size_t kWriteBatch = 32;
    std::vector<core::MuxFrame> batch;
    std::vector<std::span<const std::uint8_t>> packets;
    batch.reserve(kWriteBatch);
    packets.reserve(kWriteBatch);
    for (;;) {
        std::optional<core::MuxFrame> frame;
        bool stop_now = false;
        for (int e : order.next()) {
            if (e == StopEvent && stop.has_changed()) {
                if (stop.get()) stop_now = true;
                break;
            }
            if (e == FrameEvent) {
                frame = frames->try_receive();
                if (frame) break;
                if (!frames->is_open()) co_return fail(Error("Tunnel frame channel closed (receive loop ended)"));
            }
        }
        if (stop_now) {
            stopped = true;
            co_return Result<void>{};
        }
        if (!frame) {
            // Only the frame is waited for here: the stop signal is raced against the whole
            // loop (see run_downlink).
            frame = co_await frames->receive();
            if (!frame) co_return fail(Error("Tunnel frame channel closed (receive loop ended)"));
        }

        // The frames already waiting go with this one, in one write to the device: a call
        // per packet costs more than the packet.
        for (;;) {
            if (frame->flow_id != kDataFlowId) {
                NOLT_LOG(spdlog::level::trace, "TUN downlink: discarded control frame (flow_id={})", frame->flow_id);
            } else if (const std::size_t n = frame->payload.size(); n > 0) {
                NOLT_LOG(spdlog::level::trace, "TUN RX: Received {} bytes from tunnel", n);
                metrics::record_bytes_down(n);
                if (log::enabled(spdlog::level::trace, kTunTarget)) {
                    if (auto info = core::PacketInfo::parse(frame->payload))
                        NOLT_LOG(spdlog::level::trace, "TUN RX: {} {} -> {} ({} bytes)", info->protocol,
                                 info->src_ip.to_string(), info->dst_ip.to_string(), n);
                }
                batch.push_back(std::move(*frame));
            }
            if (batch.size() == kWriteBatch) break;
            frame = frames->try_receive();
            if (!frame) break;
        }
        if (batch.empty()) continue;
        for (const auto& f : batch) packets.emplace_back(f.payload.data(), f.payload.size());
        if (auto w = co_await device->write_many(packets); !w)
            NOLT_LOG(spdlog::level::err, "Failed to write to TUN device: {}", w.error().one_line());
        // The frames' buffers go back to the pool now, not when the next frame comes.
        packets.clear();
        batch.clear();
    }
}

}  // namespace

awaitable<Result<void>> TunDevice::run_downlink(std::shared_ptr<platform::PacketDevice> device,
                                                std::shared_ptr<FrameQueue> frames,
                                                Watch<bool>::Receiver stop) const {
    using namespace asio::experimental::awaitable_operators;
    CloseOnExit closer{frames};
    // The stop signal is watched once for the whole loop (and looked at between frames),
    // not raced against every wait for a frame: such a race costs two tasks and a thrown
    // cancellation per frame. The watcher has a receiver of its own, so what the loop
    // marks as seen never hides a change from it.
    bool stopped = false;
    Watch<bool>::Receiver watcher = stop;
    auto ended = co_await (downlink_loop(std::move(device), frames, std::move(stop), stopped) ||
                           stop_requested(std::move(watcher)));
    if (ended.index() == 1 || stopped) {
        NOLT_LOG(spdlog::level::info, "TUN downlink received shutdown signal, stopping");
        co_return Result<void>{};
    }
    co_return std::get<0>(std::move(ended));
}

}  // namespace nolt::client
