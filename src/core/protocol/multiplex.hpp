#pragma once
// Frames of a multiplexed session and the control messages carried on flow 0.
// Frame header (big-endian): flow id u32, payload length u16, then the payload;
// frames lie back to back with nothing between them.
#include "common/binary.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace nolt::core {

inline constexpr std::size_t kFrameHeaderSize = 6;
inline constexpr std::size_t kMaxFramePayload = 65535;
inline constexpr std::uint32_t kControlFlowId = 0;

class FrameError {
public:
    enum class Kind { FrameTooLarge, InvalidFrame, IncompleteData, SerializationError };

    FrameError() = default;
    static FrameError frame_too_large(std::size_t size, std::size_t max) { return {Kind::FrameTooLarge, {}, size, max}; }
    static FrameError invalid_frame(std::string text) { return {Kind::InvalidFrame, std::move(text), 0, 0}; }
    static FrameError incomplete_data(std::size_t expected, std::size_t actual) { return {Kind::IncompleteData, {}, expected, actual}; }
    static FrameError serialization(std::string text) { return {Kind::SerializationError, std::move(text), 0, 0}; }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    // FrameTooLarge: size/max; IncompleteData: expected/actual.
    std::size_t size() const { return a_; }
    std::size_t max() const { return b_; }
    std::size_t expected() const { return a_; }
    std::size_t actual() const { return b_; }

    std::string display() const;  // e.g. "Incomplete frame data: expected 6 bytes, got 5"
    std::string debug() const;    // e.g. IncompleteData { expected: 6, actual: 5 }
    operator nolt::Error() const { return nolt::Error(display()); }  // NOLINT: callers add context

    bool operator==(const FrameError&) const = default;

private:
    FrameError(Kind k, std::string text, std::size_t a, std::size_t b) : kind_(k), text_(std::move(text)), a_(a), b_(b) {}
    Kind kind_ = Kind::InvalidFrame;
    std::string text_;
    std::size_t a_ = 0;
    std::size_t b_ = 0;
};

struct MuxFrame {
    std::uint32_t flow_id = 0;
    Bytes payload;  // construction does not check its length; encoding does

    MuxFrame() = default;
    // Takes the vector over as the payload without copying.
    MuxFrame(std::uint32_t flow, std::vector<std::uint8_t>&& data) : flow_id(flow), payload(std::move(data)) {}
    static MuxFrame from_bytes(std::uint32_t flow, Bytes data) {
        MuxFrame f;
        f.flow_id = flow;
        f.payload = std::move(data);
        return f;
    }

    // The wire form in one new buffer; FrameTooLarge over 65535 payload bytes.
    Result<Bytes, FrameError> encode() const;
    // Appends the wire form; on failure `out` is left as it was.
    Result<void, FrameError> encode_into(std::vector<std::uint8_t>& out) const;
    // The same for a payload the caller holds, without making a frame of it first.
    static Result<void, FrameError> encode_into(std::vector<std::uint8_t>& out, std::uint32_t flow,
                                                std::span<const std::uint8_t> payload);
    // Writes the header of a frame whose `len` payload bytes already follow `at`, which
    // holds kFrameHeaderSize bytes: a frame laid out where its payload was read.
    static Result<void, FrameError> put_header(std::span<std::uint8_t, kFrameHeaderSize> at, std::uint32_t flow,
                                               std::size_t len);
    // The flow and payload length in the header at `at`, for a reader that takes the
    // payload as a view of what follows it.
    struct Header {
        std::uint32_t flow_id = 0;
        std::size_t len = 0;
    };
    static Header read_header(std::span<const std::uint8_t, kFrameHeaderSize> at);
    // The first frame of `bytes` (payload copied); later bytes are ignored.
    static Result<MuxFrame, FrameError> decode(std::span<const std::uint8_t> bytes);

    bool operator==(const MuxFrame&) const = default;
};

struct DecodedFrames {
    std::vector<MuxFrame> frames;
    std::size_t consumed = 0;  // bytes used; a cut-off tail is left unconsumed
};
// Splits a plaintext into its complete frames; never fails. The frames share `bytes`
// (the span form copies it once for all of them).
DecodedFrames decode_frames(const Bytes& bytes);
DecodedFrames decode_frames(std::span<const std::uint8_t> bytes);

// Control messages, by variant index 0..6.
struct CreateFlow {
    std::uint32_t flow_id = 0;
    std::string target;  // host name or address
    std::uint16_t port = 0;
    bool operator==(const CreateFlow&) const = default;
};
struct CloseFlow {
    std::uint32_t flow_id = 0;
    bool operator==(const CloseFlow&) const = default;
};
struct FlowCreated {
    std::uint32_t flow_id = 0;
    std::optional<std::uint16_t> local_port;
    bool operator==(const FlowCreated&) const = default;
};
struct FlowFailed {
    std::uint32_t flow_id = 0;
    std::string error;
    bool operator==(const FlowFailed&) const = default;
};
struct Ping {
    std::uint64_t timestamp = 0;
    bool operator==(const Ping&) const = default;
};
struct Pong {
    std::uint64_t timestamp = 0;
    bool operator==(const Pong&) const = default;
};
struct WindowUpdate {
    std::uint32_t flow_id = 0;
    std::uint32_t window_size = 0;
    bool operator==(const WindowUpdate&) const = default;
};

struct ControlMessage {
    using Variant = std::variant<CreateFlow, CloseFlow, FlowCreated, FlowFailed, Ping, Pong, WindowUpdate>;
    Variant value;

    ControlMessage() = default;
    template <typename T, typename = std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                                      !std::is_same_v<std::decay_t<T>, ControlMessage>>>
    ControlMessage(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: a variant converts implicitly

    template <typename T>
    const T* get_if() const { return std::get_if<T>(&value); }

    // The compact encoding (u32 LE variant index, then the fields) in one buffer of
    // its exact size. Fails only as SerializationError with the encoder's text.
    Result<Bytes, FrameError> encode() const;
    // Reads one message; bytes after it are ignored. Fails on an index of 7 or more,
    // a short input, a text that is not UTF-8, or an optional tag other than 0/1.
    static Result<ControlMessage, BinError> decode(std::span<const std::uint8_t> bytes);

    template <typename W>
    void write(W& w) const;

    bool operator==(const ControlMessage&) const = default;
};

template <typename W>
void ControlMessage::write(W& w) const {
    w.variant(static_cast<std::uint32_t>(value.index()));
    std::visit(
        [&w](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, CreateFlow>) {
                w.u32(m.flow_id);
                w.text(m.target);
                w.u16(m.port);
            } else if constexpr (std::is_same_v<T, CloseFlow>) {
                w.u32(m.flow_id);
            } else if constexpr (std::is_same_v<T, FlowCreated>) {
                w.u32(m.flow_id);
                w.option_tag(m.local_port.has_value());
                if (m.local_port) w.u16(*m.local_port);
            } else if constexpr (std::is_same_v<T, FlowFailed>) {
                w.u32(m.flow_id);
                w.text(m.error);
            } else if constexpr (std::is_same_v<T, Ping> || std::is_same_v<T, Pong>) {
                w.u64(m.timestamp);
            } else {
                w.u32(m.flow_id);
                w.u32(m.window_size);
            }
        },
        value);
}

}  // namespace nolt::core
