#pragma once
// The test server's multiplexed endpoint and stream-relay endpoint, run after the
// handshake over the session's WebSocket and responder ratchet. Targets are reached
// over real TCP, but only on loopback: the test server never connects off the machine.
//
// Multiplexed: CreateFlow → a TCP connection to the target, FlowCreated or FlowFailed;
// data both ways, the server sending only within the client's credit and returning
// credit as it takes the client's bytes off the tunnel (credit_grants.hpp); Ping → Pong;
// CloseFlow both ways.
// Stream relay: the first message names the target (length-prefixed host, port), then
// raw chunks both ways; a Close ends the stream.
#include "common/async.hpp"
#include "common/bytes.hpp"
#include "core/crypto/cipher.hpp"
#include "core/protocol/message.hpp"
#include "core/protocol/multiplex.hpp"
#include "core/protocol/padding.hpp"
#include "credit_grants.hpp"
#include "inbound.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace nolt::testserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

inline constexpr std::size_t kClientInitialCredit = 262144;
inline constexpr std::size_t kTargetReadChunk = 8190;

// A decrypted message and the payload type its header carried (covered by the tag).
struct Opened {
    std::vector<std::uint8_t> plain;
    std::uint8_t type = 0;
};

// Bytes a message of `frame_payload` payload bytes takes when laid out to be sealed in
// place (ratchet header, frame, padding, tag), so one allocation holds it to the end.
inline std::size_t sealed_frame_capacity(std::size_t frame_payload) {
    return core::kSealedHeaderSize + core::padded_size(core::kFrameHeaderSize + frame_payload) + core::kAeadTagLen;
}

// A strict server takes on each channel only the payload type that belongs there: a
// message sealed under another type is recorded and ends the connection, as a peer that
// checks would end it. Without this a client sealing its data under the wrong type goes
// unnoticed here, since the type only changes the associated data both sides agree on.
inline bool payload_type_ok(const RecordFn& record, std::string_view channel, std::uint8_t got, std::uint8_t want) {
    if (got == want) return true;
    if (record)
        record({{"event", "payload_type_refused"}, {"channel", channel}, {"type", got}, {"expected", want}});
    return false;
}

// Only loopback targets: a literal loopback address or "localhost".
inline std::optional<tcp::endpoint> loopback_target(const std::string& host, std::uint16_t port) {
    std::string h = host;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (h == "localhost") return tcp::endpoint(asio::ip::address_v4::loopback(), port);
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(h, ec);
    if (ec || !addr.is_loopback()) return std::nullopt;
    return tcp::endpoint(addr, port);
}

// A session's thread keeps the WebSocket only: it reads each message whole and hands it
// on, and writes what the flows sealed. The client's messages are opened on another loop
// (`opener`), in the order read, and acted on by `flows` (which may be the same loop),
// owner of everything else: the flows, their targets' connections and the sealing of what
// goes back. On the session's thread alone that work filled a core at full speed, and a
// benchmark through this server must measure the client's pace, not the server's.
template <class Ws, class Ratchet>
class MuxEndpoint : public std::enable_shared_from_this<MuxEndpoint<Ws, Ratchet>> {
public:
    // fault: "none", "mux-silent" (reads and sends nothing), "mux-desync" (answers the
    // first CreateFlow with a message that cannot be decrypted).
    // target_sndbuf: a fixed send buffer for target connections (0: the system's), so a
    // target that stops reading holds back the flow's credit soon.
    // opener, flows: the loops named above; the WebSocket's own where not given.
    MuxEndpoint(Ws& ws, Ratchet& ratchet, RecordFn record, std::string fault, int target_sndbuf = 0,
                asio::any_io_executor opener = {}, asio::any_io_executor flows = {})
        : ws_(ws), ratchet_(ratchet), record_(std::move(record)), fault_(std::move(fault)), target_sndbuf_(target_sndbuf),
          opener_(opener ? std::move(opener) : asio::any_io_executor(ws.get_executor())),
          ex_(flows ? std::move(flows) : asio::any_io_executor(ws.get_executor())),
          sealed_(opener_, kStageCapacity), opened_(ex_, kStageCapacity),
          out_(ex_, Queue<std::vector<std::uint8_t>>::unbounded) {}

    // Until the client goes or the session is refused. Nothing touches the WebSocket or
    // the ratchet once this returns.
    asio::awaitable<void> run() {
        auto self = this->shared_from_this();
        if (fault_ == "mux-silent") {
            asio::steady_timer t(ws_.get_executor(), std::chrono::hours(1));
            (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        using namespace asio::experimental::awaitable_operators;
        co_await (read_loop() && write_loop() && run_on(opener_, open_loop(self)) && run_on(ex_, flows_loop(self)));
    }

private:
    // Batches waiting between two stages. Past this the stage before waits, and in the
    // end the session stops reading: a bound on memory, never reached while credit holds
    // the client (its window is fewer messages than this).
    static constexpr std::size_t kStageCapacity = 64;
    // Messages at most handed on together, read while whole records were already here.
    static constexpr std::size_t kBatchMessages = 16;
    // Bytes of one flow gathered for its target before they are written even though more
    // messages wait: gathering must not hold them until the client's credit runs out.
    static constexpr std::size_t kGatherBound = 65536;

    // A client's message on its way: read on the session's thread, opened on the
    // opener's, with a view of its frame, acted on on the flows'.
    struct Inbound {
        beast::flat_buffer message;
        std::uint8_t type = 0;
        std::size_t plain_len = 0;
        std::uint32_t flow = 0;
        std::span<const std::uint8_t> payload;
    };
    // Messages go from stage to stage a batch at a time: waking the next stage's thread
    // costs the waker a system call, as much as the work on a message itself.
    using Batch = std::vector<Inbound>;

    // The session's thread: reads each message whole and passes them on, together while
    // more are already here; at the WebSocket's end what was read is still acted on.
    asio::awaitable<void> read_loop() {
        for (bool open = true; open;) {
            Batch batch;
            batch.reserve(kBatchMessages);
            do {
                Inbound in;
                open = co_await read_whole_message(ws_, in.message);
                if (open) batch.push_back(std::move(in));
            } while (open && batch.size() < kBatchMessages && input_ready());
            if (batch.empty()) continue;
            const bool taken = co_await sealed_.send(std::move(batch));
            if (!taken) co_return;  // the flows have ended the session
        }
        (void)co_await sealed_.finish();
    }

    bool input_ready() const {
        if constexpr (requires { ws_.next_layer().has_buffered_input(); })
            return ws_.next_layer().has_buffered_input();
        else
            return false;
    }

    // The session's thread: sends what the flows sealed, then, once they have ended,
    // closes a refused session (a close is a write of its own, so it waits for the last).
    asio::awaitable<void> write_loop() {
        for (;;) {
            auto m = co_await out_.receive();
            if (!m) break;
            ws_.binary(true);
            auto [ec, n] = co_await ws_.async_write(asio::buffer(*m), asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec) break;
        }
        out_.close();
        co_await flows_ended_.notified();
        if (refused_.load())
            (void)co_await ws_.async_close(beast::websocket::close_code::policy_error,
                                           asio::as_tuple(asio::use_awaitable));
    }

    // The opener's loop: opens each message in the order read (the receiving chain is
    // used only here, the sending chain only on the flows' loop) and finds its frame.
    static asio::awaitable<void> open_loop(std::shared_ptr<MuxEndpoint> self) {
        for (;;) {
            auto batch = co_await self->sealed_.receive();
            if (!batch) break;
            auto& b = *batch;
            std::size_t kept = 0;
            for (std::size_t i = 0; i < b.size(); ++i) {
                if (!self->open_inbound(b[i])) continue;
                if (kept != i) b[kept] = std::move(b[i]);
                ++kept;
            }
            b.resize(kept);
            if (batch->empty()) continue;
            if (!co_await self->opened_.send(std::move(*batch))) co_return;
        }
        (void)co_await self->opened_.finish();
    }

    bool open_inbound(Inbound& in) {
        auto opened = open_message(
            in.message, [this](std::span<std::uint8_t> b) { return ratchet_.open_in_place(b); }, record_);
        if (!opened) return false;
        auto data = core::unpadded(std::span<const std::uint8_t>(opened->plain));
        if (!data || data->size() < core::kFrameHeaderSize) return false;
        const auto [flow, len] = core::MuxFrame::read_header(data->first<core::kFrameHeaderSize>());
        if (data->size() < core::kFrameHeaderSize + len) return false;
        in.type = opened->type;
        in.plain_len = opened->plain.size();
        in.flow = flow;
        in.payload = data->subspan(core::kFrameHeaderSize, len);
        return true;
    }

    // The flows' loop: acts on each opened message in order. Bytes for a target are
    // gathered while more messages are already waiting, and written when they run out.
    static asio::awaitable<void> flows_loop(std::shared_ptr<MuxEndpoint> self) {
        auto& s = *self;
        bool refused = false;
        while (!refused) {
            auto batch = co_await s.opened_.receive();
            if (!batch) break;
            while (!refused) {
                auto next = s.opened_.try_receive();
                for (std::size_t i = 0; i < batch->size() && !refused; ++i) {
                    s.more_waiting_ = i + 1 < batch->size() || next.has_value();
                    refused = !s.act_on((*batch)[i]);
                }
                if (!next) break;
                batch = std::move(next);
            }
            if (!refused) s.flush_gathered();
        }
        s.stopped_ = true;
        for (auto& [id, f] : s.flows_) f->stop();
        s.flows_.clear();
        s.out_.close();
        while (s.tasks_ > 0) co_await s.tasks_done_.notified();
        if (refused) {
            // Nothing more is read or opened; the session's thread closes the WebSocket.
            s.refused_.store(true);
            s.sealed_.close();
            s.opened_.close();
        }
        s.flows_ended_.notify_one();
    }

    // false: the message came under a payload type that does not belong on its flow.
    bool act_on(const Inbound& in) {
        if (record_) record({{"event", "mux_plaintext"}, {"len", in.plain_len}});
        // Control travels on flow 0 as control, a flow's bytes as data.
        const std::uint8_t want = in.flow == core::kControlFlowId ? core::kPayloadControl : core::kPayloadData;
        if (!payload_type_ok(record_, "mux", in.type, want)) return false;
        if (in.flow == core::kControlFlowId)
            on_control(in.payload);
        else
            on_data(in.flow, in.payload);
        return true;
    }

private:
    // Where the flow's target connection stands for the client's bytes.
    enum class Target { connecting, open, failed };
    struct Flow {
        explicit Flow(const asio::any_io_executor& ex) : sock(ex), to_target(ex, Queue<Bytes>::unbounded) {}
        tcp::socket sock;
        // The client's bytes the target socket did not take at once, for to_target to
        // write in order; `queued` counts them until written.
        Queue<Bytes> to_target;
        std::size_t queued = 0;
        Target target = Target::connecting;
        // The client's bytes held while more of its input is already here (see on_data).
        std::vector<std::uint8_t> gathered;
        std::size_t credit = kClientInitialCredit;
        Notify credit_changed;
        bool closed = false;  // by either side; nothing more is sent for it
        CreditGrants grants;  // the client's credit this server owes back
        void stop() {
            closed = true;
            to_target.close();
            boost::system::error_code ignored;
            sock.close(ignored);
            credit_changed.notify_one();
        }
    };

    void record(nlohmann::json j) {
        if (record_) record_(std::move(j));
    }

    void track(asio::awaitable<void> task) {
        ++tasks_;
        asio::co_spawn(ex_, std::move(task), [self = this->shared_from_this()](std::exception_ptr) {
            --self->tasks_;
            self->tasks_done_.notify_one();
        });
    }

    // A message buffer with room for the ratchet header and the frame header before
    // `payload_room` payload bytes, and capacity for its padding and tag.
    static std::vector<std::uint8_t> message_buffer(std::size_t payload_room) {
        std::vector<std::uint8_t> m;
        m.reserve(sealed_frame_capacity(payload_room));
        m.resize(kMessageHeadroom + payload_room);
        return m;
    }
    static constexpr std::size_t kMessageHeadroom = core::kSealedHeaderSize + core::kFrameHeaderSize;

    // `m` from message_buffer, its payload filled in: framed, padded and sealed where it
    // lies, then queued for the writer.
    void send_message(std::vector<std::uint8_t> m, std::uint32_t flow, std::uint8_t type) {
        if (stopped_) return;
        const std::span<std::uint8_t, core::kFrameHeaderSize> header(m.data() + core::kSealedHeaderSize,
                                                                     core::kFrameHeaderSize);
        if (!core::MuxFrame::put_header(header, flow, m.size() - kMessageHeadroom)) return;
        if (!core::pad_tail(m, core::kSealedHeaderSize)) return;
        if (!ratchet_.seal_in_place(m, type)) return;
        (void)out_.try_send(std::move(m));
    }
    void send_control(const core::ControlMessage& m) {
        auto body = m.encode();
        if (!body) return;
        auto msg = message_buffer(body->size());
        std::copy(body->begin(), body->end(), msg.begin() + kMessageHeadroom);
        send_message(std::move(msg), core::kControlFlowId, core::kPayloadControl);
    }

    void on_control(std::span<const std::uint8_t> payload) {
        flush_gathered();  // whatever a control message does comes after the bytes before it
        auto msg = core::ControlMessage::decode(payload);
        if (!msg) return;
        const auto& v = msg->value;
        if (auto* c = std::get_if<core::CreateFlow>(&v)) {
            record({{"event", "mux"}, {"msg", "CreateFlow"}, {"flow", c->flow_id}, {"target", c->target},
                    {"port", c->port}});
            if (fault_ == "mux-desync" && !desync_sent_) {
                desync_sent_ = true;
                auto junk = ratchet_.encrypt(std::vector<std::uint8_t>(1024, 0), core::kPayloadControl);
                if (junk) {
                    auto bad = std::move(*junk);
                    bad[bad.size() - 1] ^= 0x5a;  // the tag no longer matches
                    (void)out_.try_send(std::move(bad));
                }
                return;
            }
            auto f = std::make_shared<Flow>(ex_);
            flows_[c->flow_id] = f;
            track(run_flow(this->shared_from_this(), c->flow_id, f, c->target, c->port));
        } else if (auto* c = std::get_if<core::CloseFlow>(&v)) {
            record({{"event", "mux"}, {"msg", "CloseFlow"}, {"flow", c->flow_id}});
            auto it = flows_.find(c->flow_id);
            if (it == flows_.end()) return;
            // What was sent before the CloseFlow still reaches the target.
            it->second->closed = true;
            (void)it->second->to_target.try_send(Bytes());
            flows_.erase(it);
        } else if (auto* c = std::get_if<core::WindowUpdate>(&v)) {
            auto it = flows_.find(c->flow_id);
            if (it == flows_.end()) return;
            it->second->credit += c->window_size;
            it->second->credit_changed.notify_one();
        } else if (auto* c = std::get_if<core::Ping>(&v)) {
            record({{"event", "mux"}, {"msg", "Ping"}});
            send_control(core::Pong{c->timestamp});
        }
    }

    // The client's bytes go to the target from this loop as they arrive. Only what the
    // target's socket does not take at once (or what comes before it is connected) is
    // copied, to wait in the flow's queue, and later bytes queue behind it.
    void on_data(std::uint32_t id, std::span<const std::uint8_t> payload) {
        auto it = flows_.find(id);
        if (it == flows_.end()) {
            record({{"event", "mux"}, {"msg", "data_unknown_flow"}, {"flow", id}});
            return;
        }
        if (payload.empty()) return;
        auto& f = *it->second;
        grant(id, f, f.grants.received(payload.size()));
        if (f.target == Target::failed) return;  // nobody to take them; the flow ends from the target's side
        if (f.target == Target::open && f.queued == 0) {
            // While the next message is already here, bytes for the target are gathered
            // and written with one call when the input runs dry: a send per message woke
            // the target's reader every time.
            if (!f.gathered.empty() || more_waiting_) {
                if (f.gathered.empty()) gathered_.push_back(id);
                f.gathered.insert(f.gathered.end(), payload.begin(), payload.end());
                if (f.gathered.size() >= kGatherBound) {
                    write_now(id, f, f.gathered);
                    f.gathered.clear();
                }
                return;
            }
            write_now(id, f, payload);
            return;
        }
        f.queued += payload.size();
        (void)f.to_target.try_send(Bytes::copy_from(payload));
    }

    // Writes what the target's socket takes at once; the rest waits in the flow's queue.
    void write_now(std::uint32_t id, Flow& f, std::span<const std::uint8_t> bytes) {
        boost::system::error_code ec;
        const std::size_t written = f.sock.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
            f.target = Target::failed;
            return;
        }
        if (written > 0) grant(id, f, f.grants.written(written));
        if (written == bytes.size()) return;
        f.queued += bytes.size() - written;
        (void)f.to_target.try_send(Bytes::copy_from(bytes.subspan(written)));
    }

    void flush_gathered() {
        for (std::uint32_t id : gathered_) {
            auto it = flows_.find(id);
            if (it == flows_.end()) continue;
            auto& f = *it->second;
            if (f.target == Target::open && !f.gathered.empty()) write_now(id, f, f.gathered);
            f.gathered.clear();  // its room stays for the next burst
        }
        gathered_.clear();
    }

    void grant(std::uint32_t id, const Flow& f, std::size_t bytes) {
        if (bytes == 0 || f.closed) return;
        if (record_) record({{"event", "mux"}, {"msg", "WindowUpdate"}, {"flow", id}, {"window_size", bytes},
                             {"backlog", f.grants.backlog()}});
        send_control(core::WindowUpdate{id, static_cast<std::uint32_t>(bytes)});
    }

    static asio::awaitable<void> run_flow(std::shared_ptr<MuxEndpoint> self, std::uint32_t id,
                                          std::shared_ptr<Flow> f, std::string host, std::uint16_t port) {
        auto ep = loopback_target(host, port);
        if (!ep) {
            self->fail_flow(id, f, "target is not on loopback");
            co_return;
        }
        auto [ec] = co_await f->sock.async_connect(*ep, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            self->fail_flow(id, f, ec.message());
            co_return;
        }
        if (f->closed && !self->flows_.count(id)) {
            // Closed by the client before the target answered: deliver what came, then stop.
        } else {
            boost::system::error_code ignored;
            f->sock.set_option(tcp::no_delay(true), ignored);
            if (self->target_sndbuf_ > 0)
                f->sock.set_option(asio::socket_base::send_buffer_size(self->target_sndbuf_), ignored);
            // on_data writes what the socket takes now and queues the rest: it never waits.
            boost::system::error_code nb;
            f->sock.non_blocking(true, nb);
            if (!nb) f->target = Target::open;
            self->send_control(core::FlowCreated{id, f->sock.local_endpoint(ignored).port()});
        }
        using namespace asio::experimental::awaitable_operators;
        co_await (to_target(self, id, f) && from_target(self, id, f));
    }

    void fail_flow(std::uint32_t id, const std::shared_ptr<Flow>& f, const std::string& why) {
        record({{"event", "mux"}, {"msg", "FlowFailed"}, {"flow", id}, {"error", why}});
        if (!f->closed) send_control(core::FlowFailed{id, why});
        f->stop();
        flows_.erase(id);
    }

    // Client → target. Each write may free credit that a backlog held back. Credit is
    // returned in grants of many frames, never one chunk's length each: a client that cuts
    // a chunk where its credit ends would split its frames ever smaller (every grant one
    // earlier frame's size), until each message carried a few bytes.
    static asio::awaitable<void> to_target(std::shared_ptr<MuxEndpoint> self, std::uint32_t id,
                                           std::shared_ptr<Flow> f) {
        for (;;) {
            auto chunk = co_await f->to_target.receive();
            if (!chunk || chunk->empty()) break;  // an empty chunk marks the client's CloseFlow
            auto [ec, n] = co_await asio::async_write(f->sock, asio::buffer(chunk->data(), chunk->size()),
                                                      asio::as_tuple(asio::use_awaitable));
            (void)n;
            f->queued -= chunk->size();
            if (ec) {
                f->target = Target::failed;
                break;
            }
            self->grant(id, *f, f->grants.written(chunk->size()));
        }
        // The client's side is done: the target connection goes.
        if (f->closed) {
            boost::system::error_code ignored;
            f->sock.close(ignored);
            f->credit_changed.notify_one();
        }
    }

    // Target → client within the client's credit; the target's end is the server's CloseFlow.
    static asio::awaitable<void> from_target(std::shared_ptr<MuxEndpoint> self, std::uint32_t id,
                                             std::shared_ptr<Flow> f) {
        for (;;) {
            while (f->credit == 0 && !f->closed && f->sock.is_open()) co_await f->credit_changed.notified();
            if (f->closed || !f->sock.is_open()) break;
            // Read where the message will be sealed: no copy between target and tunnel.
            const std::size_t want = std::min(kTargetReadChunk, f->credit);
            auto m = message_buffer(want);
            auto [ec, n] = co_await f->sock.async_read_some(asio::buffer(m.data() + kMessageHeadroom, want),
                                                            asio::as_tuple(asio::use_awaitable));
            if (ec || n == 0) break;
            if (f->closed) break;
            f->credit -= n;
            m.resize(kMessageHeadroom + n);
            self->send_message(std::move(m), id, core::kPayloadData);
        }
        if (!f->closed) {
            f->closed = true;
            self->record({{"event", "mux"}, {"msg", "ServerCloseFlow"}, {"flow", id}});
            self->send_control(core::CloseFlow{id});
            self->flows_.erase(id);
            f->to_target.close();
        }
    }

    Ws& ws_;
    Ratchet& ratchet_;
    RecordFn record_;
    std::string fault_;
    int target_sndbuf_ = 0;
    asio::any_io_executor opener_;
    asio::any_io_executor ex_;  // the flows' loop: everything below is touched only there
    Queue<Batch> sealed_;       // read, for the opener
    Queue<Batch> opened_;       // opened, for the flows
    Queue<std::vector<std::uint8_t>> out_;  // sealed, for the session's thread
    std::map<std::uint32_t, std::shared_ptr<Flow>> flows_;
    std::vector<std::uint32_t> gathered_;  // flows holding gathered bytes, in arrival order
    bool more_waiting_ = false;            // an opened message waits behind the one acted on
    bool desync_sent_ = false;
    bool stopped_ = false;
    std::size_t tasks_ = 0;
    Notify tasks_done_;
    std::atomic<bool> refused_{false};
    Notify flows_ended_;
};

// The stream relay: target message, then raw chunks both ways. fault: "relay-garbage"
// sends one undecryptable message before the target's first bytes.
template <class Ws, class Ratchet>
asio::awaitable<void> serve_stream_relay(Ws& ws, Ratchet& ratchet, RecordFn record, std::string fault) {
    auto rec = [&](nlohmann::json j) {
        if (record) record(std::move(j));
    };
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
    auto d = buf.data();
    auto opened = ratchet.open(std::span(static_cast<const std::uint8_t*>(d.data()), d.size()));
    if (!opened) co_return;
    if (!payload_type_ok(record, "relay", opened->type, core::kPayloadData)) {
        (void)co_await ws.async_close(beast::websocket::close_code::policy_error, asio::as_tuple(asio::use_awaitable));
        co_return;
    }
    const auto* plain = &opened->plain;
    auto first = core::unpad(*plain);
    if (!first || first->empty()) co_return;
    {
        std::string hex;
        for (auto b : *first) hex += fmt::format("{:02x}", b);
        rec({{"event", "relay_target"}, {"plain", hex}, {"padded_len", plain->size()}});
    }
    const std::size_t hlen = (*first)[0];
    if (first->size() < 1 + hlen + 2) co_return;
    std::string host(first->begin() + 1, first->begin() + 1 + static_cast<std::ptrdiff_t>(hlen));
    const auto port = static_cast<std::uint16_t>(((*first)[1 + hlen] << 8) | (*first)[2 + hlen]);
    auto ep = loopback_target(host, port);
    if (!ep) {
        (void)co_await ws.async_close(beast::websocket::close_code::policy_error, asio::as_tuple(asio::use_awaitable));
        co_return;
    }
    tcp::socket sock(ws.get_executor());
    auto [cec] = co_await sock.async_connect(*ep, asio::as_tuple(asio::use_awaitable));
    if (cec) {
        (void)co_await ws.async_close(beast::websocket::close_code::try_again_later,
                                      asio::as_tuple(asio::use_awaitable));
        co_return;
    }
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);

    Queue<std::vector<std::uint8_t>> out(ws.get_executor(), Queue<std::vector<std::uint8_t>>::unbounded);
    bool client_closed = false;
    bool refused = false;
    auto seal = [&](std::span<const std::uint8_t> data) {
        auto padded = core::pad(data);
        if (!padded) return;
        auto sealed = ratchet.encrypt(*padded, core::kPayloadData);
        if (sealed) (void)out.try_send(std::move(*sealed));
    };
    if (fault == "relay-garbage") {
        auto junk = ratchet.encrypt(std::vector<std::uint8_t>(1024, 0), core::kPayloadData);
        if (junk) {
            junk->back() ^= 0x5a;
            (void)out.try_send(std::move(*junk));
        }
    }
    auto client_to_target = [&]() -> asio::awaitable<void> {
        beast::flat_buffer b;
        for (;;) {
            b.clear();
            auto [rec_ec, rn] = co_await ws.async_read(b, asio::as_tuple(asio::use_awaitable));
            (void)rn;
            if (rec_ec) {
                client_closed = true;
                break;
            }
            auto bd = b.data();
            auto o = ratchet.open(std::span(static_cast<const std::uint8_t*>(bd.data()), bd.size()));
            if (!o) continue;
            if (!payload_type_ok(record, "relay", o->type, core::kPayloadData)) {
                refused = true;
                break;
            }
            auto chunk = core::unpad(o->plain);
            if (!chunk) continue;
            rec({{"event", "relay_chunk"}, {"len", chunk->size()}, {"padded_len", o->plain.size()}});
            auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(*chunk), asio::as_tuple(asio::use_awaitable));
            (void)wn;
            if (wec) break;
        }
        sock.shutdown(tcp::socket::shutdown_send, ignored);
    };
    auto target_to_client = [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> b(kTargetReadChunk);
        for (;;) {
            auto [rec_ec, rn] = co_await sock.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
            if (rec_ec || rn == 0) break;
            seal(std::span(b.data(), rn));
        }
        (void)co_await out.finish();
    };
    auto writer = [&]() -> asio::awaitable<void> {
        for (;;) {
            auto m = co_await out.receive();
            if (!m) break;
            ws.binary(true);
            auto [wec, wn] = co_await ws.async_write(asio::buffer(*m), asio::as_tuple(asio::use_awaitable));
            (void)wn;
            if (wec) co_return;
        }
        if (!client_closed) (void)co_await ws.async_close(beast::websocket::close_code::none,
                                                          asio::as_tuple(asio::use_awaitable));
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (client_to_target() || (target_to_client() && writer()));
    sock.close(ignored);
    // Only now: the writer is gone, and a close is a write of its own.
    if (refused)
        (void)co_await ws.async_close(beast::websocket::close_code::policy_error, asio::as_tuple(asio::use_awaitable));
}

// A bare WebSocket without handshake or encryption, the baseline of the throughput
// benchmarks: binary messages are counted and dropped; a text "done" is answered with
// the byte count so far.
template <class Ws>
asio::awaitable<void> serve_raw_count(Ws& ws) {
    beast::flat_buffer buf;
    std::uint64_t bytes = 0;
    for (;;) {
        buf.clear();
        auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        if (ws.got_binary()) {
            bytes += n;
            continue;
        }
        const std::string count = std::to_string(bytes);
        ws.text(true);
        auto [wec, wn] = co_await ws.async_write(asio::buffer(count), asio::as_tuple(asio::use_awaitable));
        (void)wn;
        if (wec) co_return;
    }
}

}  // namespace nolt::testserver
