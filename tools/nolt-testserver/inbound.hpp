#pragma once
// What the test server's tunnel endpoints share for the client's messages on their way
// in. A session's thread keeps only TLS and the WebSocket: each message is read whole into
// room for all of it there, then opened (in the order read, as the receiving chain needs)
// and acted on by loops of their own, so the session is free to read the next message
// while the last is opened and its bytes go on.
#include "common/async.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace nolt::testserver {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Writes one record line; empty when the run records nothing.
using RecordFn = std::function<void(nlohmann::json)>;

// A decrypted message as a view of the bytes it was opened over, and the payload type its
// header carried (covered by the tag).
struct OpenedView {
    std::span<std::uint8_t> plain;
    std::uint8_t type = 0;
};

// A client's message at its largest: a full padding bucket with the header and tag.
inline constexpr std::size_t kMessageRoom = 20 * 1024;

// Reads the next whole message into `into`, given room for all of it first: grown piece
// by piece as the read goes, the buffer would be copied each time it moves. false: the
// WebSocket has ended.
template <class Ws>
asio::awaitable<bool> read_whole_message(Ws& ws, beast::flat_buffer& into) {
    into.reserve(kMessageRoom);
    auto [ec, n] = co_await ws.async_read(into, asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return !ec;
}

// Opens `message` in place through `open` (a session's receiving chain): the plaintext is
// a view of the message's buffer, valid as long as the buffer is (a moved flat_buffer
// keeps its storage). A message that does not open is recorded, and nullopt.
template <class OpenFn>
std::optional<OpenedView> open_message(beast::flat_buffer& message, OpenFn&& open, const RecordFn& record) {
    auto d = message.data();
    auto opened = open(std::span(static_cast<std::uint8_t*>(d.data()), d.size()));
    if (!opened) {
        if (record) record({{"event", "decrypt_error"}, {"error", opened.error().message()}});
        return std::nullopt;
    }
    return *opened;
}

// Loops with a thread each for the sessions' inbound work, handed out in turn. A session
// keeps the loops it was given to its end, so its messages are opened in order on one.
class WorkerLoops {
public:
    explicit WorkerLoops(unsigned n) {
        for (unsigned i = 0; i < std::max(1u, n); ++i) {
            loops_.push_back(std::make_unique<asio::io_context>(1));
            guards_.push_back(asio::make_work_guard(*loops_.back()));
        }
        for (auto& l : loops_) threads_.emplace_back([io = l.get()] { io->run(); });
    }
    ~WorkerLoops() { stop(); }
    WorkerLoops(const WorkerLoops&) = delete;
    WorkerLoops& operator=(const WorkerLoops&) = delete;

    asio::any_io_executor next() { return loops_[next_.fetch_add(1) % loops_.size()]->get_executor(); }
    void stop() {
        for (auto& l : loops_) l->stop();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

private:
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};  // sessions on every loop take from it
};

}  // namespace nolt::testserver
