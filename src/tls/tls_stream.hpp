#pragma once
// A TLS connection over a TCP socket, with BoringSSL reading and writing through memory
// that this stream owns rather than through Asio's SSL stream.
//
// Why not Asio's: it hands the library one record's worth of plaintext per write and
// sends each record with a system call of its own, staging every byte through an 8 KiB
// area and a BIO pair on the way. Here a write seals everything it is given (a batch of
// queued messages is one write) into one output area and sends it with one call, and a
// read takes whatever the socket holds (up to kReadArea) and opens every record in it
// before it asks the socket again.
//
// The stream keeps the surface its users had: `async_handshake(client|server)`,
// `async_read_some`, `async_write_some`, `async_shutdown`, `native_handle()`,
// `next_layer()` (the socket), and a WebSocket's teardown. One read and any number of
// writes may be pending at once (the WebSocket's reader answers Pings while its writer
// writes): writes go out whole and in the order they were started.
#include "common/boringssl.hpp"

#include <openssl/ssl.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace nolt::tls {

namespace asio = boost::asio;

namespace detail {

// What the stream's operations share; on the heap, so the library's BIO can point at it
// and the stream can move.
struct TlsCore {
    TlsCore(asio::ip::tcp::socket s, SSL* raw);
    ~TlsCore();
    TlsCore(const TlsCore&) = delete;
    TlsCore& operator=(const TlsCore&) = delete;

    asio::ip::tcp::socket socket;
    bssl::UniquePtr<SSL> ssl;

    // Ciphertext read from the socket and not yet taken by the library: in[head, tail).
    std::vector<std::uint8_t> in;
    std::size_t head = 0, tail = 0;
    bool eof = false;  // the socket gave end of file; the library sees it after `in` runs dry

    // Ciphertext the library produced and not yet handed to the socket; the area being
    // written meanwhile. One writer at a time: `writing`, with the others waiting on
    // `gate` (which never expires; it is cancelled to wake them).
    std::vector<std::uint8_t> pending, sending;
    bool writing = false;
    asio::steady_timer gate;

    // Free room for the next socket read (compacts what is left unread first).
    asio::mutable_buffer read_room();
    // What a socket read brought: its bytes join `in`, end of file is noted for the
    // library to see; any other error is returned, to end the operation with.
    boost::system::error_code received(boost::system::error_code ec, std::size_t n);
    // The error of a library call whose SSL_get_error was `err`, named as Asio's SSL
    // stream names it (the library's code in its SSL category; end of file after
    // close_notify; `stream_truncated` for end of file without one).
    static boost::system::error_code error_of(int err);
    // Seals `n` bytes at `data`; false with `ec` on failure.
    bool seal(const void* data, std::size_t n, boost::system::error_code& ec);
    // Ends a writer's turn: sends what was left in `pending` meanwhile, or else wakes
    // whoever waits for a turn.
    static void release_writer(const std::shared_ptr<TlsCore>& self);
    // Sends what a read or a handshake step left in `pending` when no writer is busy
    // (a writer sends it itself when it finishes).
    static void flush_in_background(const std::shared_ptr<TlsCore>& self);
};

inline constexpr std::size_t kReadArea = 64u << 10;

enum class Stage : std::uint8_t { Start, Waiting, Io, Flushing, Posted };

template <class Buffers>
asio::mutable_buffer first_buffer(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        asio::mutable_buffer b(*it);
        if (b.size() > 0) return b;
    }
    return {};
}

// How a read or write completes: at once after an I/O wait, or through the executor
// when it finished inside the call that started it (a handler never runs in there).
struct Completion {
    Stage stage = Stage::Start;
    bool waited = false;  // an I/O wait happened, so completing now is not from the initiation
    boost::system::error_code result;
    std::size_t done = 0;

    template <class Self>
    void finish(Self& self, TlsCore& c, boost::system::error_code ec, std::size_t n) {
        if (waited) return self.complete(ec, n);
        result = ec;
        done = n;
        stage = Stage::Posted;
        asio::post(c.socket.get_executor(), std::move(self));
    }
};

// Reads plaintext into the first non-empty buffer, as a socket's read_some does.
template <class Buffers>
struct ReadOp : Completion {
    ReadOp(std::shared_ptr<TlsCore> core, const Buffers& b) : c(std::move(core)), buffers(b) {}
    std::shared_ptr<TlsCore> c;
    Buffers buffers;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
        if (stage == Stage::Posted) return self.complete(result, done);
        if (stage == Stage::Io) {
            waited = true;
            if (const auto failed = c->received(ec, n)) return finish(self, failed, 0);
        }
        const asio::mutable_buffer b = first_buffer(buffers);
        if (b.size() == 0) return finish(self, {}, 0);
        ERR_clear_error();
        const int want = static_cast<int>(std::min<std::size_t>(b.size(), 1u << 30));
        const int r = SSL_read(c->ssl.get(), b.data(), want);
        const int err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(c->ssl.get(), r);
        // Alerts and answers to the peer's post-handshake messages.
        TlsCore::flush_in_background(c);
        if (r > 0) return finish(self, {}, static_cast<std::size_t>(r));
        if (err == SSL_ERROR_WANT_READ && !c->eof) {
            stage = Stage::Io;
            return c->socket.async_read_some(c->read_room(), std::move(self));
        }
        finish(self, TlsCore::error_of(err), 0);
    }

    template <class Self>
    void finish(Self& self, boost::system::error_code ec, std::size_t n) {
        Completion::finish(self, *c, ec, n);
    }
};

// Seals every buffer and sends the whole of it (and anything a read left) in one write.
template <class Buffers>
struct WriteOp : Completion {
    WriteOp(std::shared_ptr<TlsCore> core, const Buffers& b) : c(std::move(core)), buffers(b) {}
    std::shared_ptr<TlsCore> c;
    Buffers buffers;
    std::size_t taken = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
        switch (stage) {
            case Stage::Posted:
                return self.complete(result, done);
            case Stage::Start:
            case Stage::Waiting:
                if (stage == Stage::Waiting) waited = true;
                if (c->writing) {
                    stage = Stage::Waiting;
                    return c->gate.async_wait(std::move(self));
                }
                c->writing = true;
                for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
                    const asio::const_buffer b(*it);
                    if (b.size() == 0) continue;
                    boost::system::error_code sec;
                    if (!c->seal(b.data(), b.size(), sec)) {
                        TlsCore::release_writer(c);
                        return finish(self, sec, 0);
                    }
                    taken += b.size();
                }
                break;
            case Stage::Io:
                waited = true;
                c->sending.clear();
                if (ec) {
                    TlsCore::release_writer(c);
                    return finish(self, ec, 0);
                }
                break;
            default:
                break;
        }
        if (!c->pending.empty()) {
            std::swap(c->pending, c->sending);
            stage = Stage::Io;
            return asio::async_write(c->socket, asio::buffer(c->sending), std::move(self));
        }
        TlsCore::release_writer(c);
        finish(self, {}, taken);
    }

    template <class Self>
    void finish(Self& self, boost::system::error_code ec, std::size_t n) {
        Completion::finish(self, *c, ec, n);
    }
};

// Runs one library step (`step(ssl)` returns the call's result) until it succeeds,
// sending what each step produced and reading when it needs more. A step's output
// while a writer is busy goes out after that writer's, in order.
template <class Step>
struct DriveOp {
    DriveOp(std::shared_ptr<TlsCore> core, Step s) : c(std::move(core)), step(std::move(s)) {}
    std::shared_ptr<TlsCore> c;
    Step step;
    Stage stage = Stage::Start;
    int ret = 0, err = SSL_ERROR_NONE;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
        if (stage == Stage::Flushing) {
            c->sending.clear();
            TlsCore::release_writer(c);
            if (ec) return self.complete(ec);
            return after_step(self);
        }
        if (stage == Stage::Io) {
            if (const auto failed = c->received(ec, n)) return self.complete(failed);
        }
        ERR_clear_error();
        ret = step(c->ssl.get());
        err = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(c->ssl.get(), ret);
        if (!c->pending.empty() && !c->writing) {
            c->writing = true;
            std::swap(c->pending, c->sending);
            stage = Stage::Flushing;
            return asio::async_write(c->socket, asio::buffer(c->sending), std::move(self));
        }
        after_step(self);
    }

    template <class Self>
    void after_step(Self& self) {
        if (ret == 1) return self.complete({});
        if (err == SSL_ERROR_WANT_READ && !c->eof) {
            stage = Stage::Io;
            return c->socket.async_read_some(c->read_room(), std::move(self));
        }
        self.complete(TlsCore::error_of(err));
    }
};

}  // namespace detail

class TlsStream {
public:
    using next_layer_type = asio::ip::tcp::socket;
    using lowest_layer_type = next_layer_type::lowest_layer_type;
    using executor_type = next_layer_type::executor_type;

    // Takes over the socket and `ssl` (configured, its handshake not yet run).
    TlsStream(asio::ip::tcp::socket socket, SSL* ssl);
    TlsStream(TlsStream&&) noexcept = default;
    TlsStream& operator=(TlsStream&& o) noexcept;
    // Closes the socket: whatever is still pending ends as aborted.
    ~TlsStream();

    executor_type get_executor() noexcept { return core_->socket.get_executor(); }
    SSL* native_handle() noexcept { return core_->ssl.get(); }
    next_layer_type& next_layer() noexcept { return core_->socket; }
    const next_layer_type& next_layer() const noexcept { return core_->socket; }
    lowest_layer_type& lowest_layer() noexcept { return core_->socket.lowest_layer(); }

    // True when the next read finds a whole record (or plaintext) already here, so it
    // completes without waiting for the socket: a reader may hold back work it would
    // do once per burst.
    bool has_buffered_input() const noexcept;

    template <class Token>
    auto async_handshake(asio::ssl::stream_base::handshake_type type, Token&& token) {
        if (type == asio::ssl::stream_base::client)
            SSL_set_connect_state(core_->ssl.get());
        else
            SSL_set_accept_state(core_->ssl.get());
        auto step = [](SSL* ssl) { return SSL_do_handshake(ssl); };
        return asio::async_compose<Token, void(boost::system::error_code)>(
            detail::DriveOp<decltype(step)>(core_, step), token, core_->socket);
    }

    // Sends close_notify and waits for the peer's (or for the connection's end).
    template <class Token>
    auto async_shutdown(Token&& token) {
        auto step = [](SSL* ssl) {
            const int r = SSL_shutdown(ssl);
            // 0: ours is sent, the peer's not yet read; asking again reads for it.
            return r == 0 ? SSL_shutdown(ssl) : r;
        };
        return asio::async_compose<Token, void(boost::system::error_code)>(
            detail::DriveOp<decltype(step)>(core_, step), token, core_->socket);
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            detail::ReadOp<Buffers>(core_, buffers), token, core_->socket);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            detail::WriteOp<Buffers>(core_, buffers), token, core_->socket);
    }

private:
    void close();
    std::shared_ptr<detail::TlsCore> core_;
};

// A WebSocket over the stream closes its TLS layer as it closes.
template <class Handler>
void async_teardown(boost::beast::role_type, TlsStream& stream, Handler&& handler) {
    stream.async_shutdown(std::forward<Handler>(handler));
}
void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec);

}  // namespace nolt::tls
