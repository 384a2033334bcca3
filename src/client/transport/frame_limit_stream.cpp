/*
 * Follows the bytes a WebSocket client receives and stops at a frame header that announces too
 * large a payload. The scanner passes over the HTTP response head, then alternates between reading
 * a header and skipping its payload. Its progress lives in members, so a head, header or payload
 * may be split across calls at any byte.
 */
#include "client/transport/frame_limit_stream.hpp"

#include <fmt/format.h>

#include <string>

namespace nolt::client {


namespace {
class FrameLimitCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "nolt.websocket.frame"; }
    std::string message(int) const override {
        return fmt::format("frame payload exceeds the {}-byte limit", kMaxIncomingFrame);
    }
};
}  // namespace

const boost::system::error_category& frame_limit_category() {
    static const FrameLimitCategory cat;
    return cat;
}

bool FrameScanner::feed(const std::uint8_t* p, std::size_t n) {
    // A failure is final: later bytes are refused unread.
    if (failed_) return false;
    static constexpr char kEnd[] = "\r\n\r\n";
    std::size_t i = 0;
    while (i < n) {
        switch (phase_) {
            case Phase::HttpHead: {
                std::uint8_t b = p[i++];
                // After a mismatch a '\r' counts as 1, since it may itself begin the blank line
                // that ends the head.
                if (b == static_cast<std::uint8_t>(kEnd[crlf_]))
                    ++crlf_;
                else
                    crlf_ = (b == '\r') ? 1 : 0;
                if (crlf_ == 4) phase_ = Phase::Header;
                break;
            }
            case Phase::Header: {
                hdr_[hdr_len_++] = p[i++];
                if (hdr_len_ < 2) break;
                std::uint8_t len7 = hdr_[1] & 0x7f;
                // The second byte gives the header's size: a low part of 126 adds 2 length bytes,
                // 127 adds 8, and the top bit adds a 4-byte mask. The longest is 2 + 8 + 4 = 14,
                // the size of hdr_.
                std::size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((hdr_[1] & 0x80) ? 4 : 0);
                if (hdr_len_ < need) break;
                std::uint64_t len = len7;
                if (len7 == 126) {
                    // Lengths are big-endian: bytes 0x01 0x00 give 256.
                    len = (std::uint64_t(hdr_[2]) << 8) | hdr_[3];
                } else if (len7 == 127) {
                    len = 0;
                    for (int k = 0; k < 8; ++k) len = (len << 8) | hdr_[2 + k];
                }
                // A payload of exactly the limit passes.
                if (len > limit_) {
                    failed_ = true;
                    return false;
                }
                hdr_len_ = 0;
                skip_ = len;
                // An empty frame has nothing to skip, so the next byte starts another header.
                if (skip_ > 0) phase_ = Phase::Skip;
                break;
            }
            case Phase::Skip: {
                std::uint64_t take = std::min<std::uint64_t>(skip_, n - i);
                i += static_cast<std::size_t>(take);
                skip_ -= take;
                if (skip_ == 0) phase_ = Phase::Header;
                break;
            }
        }
    }
    return true;
}

}  // namespace nolt::client
