#pragma once
// A pass-through layer under the WebSocket that reads the server's frame headers as the
// bytes go by and fails the read when one announces a payload above the frame limit
// (the protocol layer itself only bounds whole messages).
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace nolt::client {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Incoming size limits of the client.
inline constexpr std::size_t kMaxIncomingMessage = 64u << 20;  // 67108864
inline constexpr std::size_t kMaxIncomingFrame = 16u << 20;    // 16777216
// The most plaintext one TLS record carries.
inline constexpr std::size_t kTlsRecordPayload = 16384;

const boost::system::error_category& frame_limit_category();
enum class FrameLimitError { frame_too_large = 1 };
inline boost::system::error_code make_error_code(FrameLimitError e) {
    return {static_cast<int>(e), frame_limit_category()};
}

class FrameScanner {
public:
    explicit FrameScanner(std::size_t limit = kMaxIncomingFrame) : limit_(limit) {}
    // Feeds received bytes; false once a frame header exceeded the limit.
    bool feed(const std::uint8_t* p, std::size_t n);

private:
    enum class Phase { HttpHead, Header, Skip };
    Phase phase_ = Phase::HttpHead;
    std::size_t limit_;
    int crlf_ = 0;                 // progress through "\r\n\r\n"
    std::uint8_t hdr_[14]{};       // frame header being assembled
    std::size_t hdr_len_ = 0;
    std::uint64_t skip_ = 0;       // payload bytes still to pass
    bool failed_ = false;
};

template <class Next>
class FrameLimitStream {
public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;

    template <class... Args>
    explicit FrameLimitStream(Args&&... args) : next_(std::forward<Args>(args)...) {}
    FrameLimitStream(FrameLimitStream&&) = default;

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffers, started = false](auto& self, boost::system::error_code ec = {},
                                             std::size_t n = 0) mutable {
                if (!started) {
                    started = true;
                    next_.async_read_some(buffers, std::move(self));
                    return;
                }
                if (!ec && n > 0) {
                    std::size_t left = n;
                    for (auto it = asio::buffer_sequence_begin(buffers);
                         left > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
                        asio::mutable_buffer b(*it);
                        std::size_t take = std::min(left, b.size());
                        if (!scanner_.feed(static_cast<const std::uint8_t*>(b.data()), take)) {
                            ec = make_error_code(FrameLimitError::frame_too_large);
                            break;
                        }
                        left -= take;
                    }
                }
                self.complete(ec, n);
            },
            token, next_);
    }

    // Hands the next layer one contiguous buffer. TLS seals each write as its own
    // record, and the ssl stream gathers a buffer sequence into an 8 KiB area first: a
    // frame written as header + masked payload used to leave as two records and two
    // sends. Gathered here up to one full record, it leaves as one record and one send.
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return next_.async_write_some(contiguous(buffers), std::forward<Token>(token));
    }

    // Writes whole frames already laid out, one buffer per frame, as one write of the
    // layer below: over TLS each frame is sealed into records of its own and all of
    // them leave together.
    template <class Buffers, class Token>
    auto async_write_frames(const Buffers& frames, Token&& token) {
        // All of it in one call where the layer takes it (the default completion
        // condition would cut the sequence into 64 KiB calls, and a frame in two).
        const std::size_t total = asio::buffer_size(frames);
        return asio::async_write(
            next_, frames,
            [total](const boost::system::error_code& ec, std::size_t n) -> std::size_t { return ec ? 0 : total - n; },
            std::forward<Token>(token));
    }

private:
    template <class Buffers>
    asio::const_buffer contiguous(const Buffers& buffers) {
        auto it = asio::buffer_sequence_begin(buffers);
        const auto end = asio::buffer_sequence_end(buffers);
        auto skip_empty = [&end](auto i) {
            while (i != end && asio::const_buffer(*i).size() == 0) ++i;
            return i;
        };
        it = skip_empty(it);
        if (it == end) return {};
        const asio::const_buffer first(*it);
        // A lone buffer, or one that fills a record by itself, goes as it is.
        if (first.size() >= kTlsRecordPayload || skip_empty(std::next(it)) == end) return first;
        // One write at a time (the WebSocket holds its write lock), so one area serves.
        staging_.resize(kTlsRecordPayload);
        const std::size_t n = asio::buffer_copy(asio::buffer(staging_), buffers);
        return asio::buffer(staging_.data(), n);
    }

    Next next_;
    FrameScanner scanner_;
    std::vector<std::uint8_t> staging_;
};

template <class Next, class Handler>
void async_teardown(beast::role_type role, FrameLimitStream<Next>& s, Handler&& h) {
    using beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<Handler>(h));
}
template <class Next>
void teardown(beast::role_type role, FrameLimitStream<Next>& s, boost::system::error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, s.next_layer(), ec);
}

}  // namespace nolt::client
