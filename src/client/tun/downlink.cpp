// The downlink: every data frame the receive loop decrypted, written to the adapter.
#include "client/tun/tun_device.hpp"

#include "client/metrics/counters.hpp"
#include "client/tun/select_order.hpp"
#include "common/log.hpp"
#include "core/protocol/packet.hpp"

namespace nolt::client {

#define TUNLOG(level, ...) NOLT_LOG_AT(kTunTarget, level, __VA_ARGS__)

namespace {

// The receiver goes with the downlink: closing it tells the receive loop nobody reads.
struct CloseOnExit {
    std::shared_ptr<FrameQueue> q;
    ~CloseOnExit() { q->close(); }
};

}  // namespace

awaitable<Result<void>> TunDevice::run_downlink(std::shared_ptr<platform::PacketDevice> device,
                                                std::shared_ptr<FrameQueue> frames,
                                                Watch<bool>::Receiver stop) const {
    using namespace asio::experimental::awaitable_operators;
    CloseOnExit closer{frames};
    SelectOrderOf<2> order;
    enum Event { StopEvent, FrameEvent };
    auto stopped = [] {
        TUNLOG(spdlog::level::info, "TUN downlink received shutdown signal, stopping");
        return Result<void>{};
    };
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
        if (stop_now) co_return stopped();
        if (!frame) {
            auto woke = co_await (stop.changed() || frames->receive());
            if (woke.index() == 0) {
                // A closed stop watch: its owner is gone, so nobody could stop us later.
                if (!std::get<0>(woke) || stop.get()) co_return stopped();
                continue;
            }
            frame = std::get<1>(std::move(woke));
            if (!frame) co_return fail(Error("Tunnel frame channel closed (receive loop ended)"));
        }

        if (frame->flow_id != kDataFlowId) {
            TUNLOG(spdlog::level::trace, "TUN downlink: discarded control frame (flow_id={})", frame->flow_id);
            continue;
        }
        const std::size_t n = frame->payload.size();
        if (n == 0) continue;
        TUNLOG(spdlog::level::trace, "TUN RX: Received {} bytes from tunnel", n);
        metrics::record_bytes_down(n);
        if (log::enabled(spdlog::level::trace, kTunTarget)) {
            if (auto info = core::PacketInfo::parse(frame->payload))
                TUNLOG(spdlog::level::trace, "TUN RX: {} {} -> {} ({} bytes)", info->protocol, info->src_ip.to_string(),
                       info->dst_ip.to_string(), n);
        }
        if (auto w = co_await device->write(frame->payload); !w)
            TUNLOG(spdlog::level::err, "Failed to write to TUN device: {}", w.error().one_line());
    }
}

}  // namespace nolt::client
