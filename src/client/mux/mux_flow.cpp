#include "client/metrics/counters.hpp"
#include "client/transport/websocket_stream.hpp"
#include "common/buffer_pool.hpp"
#include "common/log.hpp"
#include "common/untrusted.hpp"
#include "client/mux/mux_tunnel.hpp"
#include "core/protocol/message.hpp"
#include "core/protocol/padding.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace nolt::client {

NOLT_LOG_TARGET(kMuxTarget);

namespace {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> close_flow_on_drop_task(std::weak_ptr<MuxTunnel> weak, std::uint32_t flow_id) {
    auto tunnel = weak.lock();
    if (!tunnel) co_return;
    auto sent = co_await send_close_flow(tunnel->writer(), flow_id);
    if (!sent) NOLT_LOG(spdlog::level::debug, "Failed to send CloseFlow for flow {}: {}", flow_id, sent.error().one_line());
}

// A flow whose credit stayed at zero for the whole stall limit: the peer is taken not to
// return credit at all, and the flow goes. Answers the error its sender ends with.
asio::awaitable<Error> close_credit_stalled_flow(std::weak_ptr<MuxTunnel> weak, std::uint32_t flow_id,
                                                 std::chrono::milliseconds stall) {
    NOLT_LOG(spdlog::level::warn,
             "Flow {} stalled at zero credits for {} — closing (peer may not implement flow control)", flow_id,
             duration_debug(stall));
    if (auto t = weak.lock()) co_await t->close_flow(flow_id);
    co_return make_error("Flow {} closed: credit stall", flow_id);
}

}  // namespace

std::string duration_debug(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

// ---------------------------------------------------------------------------------------
// The two halves of a flow

FlowSender& FlowSender::operator=(FlowSender&& o) noexcept {
    if (this != &o) {
        reset();
        q_ = std::move(o.q_);
    }
    return *this;
}
FlowSender::~FlowSender() { reset(); }
void FlowSender::reset() {
    if (q_) q_->end();
    q_.reset();
}
asio::awaitable<bool> FlowSender::send(std::vector<std::uint8_t> bytes) {
    if (!q_) co_return false;
    if (bytes.empty()) co_return q_->is_open();
    co_return co_await q_->send(std::move(bytes));
}

FlowReceiver& FlowReceiver::operator=(FlowReceiver&& o) noexcept {
    if (this != &o) {
        reset();
        q_ = std::move(o.q_);
    }
    return *this;
}
FlowReceiver::~FlowReceiver() { reset(); }
void FlowReceiver::reset() {
    if (q_) q_->close();
    q_.reset();
}
asio::awaitable<std::optional<Bytes>> FlowReceiver::receive() {
    if (!q_) co_return std::nullopt;
    co_return co_await q_->receive();
}
std::optional<Bytes> FlowReceiver::try_receive() {
    if (!q_) return std::nullopt;
    return q_->try_receive();
}

MuxFlow::MuxFlow(MuxFlow&& o) noexcept
    : tunnel_(std::move(o.tunnel_)),
      to_tunnel_(std::move(o.to_tunnel_)),
      from_tunnel_(std::move(o.from_tunnel_)),
      uplink_(std::move(o.uplink_)),
      flow_id_(o.flow_id_),
      end_(std::move(o.end_)) {}

MuxFlow& MuxFlow::operator=(MuxFlow&& o) noexcept {
    if (this != &o) {
        release();
        tunnel_ = std::move(o.tunnel_);
        to_tunnel_ = std::move(o.to_tunnel_);
        from_tunnel_ = std::move(o.from_tunnel_);
        uplink_ = std::move(o.uplink_);
        flow_id_ = o.flow_id_;
        end_ = std::move(o.end_);
    }
    return *this;
}

MuxFlow::~MuxFlow() { release(); }

void MuxFlow::release() {
    from_tunnel_.reset();
    to_tunnel_.reset();
    uplink_ = FlowUplink();
    if (!end_) return;
    auto end = std::move(end_);
    // The pump still running sends the CloseFlow itself once it has drained its queue.
    if (!end->mark(FlowEnd::kHandleDropped)) return;
    auto tunnel = tunnel_.lock();
    if (!tunnel) return;
    spawn(tunnel->executor(), close_flow_on_drop_task(tunnel_, flow_id_), "close flow");
}

// ---------------------------------------------------------------------------------------
// Opening

asio::awaitable<Result<MuxFlow>> MuxTunnel::open_flow(std::shared_ptr<MuxTunnel> t, std::string host,
                                                      std::uint16_t port, AckSender on_created) {
    co_return co_await open_flow_with(std::move(t), std::move(host), port, std::move(on_created), true);
}

asio::awaitable<Result<MuxFlow>> MuxTunnel::open_direct_flow(std::shared_ptr<MuxTunnel> t, std::string host,
                                                             std::uint16_t port) {
    AckSender no_ack;
    co_return co_await open_flow_with(std::move(t), std::move(host), port, std::move(no_ack), false);
}

asio::awaitable<Result<MuxFlow>> MuxTunnel::open_flow_with(std::shared_ptr<MuxTunnel> t, std::string host,
                                                           std::uint16_t port, AckSender on_created, bool pump) {
    if (!t->is_alive()) co_return fail(Error("Mux tunnel receive loop is dead — reconnect required"));
    // Ids only count up; one that would wrap to the control flow ends the tunnel's intake.
    std::uint32_t id = t->next_flow_id_.load(std::memory_order_relaxed);
    do {
        if (id == 0) co_return fail(Error("Mux tunnel has used up its flow ids — reconnect required"));
    } while (!t->next_flow_id_.compare_exchange_weak(id, id + 1, std::memory_order_relaxed));
    NOLT_LOG(spdlog::level::debug, "Opening flow {} to {}:{}", id, untrusted(host), port);
    auto uplink = pump ? std::make_shared<EndableQueue<std::vector<std::uint8_t>>>(t->ex_, kFlowQueueCapacity)
                       : nullptr;
    auto dispatch = std::make_shared<EndableQueue<Bytes>>(t->ex_, kFlowQueueCapacity);
    auto window = std::make_shared<FlowWindow>();
    auto stamp = std::make_shared<std::atomic<std::uint64_t>>(t->elapsed_ms());
    // The entry goes in before CreateFlow leaves, so a fast answer for the id is never lost.
    // The tunnel may die between the check above and here; its end marks it dead before it
    // ends the flows under this lock, so looking again under the lock means a flow is either
    // ended with the others or never registered — never left waiting on a dead tunnel.
    {
        std::lock_guard<std::mutex> g(t->flows_mu_);
        if (!t->is_alive()) co_return fail(Error("Mux tunnel receive loop is dead — reconnect required"));
        t->flows_[id] = FlowEntry{dispatch, window, stamp};
    }
    t->active_flows_.fetch_add(1, std::memory_order_relaxed);
    // The flow is used at once; FlowCreated is only heard when a caller asks for it. An ack
    // added after the tunnel's end took the others would never be answered: answer it here.
    t->add_pending_ack(id, std::move(on_created));
    if (!t->is_alive()) {
        if (auto done = t->take_pending_ack(id); done && *done)
            (*done)(fail(make_error("Mux tunnel disconnected while waiting for FlowCreated ACK for flow {}", id)));
    }

    auto sent = co_await send_create_flow(*t, id, host, port);
    if (!sent) {
        t->remove_flow(id);
        co_return fail(std::move(sent).error());
    }
    NOLT_LOG(spdlog::level::debug, "Flow {} CreateFlow sent (0-RTT mode — not waiting for ACK)", id);

    auto end = std::make_shared<FlowEnd>();
    MuxFlow flow;
    flow.tunnel_ = t;
    if (pump) {
        FlowPump state{id, uplink, t->bytes_transferred_, window, stamp, t, end, t->timing_.credit_stall, std::nullopt};
        spawn(t->ex_, flow_uplink_task(std::move(state)), "flow uplink");
        flow.to_tunnel_ = FlowSender(uplink);
    } else {
        // No pump to finish: the handle's end alone sends the CloseFlow, and its user has
        // queued every chunk by then.
        (void)end->mark(FlowEnd::kPumpDone);
        flow.uplink_ = FlowUplink(id, t, window, stamp, t->timing_.credit_stall);
    }
    flow.from_tunnel_ = FlowReceiver(dispatch);
    flow.flow_id_ = id;
    flow.end_ = std::move(end);
    co_return flow;
}

// ---------------------------------------------------------------------------------------
// The direct uplink

asio::awaitable<Status> FlowUplink::send(std::vector<std::uint8_t> message) {
    std::size_t at = kFlowChunkHeadroom;  // the first byte not yet sent
    while (at < message.size()) {
        const std::size_t left = message.size() - at;
        const std::size_t granted = window_->try_take(left);
        if (granted == 0) {
            const CreditWait waited = co_await window_->wait_credit_timeout(credit_stall_);
            if (waited == CreditWait::Available) continue;
            BufferPool::give(std::move(message));
            // A cancelled wait reads as a timed-out one: the task is ending, nothing stalled.
            const auto state = co_await asio::this_coro::cancellation_state;
            if (waited == CreditWait::Closed || state.cancelled() != asio::cancellation_type::none) {
                NOLT_LOG(spdlog::level::debug, "Flow {} closed while parked at zero credits — exiting", flow_id_);
                co_return fail(make_error("Flow {} closed", flow_id_));
            }
            Error stalled = co_await close_credit_stalled_flow(tunnel_, flow_id_, credit_stall_);
            co_return fail(std::move(stalled));
        }
        if (at == kFlowChunkHeadroom && granted == left) {
            // The whole chunk at once, framed where it was read.
            co_return co_await send_frame(std::move(message), granted);
        }
        // Part of the chunk: framed in a buffer of its own while the rest waits for credit.
        auto part = BufferPool::take();
        part.resize(kFlowChunkHeadroom);
        part.insert(part.end(), message.begin() + static_cast<std::ptrdiff_t>(at),
                    message.begin() + static_cast<std::ptrdiff_t>(at + granted));
        at += granted;
        auto sent = co_await send_frame(std::move(part), granted);
        if (!sent) {
            BufferPool::give(std::move(message));
            co_return sent;
        }
    }
    BufferPool::give(std::move(message));
    co_return Status{};
}

asio::awaitable<Status> FlowUplink::send_frame(std::vector<std::uint8_t> message, std::size_t len) {
    const std::span<std::uint8_t, core::kFrameHeaderSize> header(message.data() + core::kSealedHeaderSize,
                                                                 core::kFrameHeaderSize);
    auto framed = core::MuxFrame::put_header(header, flow_id_, len);
    if (!framed) co_return fail(Error(framed.error()));
    auto padded = core::pad_tail(message, core::kSealedHeaderSize);
    if (!padded) co_return fail(make_error("Padding failed: {}", padded.error().display()));
    // Held for this one chunk only.
    auto t = tunnel_.lock();
    if (!t) co_return fail(Error("Mux tunnel released"));
    t->add_transferred_bytes(len);
    auto sent = co_await t->writer().send_sealed(std::move(message), core::kPayloadData);
    if (!sent) co_return sent;
    last_activity_ms_->store(t->elapsed_ms(), std::memory_order_relaxed);
    NOLT_LOG(spdlog::level::trace, "Flow {} → {} bytes", flow_id_, len);
    co_return Status{};
}

// ---------------------------------------------------------------------------------------
// The uplink pump

asio::awaitable<Status> flow_uplink_loop(FlowPump& pump) {
    std::optional<std::vector<std::uint8_t>> held;
    for (;;) {
        std::vector<std::uint8_t> chunk;
        if (held) {
            chunk = std::move(*held);
            held.reset();
        } else {
            auto item = co_await pump.queue->receive();
            if (!item) co_return Status{};
            chunk = std::move(*item);
        }
        if (chunk.empty()) continue;

        const std::size_t granted = pump.window->try_take(chunk.size());
        if (granted > 0) {
            const std::size_t len = granted;
            // Frame, padding, ratchet header and tag laid out in one pooled buffer.
            auto message = BufferPool::take();
            message.resize(core::kSealedHeaderSize);
            auto framed = core::MuxFrame::encode_into(message, pump.flow_id, std::span(chunk).first(len));
            if (!framed) co_return fail(Error(framed.error()));
            auto padded = core::pad_tail(message, core::kSealedHeaderSize);
            if (!padded) co_return fail(make_error("Padding failed: {}", padded.error().display()));
            if (len < chunk.size()) {
                // The rest waits for credit in the same buffer.
                chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(len));
                held = std::move(chunk);
            } else {
                BufferPool::give(std::move(chunk));
            }
            pump.bytes_transferred->fetch_add(len, std::memory_order_relaxed);
            // Held for this one chunk only.
            auto t = pump.tunnel.lock();
            if (!t) co_return fail(Error("Mux tunnel released"));
            auto sent = co_await t->writer().send_sealed(std::move(message), core::kPayloadData);
            if (!sent) co_return sent;
            pump.last_activity_ms->store(t->elapsed_ms(), std::memory_order_relaxed);
            NOLT_LOG(spdlog::level::trace, "Flow {} → {} bytes", pump.flow_id, len);
            continue;
        }

        // The stall limit is kept by the watchdog beside this loop: a deadline on every
        // wait would start and cancel a timer each time the window runs dry.
        pump.parked_since = std::chrono::steady_clock::now();
        const CreditWait waited = co_await pump.window->wait_credit();
        pump.parked_since.reset();
        if (waited != CreditWait::Available) {
            NOLT_LOG(spdlog::level::debug, "Flow {} closed while parked at zero credits — exiting", pump.flow_id);
            co_return Status{};
        }
        held = std::move(chunk);
    }
}

asio::awaitable<void> credit_stall_watchdog(const FlowPump& pump) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const auto since = pump.parked_since;
        if (since && now - *since >= pump.credit_stall) co_return;
        timer.expires_at((since ? *since : now) + pump.credit_stall);
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<void> flow_uplink_task(FlowPump pump) {
    // Both run on this task's executor, so the pump's parking instant needs no lock.
    auto raced = co_await (flow_uplink_loop(pump) || credit_stall_watchdog(pump));
    Status r;
    if (raced.index() == 0) {
        r = std::get<0>(std::move(raced));
    } else {
        Error stalled = co_await close_credit_stalled_flow(pump.tunnel, pump.flow_id, pump.credit_stall);
        r = fail(std::move(stalled));
    }
    if (!r) NOLT_LOG(spdlog::level::debug, "Flow {} -> WS loop ended: {}", pump.flow_id, r.error().one_line());
    pump.queue->close();  // the user's next put fails
    if (!pump.end->mark(FlowEnd::kPumpDone)) co_return;
    // The handle is gone too: its CloseFlow follows every chunk this pump sent.
    auto t = pump.tunnel.lock();
    if (!t) co_return;
    auto sent = co_await send_close_flow(t->writer(), pump.flow_id);
    if (!sent)
        NOLT_LOG(spdlog::level::debug, "Failed to send CloseFlow for flow {}: {}", pump.flow_id, sent.error().one_line());
}

// ---------------------------------------------------------------------------------------
// Closing from the client side

asio::awaitable<void> MuxTunnel::close_flow(std::uint32_t flow_id) {
    remove_flow(flow_id);
    (void)take_pending_ack(flow_id);
    auto sent = co_await send_close_flow(writer_, flow_id);
    if (!sent) NOLT_LOG(spdlog::level::debug, "Failed to send CloseFlow for flow {}: {}", flow_id, sent.error().one_line());
}

asio::awaitable<std::size_t> MuxTunnel::reap_idle_flows(Clock::duration idle) {
    const std::uint64_t now = elapsed_ms();
    const auto idle_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(idle).count());
    const std::uint64_t cutoff = idle_ms > now ? 0 : now - idle_ms;
    std::vector<std::uint32_t> reaped;
    {
        std::lock_guard<std::mutex> g(flows_mu_);
        for (auto it = flows_.begin(); it != flows_.end();) {
            if (it->second.last_activity_ms->load(std::memory_order_relaxed) < cutoff) {
                it->second.window->close();
                it->second.dispatch_tx->end();
                active_flows_.fetch_sub(1, std::memory_order_relaxed);
                reaped.push_back(it->first);
                it = flows_.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::sort(reaped.begin(), reaped.end());
    {
        std::lock_guard<std::mutex> g(pending_mu_);
        for (auto id : reaped) pending_acks_.erase(id);
    }
    for (auto id : reaped) {
        auto sent = co_await send_close_flow(writer_, id);
        if (!sent) NOLT_LOG(spdlog::level::debug, "Failed to send CloseFlow for reaped flow {}: {}", id, sent.error().one_line());
    }
    co_return reaped.size();
}

// ---------------------------------------------------------------------------------------
// The proxies' side

Result<FlowTarget> split_flow_target(std::string_view target) {
    auto colon = target.rfind(':');
    if (colon == std::string_view::npos) return fail(Error("Invalid target format"));
    std::string_view port = target.substr(colon + 1);
    if (!port.empty() && port.front() == '+') port.remove_prefix(1);
    if (port.empty() || port.size() > 5) return fail(Error("Invalid port"));
    std::uint32_t value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return fail(Error("Invalid port"));
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 65535) return fail(Error("Invalid port"));
    return FlowTarget{std::string(target.substr(0, colon)), static_cast<std::uint16_t>(value)};
}

namespace {

// Chunks one read of the client's connection may fill: a burst is taken with one system
// call and its chunks queued together, so the WebSocket's writer sends them together.
constexpr std::size_t kChunksPerRead = 8;

asio::awaitable<void> client_to_flow(asio::ip::tcp::socket& client, FlowUplink& uplink) {
    // Each chunk is read into a pooled buffer of its own, after the room for the headers
    // it is sent with: framed, padded and sealed there, it is never copied and, once
    // warm, costs no allocation. The buffers a read did not fill wait for the next.
    std::array<std::vector<std::uint8_t>, kChunksPerRead> bufs;
    std::array<asio::mutable_buffer, kChunksPerRead> room;
    auto give_back = [&bufs] {
        for (auto& b : bufs)
            if (b.capacity() > 0) BufferPool::give(std::move(b));
    };
    for (;;) {
        for (std::size_t i = 0; i < kChunksPerRead; ++i) {
            if (bufs[i].empty()) bufs[i] = BufferPool::take_sized(kFlowChunkHeadroom + kFlowReadChunk);
            room[i] = asio::buffer(bufs[i].data() + kFlowChunkHeadroom, kFlowReadChunk);
        }
        auto [ec, n] = co_await client.async_read_some(room, asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) {
            give_back();
            co_return;
        }
        metrics::record_bytes_up(n);
        for (std::size_t i = 0; n > 0; ++i) {
            const std::size_t len = std::min(n, kFlowReadChunk);
            n -= len;
            std::vector<std::uint8_t> buf = std::exchange(bufs[i], {});
            buf.resize(kFlowChunkHeadroom + len);
            auto sent = co_await uplink.send(std::move(buf));
            if (!sent) {
                NOLT_LOG(spdlog::level::debug, "Flow uplink ended: {}", sent.error().one_line());
                give_back();
                co_return;
            }
        }
    }
}

// Buffers already queued behind the first go to the client in the same write: a
// system call and a wake of the client's reader per chunk cost more than the copy the
// kernel makes anyway. Each still returns its own credit, after the write.
constexpr std::size_t kChunksPerWrite = 8;

asio::awaitable<void> flow_to_client(asio::ip::tcp::socket& client, FlowReceiver& from_tunnel, MuxTunnel& tunnel,
                                     std::uint32_t flow_id) {
    std::array<Bytes, kChunksPerWrite> batch;
    std::array<asio::const_buffer, kChunksPerWrite> out;
    for (;;) {
        auto first = co_await from_tunnel.receive();
        if (!first) co_return;
        batch[0] = std::move(*first);
        std::size_t count = 1;
        while (count < kChunksPerWrite) {
            auto more = from_tunnel.try_receive();
            if (!more) break;
            batch[count++] = std::move(*more);
        }
        for (std::size_t i = 0; i < count; ++i) {
            metrics::record_bytes_down(batch[i].size());
            out[i] = asio::buffer(batch[i].data(), batch[i].size());
        }
        auto [ec, n] = co_await asio::async_write(client, std::span(out.data(), count), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return;
        for (std::size_t i = 0; i < count; ++i) {
            co_await tunnel.send_window_update(flow_id, static_cast<std::uint32_t>(batch[i].size()));
            batch[i] = Bytes();
        }
    }
}

// What the client sent before its connection reached this loop (a request right behind
// the proxy's reply, usually) is taken now, so it leaves with the CreateFlow in the
// tunnel's next write instead of a read and a write later. One chunk at most; the relay
// reads the rest.
void take_arrived(asio::ip::tcp::socket& client, std::string& early) {
    ErrorCode ec;
    const std::size_t ready = client.available(ec);
    if (ec || ready == 0) return;
    const std::size_t at = early.size();
    early.resize(at + std::min(ready, kFlowReadChunk));
    const std::size_t n = client.read_some(asio::buffer(early.data() + at, early.size() - at), ec);
    early.resize(at + (ec ? 0 : n));
}

}  // namespace

asio::awaitable<Status> relay_mux_flow(asio::ip::tcp::socket client, std::string client_addr, std::string target,
                                       std::shared_ptr<MuxTunnel> tunnel, std::string early) {
    auto where = split_flow_target(target);
    if (!where) co_return fail(std::move(where).error());
    take_arrived(client, early);
    auto opened = co_await MuxTunnel::open_direct_flow(tunnel, where->host, where->port);
    if (!opened) co_return fail(std::move(opened).error().context("Failed to open multiplexed flow"));
    MuxFlow flow = std::move(*opened);
    const std::uint32_t id = flow.flow_id();
    NOLT_LOG(spdlog::level::debug, "Flow {} opened to {}:{}", id, untrusted(where->host), where->port);
    FlowUplink uplink = flow.take_uplink();
    FlowReceiver from_tunnel = flow.take_from_tunnel();
    bool early_sent = true;
    for (std::size_t at = 0; at < early.size() && early_sent; at += kFlowReadChunk) {
        const auto piece = std::string_view(early).substr(at, kFlowReadChunk);
        metrics::record_bytes_up(piece.size());
        auto buf = BufferPool::take();
        buf.resize(kFlowChunkHeadroom);
        buf.insert(buf.end(), piece.begin(), piece.end());
        auto sent = co_await uplink.send(std::move(buf));
        early_sent = sent.ok();
    }
    // Both directions at once; the first to stop ends the other (no half-close).
    if (early_sent) co_await (client_to_flow(client, uplink) || flow_to_client(client, from_tunnel, *tunnel, id));
    NOLT_LOG(spdlog::level::debug, "Multiplexed flow {} closed for {}", id, client_addr);
    from_tunnel.reset();
    flow = MuxFlow();
    boost::system::error_code ignored;
    client.close(ignored);
    co_return Status{};
}

}  // namespace nolt::client
