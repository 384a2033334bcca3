#include "core/protocol/multiplex.hpp"

#include <boost/endian/conversion.hpp>
#include <fmt/format.h>

namespace nolt::core {

std::string FrameError::display() const {
    switch (kind_) {
        case Kind::FrameTooLarge: return fmt::format("Frame payload too large: {} bytes (max: {})", a_, b_);
        case Kind::InvalidFrame: return "Invalid frame format: " + text_;
        case Kind::IncompleteData: return fmt::format("Incomplete frame data: expected {} bytes, got {}", a_, b_);
        case Kind::SerializationError: break;
    }
    return "Serialization error: " + text_;
}

std::string FrameError::debug() const {
    switch (kind_) {
        case Kind::FrameTooLarge: return fmt::format("FrameTooLarge {{ size: {}, max: {} }}", a_, b_);
        case Kind::InvalidFrame: return fmt::format("InvalidFrame({:?})", text_);
        case Kind::IncompleteData: return fmt::format("IncompleteData {{ expected: {}, actual: {} }}", a_, b_);
        case Kind::SerializationError: break;
    }
    return fmt::format("SerializationError({:?})", text_);
}

namespace {
// `len` is within kMaxFramePayload, checked by every caller.
void write_header(std::uint8_t* p, std::uint32_t flow, std::size_t len) {
    boost::endian::store_big_u32(p, flow);
    boost::endian::store_big_u16(p + 4, static_cast<std::uint16_t>(len));
}
}  // namespace

Result<Bytes, FrameError> MuxFrame::encode() const {
    const std::size_t len = payload.size();
    if (len > kMaxFramePayload) return fail(FrameError::frame_too_large(len, kMaxFramePayload));
    std::vector<std::uint8_t> out(kFrameHeaderSize + len);
    write_header(out.data(), flow_id, len);
    if (len) std::copy(payload.begin(), payload.end(), out.begin() + kFrameHeaderSize);
    return Bytes(std::move(out));
}

Result<void, FrameError> MuxFrame::encode_into(std::vector<std::uint8_t>& out) const {
    return encode_into(out, flow_id, payload.span());
}

Result<void, FrameError> MuxFrame::encode_into(std::vector<std::uint8_t>& out, std::uint32_t flow,
                                               std::span<const std::uint8_t> payload) {
    const std::size_t len = payload.size();
    if (len > kMaxFramePayload) return fail(FrameError::frame_too_large(len, kMaxFramePayload));
    out.reserve(out.size() + kFrameHeaderSize + len);
    std::uint8_t header[kFrameHeaderSize];
    write_header(header, flow, len);
    out.insert(out.end(), header, header + kFrameHeaderSize);
    out.insert(out.end(), payload.begin(), payload.end());
    return {};
}

Result<void, FrameError> MuxFrame::put_header(std::span<std::uint8_t, kFrameHeaderSize> at, std::uint32_t flow,
                                             std::size_t len) {
    if (len > kMaxFramePayload) return fail(FrameError::frame_too_large(len, kMaxFramePayload));
    write_header(at.data(), flow, len);
    return {};
}

MuxFrame::Header MuxFrame::read_header(std::span<const std::uint8_t, kFrameHeaderSize> at) {
    return {boost::endian::load_big_u32(at.data()), boost::endian::load_big_u16(at.data() + 4)};
}

Result<MuxFrame, FrameError> MuxFrame::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kFrameHeaderSize) return fail(FrameError::incomplete_data(kFrameHeaderSize, bytes.size()));
    const auto [flow, len] = read_header(bytes.first<kFrameHeaderSize>());
    if (bytes.size() < kFrameHeaderSize + len)
        return fail(FrameError::incomplete_data(kFrameHeaderSize + len, bytes.size()));
    return MuxFrame::from_bytes(flow, Bytes::copy_from(bytes.subspan(kFrameHeaderSize, len)));
}

DecodedFrames decode_frames(const Bytes& bytes) {
    DecodedFrames out;
    std::size_t off = 0;
    while (bytes.size() - off >= kFrameHeaderSize) {
        const auto [flow, len] = MuxFrame::read_header(bytes.span().subspan(off).first<kFrameHeaderSize>());
        if (kFrameHeaderSize + len > bytes.size() - off) break;
        out.frames.push_back(MuxFrame::from_bytes(flow, bytes.slice(off + kFrameHeaderSize, len)));
        off += kFrameHeaderSize + len;
    }
    out.consumed = off;
    return out;
}

DecodedFrames decode_frames(std::span<const std::uint8_t> bytes) { return decode_frames(Bytes::copy_from(bytes)); }

Result<Bytes, FrameError> ControlMessage::encode() const {
    // The writer cannot fail for these fields; SerializationError stays for the contract.
    return Bytes(bin::encode(*this));
}

namespace {
bin::BinResult<ControlMessage> read_control(bin::Reader& r) {
    NOLT_TRY(std::uint32_t index, r.variant());
    switch (index) {
        case 0: {
            CreateFlow m;
            NOLT_TRY(m.flow_id, r.u32());
            NOLT_TRY(m.target, r.text());
            NOLT_TRY(m.port, r.u16());
            return ControlMessage(std::move(m));
        }
        case 1: {
            CloseFlow m;
            NOLT_TRY(m.flow_id, r.u32());
            return ControlMessage(m);
        }
        case 2: {
            FlowCreated m;
            NOLT_TRY(m.flow_id, r.u32());
            NOLT_TRY(bool present, r.option_tag());
            if (present) {
                NOLT_TRY(m.local_port, r.u16());
            }
            return ControlMessage(m);
        }
        case 3: {
            FlowFailed m;
            NOLT_TRY(m.flow_id, r.u32());
            NOLT_TRY(m.error, r.text());
            return ControlMessage(std::move(m));
        }
        case 4: {
            Ping m;
            NOLT_TRY(m.timestamp, r.u64());
            return ControlMessage(m);
        }
        case 5: {
            Pong m;
            NOLT_TRY(m.timestamp, r.u64());
            return ControlMessage(m);
        }
        case 6: {
            WindowUpdate m;
            NOLT_TRY(m.flow_id, r.u32());
            NOLT_TRY(m.window_size, r.u32());
            return ControlMessage(m);
        }
        default: break;
    }
    return fail(BinError::custom(
        fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 7", index)));
}
}  // namespace

Result<ControlMessage, BinError> ControlMessage::decode(std::span<const std::uint8_t> bytes) {
    bin::Reader r(bytes);
    return read_control(r);
}

}  // namespace nolt::core
