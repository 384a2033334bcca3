#pragma once
// The test server's forwarding full-tunnel endpoint: a TUN interface of the server's own
// (the gateway address /24) joined to the client's tunnel. Packets of flow 1 from the
// client are written to the interface, so the server's namespace routes them as if they
// had arrived on a network card; packets the kernel routes into the interface go back
// to the client, gathered into messages of frames of flow 1. Pings are recorded, and
// nothing else answers them.
//
// One client owns the interface at a time: the newest session takes it over, so a client
// that reconnects gets its traffic back at once.
#include "common/async.hpp"
#include "core/protocol/multiplex.hpp"
#include "core/protocol/padding.hpp"
#include "platform/tun_adapter.hpp"
#include "inbound.hpp"
#include "stream_endpoints.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <array>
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

using ForwardRecordFn = RecordFn;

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
    // Messages for the current client, each laid out to be sealed where it lies: room for
    // the ratchet header, then frames of flow 1.
    using Packets = Queue<std::vector<std::uint8_t>>;
    static constexpr std::size_t kQueueCapacity = 256;
    // Frames gathered into one message while its length + 6 + mtu stays within this.
    static constexpr std::size_t kBatchBound = 14336;
    // Packets taken off the interface, and written to it, per system call.
    static constexpr std::size_t kReadAhead = 32;

    // What the writer's thread needs of a session to open its messages. The session's
    // receiving chain is used only there, its sending chain only on the session's thread,
    // so the two never touch the same state; `gone` (under `mu`) keeps the writer off a
    // session that has ended while its messages still waited.
    struct Session {
        std::function<Result<OpenedView>(std::span<std::uint8_t>)> open;
        ForwardRecordFn record;
        std::uint8_t data_type = 0;
        std::mutex mu;
        bool gone = false;
        bool refused = false;
        // Woken when a message of another payload type ends the session.
        Notify refusal;
    };
    // One message from a client as read, still sealed, on its way to the opener's thread;
    // from there, opened, with views of its packets, on to the writer's.
    struct Inbound {
        beast::flat_buffer message;
        std::shared_ptr<Session> session;
        std::vector<std::span<const std::uint8_t>> packets;
    };
    using Batches = Queue<Inbound>;
    static constexpr std::size_t kWriteQueueCapacity = 256;
    // Messages whose packets go to the interface in one call, when the writer is behind.
    static constexpr std::size_t kWriteGather = 8;

    // Takes the adapter over and starts its threads. Reading and writing the interface each
    // have a thread: a write runs this namespace's whole receive path for the packet (the
    // heavy side, with the client's data), and on the sessions' thread it would hold up
    // reading and decrypting the next message; a read is the cheap side (mostly acks).
    // Opening the client's messages has a thread too, between the session's and the
    // writer's: at full speed the writer alone fills a core, and so does the session.
    static Result<std::shared_ptr<TunForwarder>> open(platform::TunAdapter& adapter, std::uint16_t mtu) {
        std::shared_ptr<TunForwarder> f(new TunForwarder(mtu));
        auto dev = adapter.open_async(f->read_io_.get_executor());
        if (!dev) return fail(std::move(dev).error());
        f->dev_ = std::move(*dev);
        asio::co_spawn(f->read_io_, f->read_loop(), asio::detached);
        asio::co_spawn(f->open_io_, f->open_loop(), asio::detached);
        asio::co_spawn(f->write_io_, f->write_loop(), asio::detached);
        f->read_thread_ = std::thread([raw = f.get()] { raw->read_io_.run(); });
        f->open_thread_ = std::thread([raw = f.get()] { raw->open_io_.run(); });
        f->write_thread_ = std::thread([raw = f.get()] { raw->write_io_.run(); });
        return f;
    }
    ~TunForwarder() {
        sealed_->close();
        opened_->close();
        open_io_.stop();
        write_io_.stop();
        read_io_.stop();
        if (open_thread_.joinable()) open_thread_.join();
        if (write_thread_.joinable()) write_thread_.join();
        if (read_thread_.joinable()) read_thread_.join();
    }
    TunForwarder(const TunForwarder&) = delete;
    TunForwarder& operator=(const TunForwarder&) = delete;

    // One client session after its address assignment: until the client goes.
    template <class Ws, class Ratchet>
    asio::awaitable<void> serve(Ws& ws, Ratchet& r, std::uint8_t data_type, ForwardRecordFn record) {
        using namespace asio::experimental::awaitable_operators;
        auto ex = co_await asio::this_coro::executor;
        auto q = std::make_shared<Packets>(ex, kQueueCapacity);
        auto session = std::make_shared<Session>();
        session->open = [&r](std::span<std::uint8_t> bytes) { return r.open_in_place(bytes); };
        session->record = std::move(record);
        session->data_type = data_type;
        {
            std::lock_guard lock(mu_);
            if (current_) current_->close();
            current_ = q;
        }
        co_await (from_client(ws, session) || to_client(ws, r, *q, data_type) || session->refusal.notified());
        {
            std::lock_guard lock(session->mu);
            session->gone = true;
        }
        std::lock_guard lock(mu_);
        if (current_ == q) current_.reset();
        q->close();
    }

private:
    explicit TunForwarder(std::uint16_t mtu)
        : mtu_(mtu),
          sealed_(std::make_shared<Batches>(open_io_.get_executor(), kWriteQueueCapacity)),
          opened_(std::make_shared<Batches>(write_io_.get_executor(), kWriteQueueCapacity)) {}

    // Hands each message, as read, to the opener's thread; the writer's writes its packets
    // from where they lie: this thread keeps only TLS and the WebSocket, so it is free to
    // read the next message (and to answer) while the last is opened.
    template <class Ws>
    asio::awaitable<void> from_client(Ws& ws, std::shared_ptr<Session> session) {
        for (;;) {
            Inbound in;
            if (!co_await read_whole_message(ws, in.message)) co_return;
            in.session = session;
            const bool taken = co_await sealed_->send(std::move(in));
            if (!taken) co_return;
        }
    }

    // Opens one message on the opener's thread and adds views of its packets (frames of
    // flow 1) to `packets`; other frames are recorded, and a message of another payload
    // type ends its session.
    static void open_inbound(Inbound& in, std::vector<std::span<const std::uint8_t>>& packets) {
        Session& s = *in.session;
        std::lock_guard lock(s.mu);
        if (s.gone || s.refused) return;
        auto opened = open_message(in.message, s.open, s.record);
        if (!opened) return;
        // Packets and keepalives alike travel as data; anything else ends the session.
        if (!payload_type_ok(s.record, "tunnel", opened->type, s.data_type)) {
            s.refused = true;
            s.refusal.notify_one();
            return;
        }
        auto data = core::unpadded(std::span<const std::uint8_t>(opened->plain));
        if (!data) return;
        for (std::span<const std::uint8_t> rest = *data; rest.size() >= core::kFrameHeaderSize;) {
            const auto [flow, len] = core::MuxFrame::read_header(rest.first<core::kFrameHeaderSize>());
            if (rest.size() < core::kFrameHeaderSize + len) break;
            const auto payload = rest.subspan(core::kFrameHeaderSize, len);
            rest = rest.subspan(core::kFrameHeaderSize + len);
            if (flow == 1) {
                if (!payload.empty()) packets.push_back(payload);
            } else if (s.record) {
                auto m = core::ControlMessage::decode(payload);
                const bool ping = m && std::holds_alternative<core::Ping>(m->value);
                s.record(nlohmann::json{{"event", ping ? "ping" : "control"}, {"flow", flow}});
            }
        }
    }

    // Reads the interface for as long as the server runs, taking every packet waiting in
    // one call and laying them out as frames of flow 1 in messages ready to be sealed, so
    // the sessions' thread is woken once per message rather than once per packet. A
    // message with no client to take it, or one the client is too slow for, is dropped, as
    // a network would drop its packets.
    asio::awaitable<void> read_loop() {
        const std::size_t room = std::size_t(mtu_) + 100;
        std::vector<std::uint8_t> storage(kReadAhead * room);
        std::array<std::span<std::uint8_t>, kReadAhead> bufs{};
        std::array<std::size_t, kReadAhead> lens{};
        for (std::size_t i = 0; i < kReadAhead; ++i) bufs[i] = std::span(storage.data() + i * room, room);
        std::vector<std::uint8_t> batch;
        auto deliver = [this, &batch] {
            if (batch.size() <= core::kSealedHeaderSize) return;
            std::shared_ptr<Packets> q;
            {
                std::lock_guard lock(mu_);
                q = current_;
            }
            if (q) (void)q->try_send(std::move(batch));
            batch.clear();
        };
        for (;;) {
            auto got = dev_->try_read_many(bufs, lens);
            if (got.error && got.count == 0) co_return;
            if (got.count == 0) {
                co_await dev_->readable();
                continue;
            }
            for (std::size_t i = 0; i < got.count; ++i) {
                if (lens[i] == 0) continue;
                if (batch.size() > core::kSealedHeaderSize &&
                    batch.size() - core::kSealedHeaderSize + core::kFrameHeaderSize + lens[i] > kBatchBound)
                    deliver();
                if (batch.empty()) {
                    batch.reserve(core::kSealedHeaderSize + kBatchBound + 256);
                    batch.resize(core::kSealedHeaderSize);
                }
                (void)core::MuxFrame::encode_into(batch, 1, std::span(bufs[i].data(), lens[i]));
            }
            // What one call found goes out now; packets still to come make the next message.
            deliver();
        }
    }

    // Opens each message in the order read and hands it on with views of its packets
    // (into its own buffer, which travels with them).
    asio::awaitable<void> open_loop() {
        for (;;) {
            auto in = co_await sealed_->receive();
            if (!in) co_return;
            open_inbound(*in, in->packets);
            if (in->packets.empty()) continue;
            const bool taken = co_await opened_->send(std::move(*in));
            if (!taken) co_return;
        }
    }

    asio::awaitable<void> write_loop() {
        std::vector<Inbound> held;
        std::vector<std::span<const std::uint8_t>> packets;
        for (;;) {
            auto first = co_await opened_->receive();
            if (!first) co_return;
            held.push_back(std::move(*first));
            while (held.size() < kWriteGather) {
                auto more = opened_->try_receive();
                if (!more) break;
                held.push_back(std::move(*more));
            }
            for (auto& in : held) packets.insert(packets.end(), in.packets.begin(), in.packets.end());
            (void)co_await dev_->write_many(packets);
            packets.clear();
            held.clear();
        }
    }

    // Seals and sends what the reader gathered. Messages that queued up while the last
    // was being written go out as one: the client pays for every message it receives
    // (a TLS record, an open, a hand-off to its adapter), so fewer and fuller is cheaper.
    template <class Ws, class Ratchet>
    asio::awaitable<void> to_client(Ws& ws, Ratchet& r, Packets& q, std::uint8_t data_type) {
        for (;;) {
            auto batch = co_await q.receive();
            if (!batch) co_return;
            while (batch->size() - core::kSealedHeaderSize < kBatchBound) {
                auto more = q.try_receive();
                if (!more) break;
                const std::size_t frames = more->size() - core::kSealedHeaderSize;
                if (batch->size() - core::kSealedHeaderSize + frames > kBatchBound) {
                    // Too big to join: it goes on its own, after this one.
                    if (!co_await send_sealed(ws, r, *batch, data_type)) co_return;
                    batch = std::move(more);
                    continue;
                }
                batch->insert(batch->end(), more->begin() + core::kSealedHeaderSize, more->end());
            }
            if (!co_await send_sealed(ws, r, *batch, data_type)) co_return;
        }
    }

    // Pads and seals `m` (frames behind room for the header) where it lies and sends it;
    // false when the session is over.
    template <class Ws, class Ratchet>
    static asio::awaitable<bool> send_sealed(Ws& ws, Ratchet& r, std::vector<std::uint8_t>& m, std::uint8_t data_type) {
        if (!core::pad_tail(m, core::kSealedHeaderSize)) co_return true;
        if (!r.seal_in_place(m, data_type)) co_return false;
        ws.binary(true);
        auto [ec, n] = co_await ws.async_write(asio::buffer(m), asio::as_tuple(asio::use_awaitable));
        (void)n;
        co_return !ec;
    }

    // The contexts first: the device goes before them, and the loops' frames with it.
    asio::io_context read_io_{1};
    asio::io_context open_io_{1};
    asio::io_context write_io_{1};
    std::shared_ptr<platform::PacketDevice> dev_;
    std::uint16_t mtu_;
    std::shared_ptr<Batches> sealed_;
    std::shared_ptr<Batches> opened_;
    std::thread read_thread_;
    std::thread open_thread_;
    std::thread write_thread_;
    std::mutex mu_;
    std::shared_ptr<Packets> current_;
};

}  // namespace nolt::testserver
