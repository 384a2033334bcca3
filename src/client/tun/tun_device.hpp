#pragma once
// The client's end of the full tunnel on this machine: the virtual adapter of one
// connection attempt and its data path. `run` races the uplink (adapter to server:
// packets gathered into batches, padded, encrypted, one binary WebSocket message per
// batch, a Ping every 15 s) against the downlink (frames of flow 1 written back to the
// adapter) until one of them ends.
//
//   auto dev = TunDevice::create(ex, config.tun, "10.8.0.2/24", ops);   // blocking
//   auto name = dev->adapter_name();  auto index = dev->adapter_index();
//   Watch<bool> stop(false);
//   auto ended = co_await dev->run(tunnel, stop.subscribe());          // stop.set(true) ends it
#include "client/config/sections.hpp"
#include "client/transport/tunnel.hpp"
#include "client/transport/websocket.hpp"
#include "common/async.hpp"
#include "common/result.hpp"
#include "platform/tun_adapter.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nolt::client {

inline constexpr std::string_view kTunTarget = "nolt::tun";
// The adapter's tunnel type; its description becomes "Nolt Tunnel".
inline constexpr std::string_view kTunnelType = "Nolt";

// ---------------------------------------------------------------------------------------
// Data path constants

inline constexpr std::uint32_t kDataFlowId = 1;
inline constexpr std::size_t kBatchPacketLimit = 16;
// Collecting goes on only while batch length + 6 + mtu stays within this.
inline constexpr std::size_t kBatchBound = 14336;
inline constexpr std::size_t kReadBufferExtra = 100;  // read buffer: mtu + this
inline constexpr std::chrono::milliseconds kCollectWindow{5};
inline constexpr std::chrono::seconds kKeepalivePeriod{15};
inline constexpr std::chrono::milliseconds kReadErrorPause{10};
inline constexpr std::uint8_t kUplinkPayloadType = 1;

// The adapter MTU the data path can carry: one full-size packet with its frame header
// must fit the padding (16382 bytes), and below 576 bytes ordinary IPv4 traffic breaks.
inline constexpr std::uint16_t kMinTunMtu = 576;
inline constexpr std::uint16_t kMaxTunMtu = 16376;
// "TUN MTU {} is too large: ..." / "TUN MTU {} is too small: ..."; the full-tunnel run
// calls it before connecting.
Result<void> check_tun_mtu(std::uint16_t mtu);

// ---------------------------------------------------------------------------------------
// Address text

struct Ipv4Cidr {
    boost::asio::ip::address_v4 address;
    std::uint8_t prefix_len = 0;
    bool operator==(const Ipv4Cidr&) const = default;
};
// "a.b.c.d/n" exactly (no blanks); errors "Invalid CIDR format: expected 'ip/prefix'",
// "Invalid IP address: {}", "Invalid prefix length: {}", "Invalid prefix length for IPv4: {}".
Result<Ipv4Cidr> parse_ipv4_cidr(std::string_view text);

// ---------------------------------------------------------------------------------------
// Time as the uplink sees it: a seam, so batching windows and keepalive ticks can be
// driven by a test without waiting.
struct UplinkClock {
    using time_point = std::chrono::steady_clock::time_point;
    std::function<time_point()> now;
    // Completes at `deadline` (at once when it has passed); cancellable.
    std::function<awaitable<void>(time_point deadline)> sleep_until;
    // Wall clock, milliseconds since the Unix epoch (0 before it): the Ping's timestamp.
    std::function<std::uint64_t()> unix_millis;

    static UplinkClock real();
};

// ---------------------------------------------------------------------------------------
// Uplink pieces

// Appends one frame of flow 1 carrying `packet`; "Failed to encode data frame: {}" over
// 65535 bytes (the buffer is then left as it was).
Result<void> append_packet_frame(std::vector<std::uint8_t>& batch, std::span<const std::uint8_t> packet);
// Pads, seals (payload type 1, under the ratchet lock only) and queues one Binary message,
// all in `message`: core::kSealedHeaderSize bytes of room, then the frames. Errors:
// "Padding failed: {}", "Encryption failed: {}", "Failed to send through WebSocket" over
// "WebSocket sender closed".
awaitable<Result<void>> send_uplink_batch(std::vector<std::uint8_t> message, SharedRatchet& ratchet,
                                          OutgoingSender& ws);
// One frame of flow 0 carrying ControlMessage::Ping{unix_millis}, sent like a batch.
awaitable<Result<void>> send_keepalive(OutgoingSender& ws, SharedRatchet& ratchet, std::uint64_t unix_millis);

// ---------------------------------------------------------------------------------------
// What create needs of the outside world.

// The verified driver library: its path, and whatever keeps it verified and loaded until
// the adapter has been built.
struct VerifiedLibrary {
    std::filesystem::path path;
    std::shared_ptr<void> hold;
};

struct TunDeviceOps {
    // Locates and verifies the driver library; its error passes up unchanged.
    std::function<Result<VerifiedLibrary>()> locate_and_verify;
    // Builds the adapter (blocking).
    std::function<Result<std::unique_ptr<platform::TunAdapter>>(const platform::TunAdapterSettings&)> build =
        platform::create_tun_adapter;
};

class TunDevice {
public:
    // Blocking: verifies the library and builds the adapter with the address text
    // ("a.b.c.d/n") and config.interface_name / config.mtu; packet I/O runs on `ex`.
    // Errors: "Invalid IP address format: {}" over the parse error; the library check's
    // own error; "Failed to create TUN device '{}'" / "Failed to create TUN device
    // (auto-name)" over the build error; "Failed to create async TUN device" over its cause.
    static Result<TunDevice> create(const Executor& ex, const TunConfig& config, std::string_view address,
                                    const TunDeviceOps& ops);

    // A device over packets from elsewhere (tests, benchmarks, the test server).
    TunDevice(TunConfig config, std::shared_ptr<platform::PacketDevice> device, UplinkClock clock = UplinkClock::real());

    TunDevice(TunDevice&&) noexcept = default;
    TunDevice& operator=(TunDevice&&) noexcept = default;

    // "Failed to get adapter name: {}" / "Failed to get adapter index: {}"; "TUN device not
    // initialized" without a device.
    Result<std::string> adapter_name() const;
    Result<std::uint32_t> adapter_index() const;
    const TunConfig& config() const { return config_; }

    // The data path of one connection: takes the frame receiver, the WebSocket and the
    // ratchet out of `tunnel` and races the uplink against the downlink. Success when the
    // stop signal turns true (or its watch is closed); otherwise the ending side's error:
    // "Tunnel not connected", "Tunnel frame receiver already taken", "Tunnel frame channel
    // closed (receive loop ended)", "Tunnel writer closed", or a batch's send error.
    awaitable<Result<void>> run(std::shared_ptr<TunnelConnection> tunnel, Watch<bool>::Receiver stop);
    // Runs the downlink of later runs on `ex`, a loop of its own, while the uplink stays on
    // the run's executor: each side then has a core. The device must take a writer and a
    // reader on two threads at once.
    void place_downlink(Executor ex) { downlink_ex_ = std::move(ex); }

    // The two halves, each alone (run races them).
    awaitable<Result<void>> run_uplink(std::shared_ptr<platform::PacketDevice> device, OutgoingSender ws,
                                       std::shared_ptr<SharedRatchet> ratchet, Watch<bool>::Receiver stop) const;
    // Closes `frames` when it ends, which ends the receive loop at its next frame.
    awaitable<Result<void>> run_downlink(std::shared_ptr<platform::PacketDevice> device,
                                         std::shared_ptr<FrameQueue> frames, Watch<bool>::Receiver stop) const;

private:
    TunConfig config_;
    std::shared_ptr<platform::PacketDevice> device_;
    UplinkClock clock_;
    std::optional<Executor> downlink_ex_;
};

}  // namespace nolt::client
