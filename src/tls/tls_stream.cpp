#include "common/boringssl.hpp"

#include "tls/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <boost/asio/ssl/error.hpp>

#include <algorithm>
#include <climits>
#include <cstring>

namespace nolt::tls {

namespace detail {

namespace {

// The library reads and writes through this BIO: reads take from the stream's received
// ciphertext, writes append to its pending output. Nothing here blocks or fails.
int bio_write(BIO* bio, const char* data, int len) {
    auto* c = static_cast<TlsCore*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (len <= 0) return 0;
    c->pending.insert(c->pending.end(), data, data + len);
    return len;
}

int bio_read(BIO* bio, char* out, int len) {
    auto* c = static_cast<TlsCore*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const std::size_t have = c->tail - c->head;
    if (have == 0) {
        if (c->eof) return 0;
        BIO_set_retry_read(bio);
        return -1;
    }
    const std::size_t n = std::min(have, static_cast<std::size_t>(std::max(len, 0)));
    std::memcpy(out, c->in.data() + c->head, n);
    c->head += n;
    return static_cast<int>(n);
}

long bio_ctrl(BIO*, int cmd, long, void*) {
    // The library flushes after each flight and record; the output is sent by the
    // stream's own writes.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

const BIO_METHOD* memory_method() {
    static const BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nolt tls memory");
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_ctrl(m, bio_ctrl);
        return m;
    }();
    return method;
}

}  // namespace

TlsCore::TlsCore(asio::ip::tcp::socket s, SSL* raw)
    : socket(std::move(s)), ssl(raw), gate(socket.get_executor()) {
    gate.expires_at(asio::steady_timer::time_point::max());
    BIO* bio = BIO_new(memory_method());
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    // One BIO for both directions: the library takes its one reference.
    SSL_set_bio(ssl.get(), bio, bio);
}

TlsCore::~TlsCore() = default;

asio::mutable_buffer TlsCore::read_room() {
    if (in.empty()) in.resize(kReadArea);
    if (head == tail) {
        head = tail = 0;
    } else if (head > 0) {
        // What is left is less than a record: move it to the front so a whole area is free.
        std::memmove(in.data(), in.data() + head, tail - head);
        tail -= head;
        head = 0;
    }
    return asio::buffer(in.data() + tail, in.size() - tail);
}

boost::system::error_code TlsCore::received(boost::system::error_code ec, std::size_t n) {
    if (ec == asio::error::eof) {
        eof = true;
        return {};
    }
    if (!ec) tail += n;
    return ec;
}

boost::system::error_code TlsCore::error_of(int err) {
    switch (err) {
        case SSL_ERROR_ZERO_RETURN:
            return asio::error::eof;
        case SSL_ERROR_SSL:
            if (const auto code = ERR_get_error())
                return {static_cast<int>(code), asio::error::get_ssl_category()};
            return asio::ssl::error::unspecified_system_error;
        case SSL_ERROR_SYSCALL:
        case SSL_ERROR_WANT_READ:
            // Only the end of the connection stops our BIO.
            return asio::ssl::error::stream_truncated;
        default:
            return asio::ssl::error::unspecified_system_error;
    }
}

bool TlsCore::seal(const void* data, std::size_t n, boost::system::error_code& ec) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        const int part = static_cast<int>(std::min<std::size_t>(n, INT_MAX / 2));
        ERR_clear_error();
        const int r = SSL_write(ssl.get(), p, part);
        if (r <= 0) {
            ec = error_of(SSL_get_error(ssl.get(), r));
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

void TlsCore::release_writer(const std::shared_ptr<TlsCore>& self) {
    self->writing = false;
    if (!self->pending.empty()) {
        flush_in_background(self);
        return;
    }
    self->gate.cancel();
}

void TlsCore::flush_in_background(const std::shared_ptr<TlsCore>& self) {
    if (self->writing || self->pending.empty()) return;
    self->writing = true;
    std::swap(self->pending, self->sending);
    asio::async_write(self->socket, asio::buffer(self->sending),
                      [self](boost::system::error_code, std::size_t) {
                          // A failed send shows in the next read or write of the stream.
                          self->sending.clear();
                          release_writer(self);
                      });
}

}  // namespace detail

TlsStream::TlsStream(asio::ip::tcp::socket socket, SSL* ssl)
    : core_(std::make_shared<detail::TlsCore>(std::move(socket), ssl)) {}

TlsStream& TlsStream::operator=(TlsStream&& o) noexcept {
    if (this != &o) {
        close();
        core_ = std::move(o.core_);
    }
    return *this;
}

TlsStream::~TlsStream() { close(); }

bool TlsStream::has_buffered_input() const noexcept {
    const auto& c = *core_;
    if (SSL_pending(c.ssl.get()) > 0) return true;
    const std::size_t have = c.tail - c.head;
    if (have < 5) return false;
    const std::size_t len = std::size_t(c.in[c.head + 3]) << 8 | c.in[c.head + 4];
    return have >= 5 + len;
}

void TlsStream::close() {
    if (!core_) return;
    boost::system::error_code ignored;
    core_->socket.close(ignored);
    core_->gate.cancel();
}

void teardown(boost::beast::role_type, TlsStream& stream, boost::system::error_code& ec) {
    // Only a blocking close would get here; the client closes asynchronously.
    stream.next_layer().close(ec);
}

}  // namespace nolt::tls
