#pragma once
// The test server's forwarding full-tunnel endpoint: a TUN interface of the server's own
// (the gateway address /24) joined to the client's tunnel. Packets of flow 1 from the
// client are written to the interface, so the server's namespace routes them as if they
// had arrived on a network card; packets the kernel routes into the interface go back
// to the client, gathered into batches of frames of flow 1. Pings are recorded, and
// nothing else answers them.
//
// One client owns the interface at a time: the newest session takes it over, so a client
// that reconnects gets its traffic back at once.
#include "common/async.hpp"
#include "core/protocol/multiplex.hpp"
#include "core/protocol/padding.hpp"
#include "platform/tun_adapter.hpp"
#include "stream_endpoints.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace nolt::testserver {

namespace asio = boost::asio;
namespace beast = boost::beast;

using ForwardRecordFn = std::function<void(nlohmann::json)>;

// Whether this process runs in a network namespace other than the machine's first one;
// nullopt when that cannot be told (an unprivileged user, who cannot touch the first
// namespace's interfaces either).
inline std::optional<bool> in_own_network_namespace() {
    struct stat self {}, init {};
    if (::stat("/proc/self/ns/net", &self) != 0 || ::stat("/proc/1/ns/net", &init) != 0) return std::nullopt;
    return self.st_ino != init.st_ino || self.st_dev != init.st_dev;
}

class TunForwarder {
public:
    // Batches of frames read from the interface, on their way to the current client.
    using Packets = Queue<std::vector<std::uint8_t>>;
    static constexpr std::size_t kQueueCapacity = 256;
    static constexpr std::size_t kBatchPackets = 16;
    static constexpr std::size_t kBatchBound = 14336;

    // The interface's packets are read and written on a thread of its own: every write
    // runs this namespace's whole receive path for the packet, and on the sessions' thread
    // it would hold up reading and decrypting the next message.
    using Batches = Queue<std::vector<core::MuxFrame>>;
    static constexpr std::size_t kWriteQueueCapacity = 256;

    // Takes the adapter over and starts its thread.
    static Result<std::shared_ptr<TunForwarder>> open(platform::TunAdapter& adapter, std::uint16_t mtu) {
        std::shared_ptr<TunForwarder> f(new TunForwarder(mtu));
        auto dev = adapter.open_async(f->device_io_.get_executor());
        if (!dev) return fail(std::move(dev).error());
        f->dev_ = std::move(*dev);
        asio::co_spawn(f->device_io_, f->read_loop(), asio::detached);
        asio::co_spawn(f->device_io_, f->write_loop(), asio::detached);
        f->device_thread_ = std::thread([raw = f.get()] { raw->device_io_.run(); });
        return f;
    }
    ~TunForwarder() {
        writes_->close();
        device_io_.stop();
        if (device_thread_.joinable()) device_thread_.join();
    }
    TunForwarder(const TunForwarder&) = delete;
    TunForwarder& operator=(const TunForwarder&) = delete;

    // One client session after its address assignment: until the client goes.
    template <class Ws, class Ratchet>
    asio::awaitable<void> serve(Ws& ws, Ratchet& r, std::uint8_t data_type, ForwardRecordFn record) {
        using namespace asio::experimental::awaitable_operators;
        auto ex = co_await asio::this_coro::executor;
        auto q = std::make_shared<Packets>(ex, kQueueCapacity);
        {
            std::lock_guard lock(mu_);
            if (current_) current_->close();
            current_ = q;
        }
        co_await (from_client(ws, r, data_type, record) || to_client(ws, r, *q, data_type));
        std::lock_guard lock(mu_);
        if (current_ == q) current_.reset();
        q->close();
    }

private:
    explicit TunForwarder(std::uint16_t mtu)
        : mtu_(mtu), writes_(std::make_shared<Batches>(device_io_.get_executor(), kWriteQueueCapacity)) {}

    template <class Ws, class Ratchet>
    asio::awaitable<void> from_client(Ws& ws, Ratchet& r, std::uint8_t data_type, const ForwardRecordFn& record) {
        beast::flat_buffer buf;
        for (;;) {
            buf.clear();
            auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec) co_return;
            auto d = buf.data();
            auto opened = r.open(std::span(static_cast<const std::uint8_t*>(d.data()), d.size()));
            if (!opened) {
                if (record) record({{"event", "decrypt_error"}, {"error", opened.error().message()}});
                continue;
            }
            // Packets and keepalives alike travel as data; anything else ends the session.
            if (!payload_type_ok(record, "tunnel", opened->type, data_type)) co_return;
            // A view of the opened buffer: the frames below copy their packets out once.
            auto data = core::unpadded(opened->plain);
            if (!data) continue;
            std::vector<core::MuxFrame> packets;
            for (auto& f : core::decode_frames(*data).frames) {
                if (f.flow_id == 1) {
                    packets.push_back(std::move(f));
                } else if (record) {
                    auto m = core::ControlMessage::decode(f.payload);
                    const bool ping = m && std::holds_alternative<core::Ping>(m->value);
                    record(nlohmann::json{{"event", ping ? "ping" : "control"}, {"flow", f.flow_id}});
                }
            }
            if (packets.empty()) continue;
            const bool taken = co_await writes_->send(std::move(packets));
            if (!taken) co_return;
        }
    }

    // Reads the interface for as long as the server runs, gathering what it finds waiting
    // into batches of frames of flow 1 here, so the sessions' thread is woken once per
    // batch rather than once per packet. A batch with no client to take it, or one the
    // client is too slow for, is dropped, as a network would drop its packets.
    asio::awaitable<void> read_loop() {
        std::vector<std::uint8_t> buf(std::size_t(mtu_) + 100);
        for (;;) {
            auto n = co_await platform::read_packet(*dev_, buf);
            if (!n) co_return;
            if (*n == 0) continue;
            std::vector<std::uint8_t> batch;
            batch.reserve(kBatchBound + 256);
            (void)core::MuxFrame::encode_into(batch, 1, std::span(buf.data(), *n));
            for (std::size_t count = 1; count < kBatchPackets && batch.size() + 6 + mtu_ <= kBatchBound; ++count) {
                auto more = dev_->try_read(buf);
                if (!more || !*more || **more == 0) break;
                (void)core::MuxFrame::encode_into(batch, 1, std::span(buf.data(), **more));
            }
            std::shared_ptr<Packets> q;
            {
                std::lock_guard lock(mu_);
                q = current_;
            }
            if (q) (void)q->try_send(std::move(batch));
        }
    }

    asio::awaitable<void> write_loop() {
        for (;;) {
            auto batch = co_await writes_->receive();
            if (!batch) co_return;
            for (auto& f : *batch) (void)co_await dev_->write(f.payload);
        }
    }

    template <class Ws, class Ratchet>
    asio::awaitable<void> to_client(Ws& ws, Ratchet& r, Packets& q, std::uint8_t data_type) {
        for (;;) {
            auto batch = co_await q.receive();
            if (!batch) co_return;
            auto padded = core::pad(*batch);
            if (!padded) continue;
            auto bytes = r.encrypt(*padded, data_type);
            if (!bytes) co_return;
            ws.binary(true);
            auto [ec, n] = co_await ws.async_write(asio::buffer(*bytes), asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec) co_return;
        }
    }

    // The context first: the device goes before it, and the loops' frames with it.
    asio::io_context device_io_{1};
    std::shared_ptr<platform::PacketDevice> dev_;
    std::uint16_t mtu_;
    std::shared_ptr<Batches> writes_;
    std::thread device_thread_;
    std::mutex mu_;
    std::shared_ptr<Packets> current_;
};

}  // namespace nolt::testserver
