/*
 * Carries numbered flows over one encrypted WebSocket: it connects, seals outgoing frames, opens
 * incoming ones and tears the tunnel down. Going out, a control message is encoded, framed on flow
 * 0 and padded, then sealed and queued by MuxWriter. Coming in, handle_message opens and unpads a
 * binary message, and dispatch_plaintext routes its frame to a flow's queue or to the control
 * handler. Both directions share one ratchet behind its mutex; the flow table and the pending
 * acknowledgements have a mutex each. connect_mux_tunnel must finish the handshake before create
 * builds the record, and start comes last because its tasks use that record.
 */
#include "client/mux/mux_tunnel.hpp"

#include "client/metrics/counters.hpp"
#include "client/transport/websocket_stream.hpp"
#include "common/buffer_pool.hpp"
#include "common/log.hpp"
#include "common/untrusted.hpp"
#include "client/transport/handshake.hpp"
#include "core/crypto/cipher.hpp"
#include "core/protocol/message.hpp"
#include "core/protocol/padding.hpp"

#include <boost/asio/steady_timer.hpp>

#include <random>

namespace nolt::client {

NOLT_LOG_TARGET(kMuxTarget);

namespace {

using namespace asio::experimental::awaitable_operators;

double seconds_of(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Milliseconds since the system clock's epoch, as carried in the keepalive Ping. A clock set
// before the epoch gives a negative count, which would turn into a huge unsigned number, so it
// becomes 0.
std::uint64_t wall_clock_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Frame for flow 0, padded. `what` names the serialisation context.
Result<std::vector<std::uint8_t>> control_plaintext(const core::ControlMessage& msg, std::string_view what) {
    // Each stage feeds the next: message bytes, then a mux frame, then padding around the whole
    // frame. The receiving side undoes them in reverse, so the order is part of the wire format.
    auto body = msg.encode();
    if (!body) return fail(Error(body.error()).context(std::string(what)));
    auto frame = core::MuxFrame::from_bytes(core::kControlFlowId, std::move(*body)).encode();
    if (!frame) return fail(Error(frame.error()));
    auto padded = core::pad(*frame);
    if (!padded) return fail(make_error("Padding failed: {}", padded.error().display()));
    return std::move(*padded);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Sending side

asio::awaitable<Status> MuxWriter::send_frame(std::vector<std::uint8_t> plaintext, std::uint8_t payload_type) const {
    // The requested size covers header, plaintext and authentication tag, so sealing has room to
    // add the tag without moving the data.
    auto buffer = BufferPool::take(core::kSealedHeaderSize + plaintext.size() + core::kAeadTagLen);
    // Leaves exactly the header's room at the front; the plaintext is appended behind it, which is
    // the layout send_sealed expects.
    buffer.resize(core::kSealedHeaderSize);
    buffer.insert(buffer.end(), plaintext.begin(), plaintext.end());
    co_return co_await send_sealed(std::move(buffer), payload_type);
}

// Takes two locks in a fixed order: the awaited send lock around the whole call, then the ratchet
// mutex around the encryption alone. The guard lives in the coroutine frame, so the send lock
// stays held while the last await waits for room in the queue.
asio::awaitable<Status> MuxWriter::send_sealed(std::vector<std::uint8_t> buffer, std::uint8_t payload_type) const {
    // Uncontended (the usual case on one loop) the lock is taken without a wait's setup.
    std::optional<AsyncMutex::Guard> held = send_lock->try_lock();
    if (!held) held = co_await send_lock->lock();
    // An empty guard even after waiting means the lock can no longer be had, which is reported as
    // a closed sender before anything is encrypted.
    if (!held) co_return fail(Error("WebSocket sender closed"));
    {
        // This scope must end before the await below. handle_message takes the same mutex to
        // decrypt, and a plain mutex held across a suspension could block the loop that has to
        // resume this coroutine.
        std::lock_guard<std::mutex> g(ratchet->mutex);
        auto sealed = ratchet->state.seal_in_place(buffer, payload_type);
        if (!sealed) co_return fail(Error(sealed.error().display()));
    }
    WebSocketMessage m = WebSocketMessage::binary(std::move(buffer));
    // A local copy of the sender, kept in this coroutine's frame for as long as the send waits.
    OutgoingSender tx = ws_tx;
    co_return co_await WebSocketConnection::send(tx, std::move(m));
}

// Success means the request was queued on the WebSocket, not that the server accepted the flow.
// The answer arrives later as FlowCreated or FlowFailed in dispatch_control_frame.
asio::awaitable<Status> send_create_flow(MuxTunnel& tunnel, std::uint32_t flow_id, std::string_view host,
                                         std::uint16_t port) {
    auto plain = control_plaintext(core::CreateFlow{flow_id, std::string(host), port},
                                   "Failed to serialize CreateFlow control message");
    if (!plain) co_return fail(std::move(plain).error());
    auto sent = co_await tunnel.writer().send_frame(std::move(*plain), core::kPayloadControl);
    if (!sent) co_return sent;
    NOLT_LOG(spdlog::level::debug, "Sent CreateFlow {} → {}:{}", flow_id, untrusted(host), port);
    co_return Status{};
}

// Takes the writer instead of the tunnel, so a caller with a copy of the writer can send the close
// without holding the record.
asio::awaitable<Status> send_close_flow(const MuxWriter& writer, std::uint32_t flow_id) {
    auto plain = control_plaintext(core::CloseFlow{flow_id}, "Failed to serialize CloseFlow control message");
    if (!plain) co_return fail(std::move(plain).error());
    auto sent = co_await writer.send_frame(std::move(*plain), core::kPayloadControl);
    if (!sent) co_return sent;
    NOLT_LOG(spdlog::level::debug, "Sent CloseFlow for flow {}", flow_id);
    co_return Status{};
}

asio::awaitable<Status> send_window_update_frame(const core::WindowUpdate& update, MuxTunnel& tunnel) {
    auto plain = control_plaintext(update, "Failed to serialize WindowUpdate control message");
    if (!plain) co_return fail(std::move(plain).error());
    co_return co_await tunnel.writer().send_frame(std::move(*plain), core::kPayloadControl);
}

asio::awaitable<void> MuxTunnel::send_window_update(std::uint32_t flow_id, std::uint32_t bytes) {
    // Must stay a named local: the sender below takes it by reference, and the coroutine frame
    // keeps it alive until the await is over.
    const core::WindowUpdate update{flow_id, bytes};
    auto sent = co_await send_window_update_frame(update, *this);
    if (!sent) NOLT_LOG(spdlog::level::debug, "Failed to send WindowUpdate for flow {}: {}", flow_id, sent.error().one_line());
}

// Sleeps for a random time, sends one Ping, and repeats until the tunnel is dead or released. The
// watch is passed by value so that waiting on it needs no strong reference to the record.
asio::awaitable<void> mux_keepalive_task(std::weak_ptr<MuxTunnel> weak, Watch<bool> dead) {
    std::mt19937_64 rng(std::random_device{}());
    std::chrono::milliseconds lo{}, hi{};
    {
        // The inner scope drops the strong reference before the first sleep; kept any longer, it
        // would hold the record and its WebSocket open.
        auto tunnel = weak.lock();
        if (!tunnel) co_return;
        lo = tunnel->timing().keepalive_min;
        hi = tunnel->timing().keepalive_max;
    }
    for (;;) {
        // Both ends are included, so the default timing gives 3000 to 7000 ms. keepalive_min must
        // not exceed keepalive_max, as the distribution requires.
        std::uniform_int_distribution<std::int64_t> pick(lo.count(), hi.count());
        // Whichever finishes first cancels the other, so a tunnel given up during a long sleep
        // wakes the task at once. Waking this way sends no Ping, because the check below then
        // finds the tunnel dead or gone.
        co_await (sleep_for(std::chrono::milliseconds(pick(rng))) || dead.wait_until([](bool d) { return d; }));
        // Held for this one Ping only.
        auto tunnel = weak.lock();
        if (!tunnel || !tunnel->is_alive()) break;
        auto body = core::ControlMessage(core::Ping{wall_clock_ms()}).encode();
        if (!body) {
            NOLT_LOG(spdlog::level::debug, "Keepalive frame creation failed: {}", body.error().display());
            break;
        }
        auto frame = core::MuxFrame::from_bytes(core::kControlFlowId, std::move(*body)).encode();
        if (!frame) {
            NOLT_LOG(spdlog::level::debug, "Keepalive frame creation failed: {}", frame.error().display());
            break;
        }
        auto padded = core::pad(*frame);
        if (!padded) {
            NOLT_LOG(spdlog::level::debug, "Keepalive pad failed: {}", padded.error().display());
            break;
        }
        auto sent = co_await tunnel->writer().send_frame(std::move(*padded), core::kPayloadControl);
        // A failed send does not end the loop. Judging the connection dead is left to the receive
        // task, whose flags the next round checks.
        if (!sent) NOLT_LOG(spdlog::level::debug, "Keepalive send failed: {}", sent.error().one_line());
    }
    NOLT_LOG(spdlog::level::debug, "Keepalive task ending");
}

// ---------------------------------------------------------------------------------------
// The record

MuxTunnel::MuxTunnel(Executor ex, MuxTiming timing) : ex_(std::move(ex)), timing_(std::move(timing)) {}

MuxTunnel::~MuxTunnel() {
    // The tasks hold the record only weakly: flows still waiting and openers still
    // waiting for an answer hear the end from here.
    shutdown();
    // Dropping the task part then closes the shutdown broadcast, ending the WebSocket's tasks.
}

// Fills in the writer and the clock before anyone else can see the record. The constructor is
// private, which is why the pointer is built with new and not with make_shared.
std::shared_ptr<MuxTunnel> MuxTunnel::create(Executor ex, OutgoingSender ws_tx, core::RatchetState state,
                                             WebSocketTasks ws_tasks, MuxTiming timing) {
    std::shared_ptr<MuxTunnel> t(new MuxTunnel(ex, std::move(timing)));
    t->writer_.ws_tx = std::move(ws_tx);
    t->writer_.ratchet = std::make_shared<MuxRatchet>(std::move(state));
    t->writer_.send_lock = std::make_shared<AsyncMutex>();
    // Read from the configured clock, since age and elapsed_ms subtract it from that same clock;
    // mixing two clocks would make both meaningless.
    t->created_at_ = t->timing_.current();
    t->ws_tasks_ = std::move(ws_tasks);
    return t;
}

// Both tasks receive the tunnel as a weak pointer, converted at the call, so starting them does
// not prolong its life. The receiver is moved into the receive task, so a connection can be
// started once.
void MuxTunnel::start(const std::shared_ptr<MuxTunnel>& tunnel, IncomingReceiver incoming) {
    spawn(tunnel->ex_, mux_receive_task(tunnel, std::move(incoming)), "mux receive");
    spawn(tunnel->ex_, mux_keepalive_task(tunnel, tunnel->dead_), "mux keepalive");
}

std::uint64_t MuxTunnel::elapsed_ms() const {
    auto d = timing_.current() - created_at_;
    // A replaceable clock may stand before the creation time; without this check the negative
    // value would wrap to a huge unsigned one.
    if (d < Clock::duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::size_t MuxTunnel::recently_active_flows(Clock::duration window) const {
    const std::uint64_t now = elapsed_ms();
    const auto w = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(window).count());
    // Activity stamps count milliseconds since creation, so the cutoff does too. At 10000 ms with
    // a window of 4000 the cutoff is 6000; at 1000 ms the subtraction would wrap, so it is 0 and
    // every flow counts as active.
    const std::uint64_t cutoff = w > now ? 0 : now - w;
    std::unique_lock<std::mutex> g(flows_mu_, std::try_to_lock);
    if (!g.owns_lock()) return std::numeric_limits<std::size_t>::max();
    std::size_t n = 0;
    for (const auto& [id, e] : flows_)
        if (e.last_activity_ms->load(std::memory_order_relaxed) >= cutoff) ++n;
    return n;
}

// Registering a flow id again replaces the earlier callback without calling it. A callback is
// taken out before it is run, by the server's answer or by the end of the tunnel, so it is not run
// twice.
void MuxTunnel::add_pending_ack(std::uint32_t flow_id, AckSender done) {
    std::lock_guard<std::mutex> g(pending_mu_);
    pending_acks_[flow_id] = std::move(done);
}

std::size_t MuxTunnel::pending_ack_count() const {
    std::lock_guard<std::mutex> g(pending_mu_);
    return pending_acks_.size();
}

bool MuxTunnel::has_flow(std::uint32_t flow_id) const {
    std::lock_guard<std::mutex> g(flows_mu_);
    return flows_.count(flow_id) != 0;
}

std::optional<std::size_t> MuxTunnel::flow_credit(std::uint32_t flow_id) const {
    std::lock_guard<std::mutex> g(flows_mu_);
    auto it = flows_.find(flow_id);
    if (it == flows_.end()) return std::nullopt;
    return it->second.window->available();
}

// Empties the table in one step, so of several paths ending the tunnel just one receives a given
// callback.
std::vector<std::pair<std::uint32_t, MuxTunnel::AckSender>> MuxTunnel::take_pending_acks() {
    std::unordered_map<std::uint32_t, AckSender> taken;
    {
        std::lock_guard<std::mutex> g(pending_mu_);
        // Swapping keeps the lock short and lets the callbacks run after pending_mu_ is released;
        // one that touches the pending table again does not deadlock.
        taken.swap(pending_acks_);
    }
    std::vector<std::pair<std::uint32_t, AckSender>> out(taken.begin(), taken.end());
    // The hash map has no useful order; sorting by flow id makes openers hear the failure in a
    // predictable sequence.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

std::optional<MuxTunnel::AckSender> MuxTunnel::take_pending_ack(std::uint32_t flow_id) {
    std::lock_guard<std::mutex> g(pending_mu_);
    auto it = pending_acks_.find(flow_id);
    // Nullopt means nobody is registered, while a registered callback may itself be empty. Callers
    // therefore test both before calling.
    if (it == pending_acks_.end()) return std::nullopt;
    AckSender s = std::move(it->second);
    pending_acks_.erase(it);
    return s;
}

// May be called again, as the destructor does after an explicit shutdown: the tables are then
// already empty, so no opener is told twice.
void MuxTunnel::shutdown() {
    // Cleared before dead_ is set, because the keepalive task wakes on dead_ and then checks
    // is_alive. In the other order it could still see a live tunnel and send one more Ping.
    alive_.store(false, std::memory_order_seq_cst);
    dead_.set(true);
    for (auto& [id, done] : take_pending_acks())
        if (done) done(fail(make_error("Mux tunnel shut down (flow {})", id)));
    {
        std::lock_guard<std::mutex> g(flows_mu_);
        for (auto& [id, e] : flows_) {
            e.window->close();
            e.dispatch_tx->end();
        }
        flows_.clear();
    }
    active_flows_.store(0, std::memory_order_relaxed);
}

// Local only: nothing is sent to the server. Closing the window ends a sender's wait for credit,
// and ending the queue lets the reader finish what is already in it.
void MuxTunnel::remove_flow(std::uint32_t flow_id) {
    std::lock_guard<std::mutex> g(flows_mu_);
    auto it = flows_.find(flow_id);
    // An unknown or already removed id leaves before the counter is touched, so repeated calls
    // lower active_flows_ just once.
    if (it == flows_.end()) return;
    it->second.window->close();
    it->second.dispatch_tx->end();
    active_flows_.fetch_sub(1, std::memory_order_relaxed);
    flows_.erase(it);
}

// ---------------------------------------------------------------------------------------
// Receiving side

asio::awaitable<void> MuxTunnel::dispatch_data_frame(std::uint32_t flow_id, Bytes payload) {
    bytes_transferred_->fetch_add(payload.size(), std::memory_order_relaxed);
    // Set for a full queue as well as for a departed reader; both end in closing the flow. The
    // decision is carried out of the locked scope because close_flow removes the flow, which takes
    // flows_mu_ again, and then awaits a send.
    bool receiver_gone = false;
    {
        std::lock_guard<std::mutex> g(flows_mu_);
        auto it = flows_.find(flow_id);
        if (it == flows_.end()) {
            NOLT_LOG(spdlog::level::trace, "Data for unknown flow {}", flow_id);
            co_return;
        }
        // Tells the two causes of a refused payload apart: true when the queue has no room, false
        // when its reader has gone.
        bool full = false;
        if (it->second.dispatch_tx->try_send(std::move(payload), full)) {
            // Stamped only when the payload was accepted, so refused data does not make a flow
            // look active.
            it->second.last_activity_ms->store(elapsed_ms(), std::memory_order_relaxed);
            co_return;
        }
        if (full) {
            // A silently missing chunk would corrupt the stream: the flow is closed instead.
            NOLT_LOG(spdlog::level::warn,
                 "Flow {} dispatch channel full, dropping frame — peer is exceeding its credit window", flow_id);
        } else {
            NOLT_LOG(spdlog::level::trace, "Flow {} receiver dropped, cleaning up", flow_id);
        }
        receiver_gone = true;
    }
    if (receiver_gone) co_await close_flow(flow_id);
}

// Applies one control message to the tables. A payload that does not decode is dropped and the
// tunnel goes on.
asio::awaitable<void> MuxTunnel::dispatch_control_frame(std::span<const std::uint8_t> payload) {
    auto decoded = core::ControlMessage::decode(payload);
    if (!decoded) co_return;
    const auto& v = decoded->value;
    if (auto* m = std::get_if<core::CloseFlow>(&v)) {
        NOLT_LOG(spdlog::level::trace, "Server sent CloseFlow {}", m->flow_id);
        // A flow the server closed is just taken out of the table; no CloseFlow goes back.
        remove_flow(m->flow_id);
    } else if (auto* m = std::get_if<core::FlowCreated>(&v)) {
        NOLT_LOG(spdlog::level::trace, "FlowCreated {}", m->flow_id);
        // The callback is removed from the table before it runs, so a second FlowCreated for the
        // same id finds nothing and has no effect.
        if (auto done = take_pending_ack(m->flow_id); done && *done) (*done)(Status{});
    } else if (auto* m = std::get_if<core::FlowFailed>(&v)) {
        NOLT_LOG(spdlog::level::warn, "FlowFailed {}: {}", m->flow_id, untrusted(m->error));
        if (auto done = take_pending_ack(m->flow_id); done && *done)
            (*done)(fail(make_error("Server rejected: {}", untrusted(m->error))));
        // The opener hears the reason first, then the entry goes. An opener that did not wait for
        // the answer learns of the failure through its closed window and ended queue.
        remove_flow(m->flow_id);
    } else if (auto* m = std::get_if<core::WindowUpdate>(&v)) {
        // Held across both the lookup and the credit, so the entry cannot be erased in between.
        std::lock_guard<std::mutex> g(flows_mu_);
        auto it = flows_.find(m->flow_id);
        if (it != flows_.end())
            it->second.window->add_credit(m->window_size);
        else
            NOLT_LOG(spdlog::level::trace, "WindowUpdate for unknown flow {}", m->flow_id);
    }
    // CreateFlow, Ping and Pong from the server: nothing to do (no Pong is sent back).
}

asio::awaitable<void> MuxTunnel::dispatch_plaintext(Bytes plain) {
    // Must come before the header is read below, since those lines index the first six bytes
    // directly. A malformed frame costs only itself and the tunnel continues.
    if (plain.size() < core::kFrameHeaderSize) {
        NOLT_LOG(spdlog::level::warn, "Frame too short: {} bytes", plain.size());
        co_return;
    }
    const auto* p = plain.data();
    // The flow id is four bytes and the length two, both with the high byte first. Bytes 00 00 00
    // 05 01 02 mean flow 5 with 258 bytes of payload.
    const std::uint32_t flow = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
                               std::uint32_t(p[3]);
    const std::size_t len = (std::size_t(p[4]) << 8) | std::size_t(p[5]);
    // The length is at most 65535, so adding the header cannot overflow. A claimed length beyond
    // the received bytes is refused before any slice is made.
    const std::size_t need = len + core::kFrameHeaderSize;
    if (plain.size() < need) {
        NOLT_LOG(spdlog::level::warn, "Frame truncated: need {}, have {}", need, plain.size());
        co_return;
    }
    // Data may wait in a flow's queue after this call returns, so it travels as a slice that
    // shares ownership of the buffer. Control bytes are decoded within the call, and a plain view
    // is enough.
    if (flow != core::kControlFlowId)
        co_await dispatch_data_frame(flow, plain.slice(core::kFrameHeaderSize, len));
    else
        co_await dispatch_control_frame(plain.span().subspan(core::kFrameHeaderSize, len));
}

namespace {

// The server's messages, handled until the connection ends or the tunnel is given up.
// `last_heard` is when the latest message arrived (the watchdog beside this loop reads it).
asio::awaitable<Error> receive_messages(std::weak_ptr<MuxTunnel> weak, IncomingReceiver& incoming,
                                        MuxTiming::Clock::time_point& last_heard) {
    for (;;) {
        auto msg = co_await incoming.receive();
        // Updated for whatever arrives, before it is examined, so a WebSocket Ping or an unusable
        // message also counts as a sign of life.
        last_heard = MuxTiming::Clock::now();
        if (!msg) co_return Error("WebSocket closed");
        // Held for this one message only.
        auto t = weak.lock();
        if (!t) co_return Error("Mux tunnel released");
        // An engaged result is the reason to give up the tunnel and ends the loop; an empty one
        // means carry on with the next message.
        if (auto why = co_await MuxTunnel::handle_message(t, std::move(*msg))) co_return std::move(*why);
    }
}

// Ends when nothing has arrived for `limit`: one timer for the tunnel's life instead of a
// timer and a race for every message.
asio::awaitable<void> receive_watchdog(const MuxTiming::Clock::time_point& last_heard, std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // Worked out afresh after each wake, because messages move last_heard without touching the
        // timer. With a 21 s limit and a last message at 5 s, the timer set for 21 s wakes, finds
        // the deadline now at 26 s and sleeps again.
        const auto deadline = last_heard + limit;
        if (MuxTiming::Clock::now() >= deadline) co_return;
        timer.expires_at(deadline);
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace

// Sorts failures by whether the tunnel can continue. Text, a badly formed envelope or bad padding
// loses one message; a close or a failed decryption returns an error and ends the tunnel.
asio::awaitable<std::optional<Error>> MuxTunnel::handle_message(const std::shared_ptr<MuxTunnel>& t, WebSocketMessage msg) {
    if (!t->is_alive()) co_return Error("Tunnel marked dead, exiting receive loop");
    switch (msg.kind) {
        case WebSocketMessage::Kind::Ping:
        case WebSocketMessage::Kind::Pong:
            co_return std::nullopt;
        case WebSocketMessage::Kind::Close:
            co_return Error("Server closed connection");
        case WebSocketMessage::Kind::Text:
        case WebSocketMessage::Kind::Frame:
            NOLT_LOG(spdlog::level::warn, "Unexpected mux msg: {}", untrusted(msg.debug()));
            co_return std::nullopt;
        case WebSocketMessage::Kind::Binary:
            break;
    }
    // Opened where it was read: the payload handed on is a part of the same buffer.
    auto rm = core::RatchetMessage::view(msg.data);
    if (!rm) {
        NOLT_LOG(spdlog::level::warn, "Bad RatchetMessage: {}", untrusted(rm.error().one_line()));
        co_return std::nullopt;
    }
    std::span<const std::uint8_t> plain;
    {
        // On the failure path the pending table's mutex is taken while this one is held, so code
        // holding pending_mu_ must not wait for the ratchet. The failure callbacks also run under
        // it and must not seal or open a message themselves.
        std::lock_guard<std::mutex> g(t->writer_.ratchet->mutex);
        auto opened = t->writer_.ratchet->state.open_in_place(*rm);
        if (!opened) {
            NOLT_LOG(spdlog::level::err, "Ratchet desync on mux tunnel: {} — marking tunnel dead (age {:.1f}s)",
                 opened.error().debug(), seconds_of(t->age()));
            // Stops new use of the tunnel at once. The dead_ watch follows when the error returned
            // here has brought the loop back to mux_receive_task.
            t->alive_.store(false, std::memory_order_seq_cst);
            // Done here so that openers hear the specific cause; the general cleanup in
            // mux_receive_task then finds these callbacks gone.
            for (auto& [id, done] : t->take_pending_acks())
                if (done) done(fail(Error("Mux tunnel ratchet desync — reconnect required")));
            co_return Error("Ratchet desync on mux tunnel");
        }
        // Points into msg.data, so that buffer must stay unchanged until it is handed over at the
        // end.
        plain = *opened;
    }
    auto data = core::unpadded(plain);
    if (!data) {
        NOLT_LOG(spdlog::level::warn, "Unpad fail: {}", data.error().display());
        co_return std::nullopt;
    }
    // Moving the vector keeps its storage, so the view stays valid in the shared owner.
    const std::span<const std::uint8_t> part = *data;
    co_await t->dispatch_plaintext(Bytes(BufferPool::share(std::move(msg.data)), part));
    co_return std::nullopt;
}

// Runs the reader and the watchdog side by side until one ends. Both refer to last_heard in this
// frame, which outlives them because the combined await returns only after both have finished.
asio::awaitable<Error> MuxTunnel::receive_loop(std::weak_ptr<MuxTunnel> weak, IncomingReceiver& incoming) {
    // Both halves run on this task's executor, so the instant needs no lock.
    auto last_heard = MuxTiming::Clock::now();
    std::chrono::milliseconds limit{};
    {
        auto t = weak.lock();
        if (!t) co_return Error("Mux tunnel released");
        // Copied out so that the strong reference ends with this scope and the long wait below
        // does not keep the record alive.
        limit = t->timing_.receive_timeout;
    }
    auto r = co_await (receive_messages(std::move(weak), incoming, last_heard) || receive_watchdog(last_heard, limit));
    // Index 1 is the second operand, the watchdog; index 0 carries the reader's own reason.
    if (r.index() == 1) co_return Error("WebSocket receive timeout (21s) — connection appears dead");
    co_return std::get<0>(std::move(r));
}

// Owns the receiver for the whole loop, then does the final cleanup. The weak pointer is copied
// into the loop, not moved, because it is needed again afterwards.
asio::awaitable<void> mux_receive_task(std::weak_ptr<MuxTunnel> weak, IncomingReceiver incoming) {
    Error why = co_await MuxTunnel::receive_loop(weak, incoming);
    auto tunnel = weak.lock();
    if (!tunnel) {
        // Nobody uses the tunnel any more: an ordinary end, and the record ended its flows.
        NOLT_LOG(spdlog::level::debug, "Multiplexed tunnel released, receive loop ended: {}", untrusted(why.one_line()));
        co_return;
    }
    NOLT_LOG(spdlog::level::err, "SOCKS5 multiplexed tunnel receive loop ended: {}", untrusted(why.one_line()));
    // The same order as in shutdown: the flag first, then the watch that wakes the waiting tasks.
    tunnel->alive_.store(false, std::memory_order_seq_cst);
    tunnel->dead_.set(true);
    NOLT_LOG(spdlog::level::err, "SOCKS5 multiplexed tunnel marked as DEAD (age {:.1f}s) — next flow will trigger reconnect",
         seconds_of(tunnel->age()));
    auto taken = tunnel->take_pending_acks();
    for (auto& [id, done] : taken)
        if (done) done(fail(make_error("Mux tunnel disconnected while waiting for FlowCreated ACK for flow {}", id)));
    NOLT_LOG(spdlog::level::debug, "Cleared {} pending flow ACKs after tunnel disconnect", taken.size());
    // No flow may hang on a dead tunnel: close every window and end every dispatch queue.
    {
        // Unlike shutdown, the entries stay in the table and active_flows_ keeps its value;
        // remove_flow or shutdown takes them out later.
        std::lock_guard<std::mutex> g(tunnel->flows_mu_);
        for (auto& [id, e] : tunnel->flows_) {
            e.window->close();
            e.dispatch_tx->end();
        }
    }
}

// ---------------------------------------------------------------------------------------
// Connecting

asio::awaitable<Result<core::RatchetState>> mux_handshake(IncomingReceiver& incoming, OutgoingSender& outgoing,
                                                          const core::IdentityKeyPair& identity,
                                                          const core::X3DHPublicBundle& bundle, std::string_view host,
                                                          std::uint16_t port, const ServerIdentityConfig& settings) {
    // Built on the first call and shared by later ones. Being static, it also stays valid while
    // the handshake is suspended.
    static const HandshakeVariant variant = HandshakeVariant::mux_tunnel();
    co_return co_await client_handshake(incoming, outgoing, identity, bundle, host, port, settings, variant);
}

// A tunnel lives on the loop that connects it: whoever places tunnels (a pool, the
// multiplexed slot) runs this there.
asio::awaitable<Result<std::shared_ptr<MuxTunnel>>> connect_mux_tunnel(std::shared_ptr<const ServerTarget> server,
                                                                       std::string path, MuxTiming timing) {
    // A reference into the target is enough because the shared pointer is a by-value parameter,
    // living in the coroutine frame across all the awaits.
    const ServerTarget& s = *server;
    NOLT_LOG(spdlog::level::info, "Connecting SOCKS5 multiplexed tunnel to {}:{}{}", s.host, s.port, path);
    // Started before the WebSocket connect, so the measured time covers connect and handshake
    // together. finish is reached only on success.
    auto timer = metrics::HandshakeTimer::start();
    NOLT_LOG(spdlog::level::debug, "WebSocket path for mux tunnel: {}", path);
    auto ws = co_await connect_websocket(s.host, s.port, path, s.fingerprint, s.sni_hostname, s.resumption, std::nullopt);
    if (!ws) {
        NOLT_LOG(spdlog::level::err, "MUX WebSocket connect failed: {}:{}", s.host, s.port);
        co_return fail(std::move(ws).error().context("Failed to establish multiplexed WebSocket connection"));
    }
    // The WebSocket's tasks, the tunnel's own and every flow's pump run on the tunnel's
    // loop (the one this runs on), so a message passes between them without waking
    // another thread.
    auto conn = WebSocketConnection::spawn(std::move(*ws), PingSchedule::real(), /*share_strand=*/true);
    auto state = co_await mux_handshake(conn.incoming, conn.outgoing, *s.client_identity, *s.bundle, s.host, s.port,
                                        s.identity);
    // Leaving here destroys conn and with it the task part, so a failed handshake leaves no tunnel
    // behind.
    if (!state) co_return fail(std::move(state).error());
    NOLT_LOG(spdlog::level::info, "SOCKS5 multiplexed tunnel X3DH handshake completed");
    std::move(timer).finish();
    // The queue ends are moved only now, since the handshake used them by reference.
    auto tunnel = MuxTunnel::create(co_await asio::this_coro::executor, std::move(conn.outgoing), std::move(*state),
                                    std::move(conn.task_part), std::move(timing));
    // The tasks hold the tunnel weakly, so the pointer returned below is what keeps it alive; a
    // caller that drops it ends the tunnel.
    MuxTunnel::start(tunnel, std::move(conn.incoming));
    co_return tunnel;
}

}  // namespace nolt::client
