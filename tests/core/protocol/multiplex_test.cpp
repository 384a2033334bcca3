/*
 * Tests how many flows share one byte stream, and the control messages that manage them. A
 * MuxFrame is a 6-byte big-endian header, a 32-bit flow number and a 16-bit payload length,
 * followed by the payload. A ControlMessage has its own little-endian encoding and travels as the
 * payload of a frame on the control flow. The tests cover exact bytes, size limits, errors for
 * partial input, and which operations share a buffer instead of copying it.
 */
#include "core/protocol/multiplex.hpp"

#include "support/protocol_hex.hpp"

#include <gtest/gtest.h>

namespace nolt::core {
namespace {

using test::concat;
using test::hex;

std::vector<std::uint8_t> to_vec(const Bytes& b) { return b.to_vector(); }

// Every case runs through three ways of writing a frame, encode, encode_into and put_header, and
// they must produce the same bytes. Flow numbers use the full 32 bits, and an empty payload still
// gets a header.
TEST(MuxFrame, EncodesBigEndianHeaderThenPayload) {
    struct Case {
        std::uint32_t flow;
        std::vector<std::uint8_t> payload;
        std::vector<std::uint8_t> wire;
    };
    const Case cases[] = {
        {7, {}, hex("00 00 00 07 00 00")},
        {0x01020304, hex("61 62 63"), hex("01 02 03 04 00 03 61 62 63")},
        {0xFFFFFFFF, hex("00"), hex("FF FF FF FF 00 01 00")},
    };
    for (const auto& c : cases) {
        MuxFrame frame(c.flow, std::vector<std::uint8_t>(c.payload));
        auto wire = frame.encode();
        ASSERT_TRUE(wire.ok());
        EXPECT_EQ(to_vec(*wire), c.wire);

        // The byte already in the buffer shows that encode_into appends and does not overwrite.
        std::vector<std::uint8_t> buf = hex("EE");
        ASSERT_TRUE(frame.encode_into(buf).ok());
        EXPECT_EQ(buf, concat({hex("EE"), c.wire}));

        auto back = MuxFrame::decode(c.wire);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, frame);

        // Laid out in place: the header written in front of a payload already there.
        std::vector<std::uint8_t> in_place(kFrameHeaderSize, 0xEE);
        in_place.insert(in_place.end(), c.payload.begin(), c.payload.end());
        // A vector's size is known only at run time, so the fixed-size span has to be built
        // explicitly. The C array in the next test converts by itself.
        ASSERT_TRUE(MuxFrame::put_header(std::span<std::uint8_t, kFrameHeaderSize>(in_place.data(), kFrameHeaderSize),
                                         c.flow, c.payload.size())
                        .ok());
        EXPECT_EQ(in_place, c.wire);
    }
}

// The length field has 16 bits, so 65535 is the most it can state, and such a frame takes 65535 +
// 6 = 65541 bytes. One byte more has to be refused, as a truncated length would read 0 and the
// receiver would take the payload for new frames.
TEST(MuxFrame, PayloadLimitIs65535) {
    MuxFrame largest(9, std::vector<std::uint8_t>(65535, 0xAB));
    auto wire = largest.encode();
    ASSERT_TRUE(wire.ok());
    ASSERT_EQ(wire->size(), 65541u);
    EXPECT_EQ(to_vec(wire->slice(0, 6)), hex("00 00 00 09 FF FF"));

    MuxFrame too_big(9, std::vector<std::uint8_t>(65536, 0xAB));
    auto err = too_big.encode();
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error(), FrameError::frame_too_large(65536, 65535));
    EXPECT_EQ(err.error().display(), "Frame payload too large: 65536 bytes (max: 65535)");

    std::vector<std::uint8_t> buf = hex("01 02");
    EXPECT_FALSE(too_big.encode_into(buf).ok());
    // A refused frame leaves the buffer as it was, with no half-written header, so the caller can
    // go on using it.
    EXPECT_EQ(buf, hex("01 02"));

    std::uint8_t header[kFrameHeaderSize] = {};
    EXPECT_TRUE(MuxFrame::put_header(header, 9, 65535).ok());
    EXPECT_EQ(MuxFrame::put_header(header, 9, 65536).error(), FrameError::frame_too_large(65536, 65535));
}

TEST(MuxFrame, ConstructionSharesInsteadOfCopying) {
    std::vector<std::uint8_t> data(100, 1);
    // Taken before the move, since afterwards data no longer owns the storage. Moving a vector
    // keeps its heap block, so the address can be compared.
    const std::uint8_t* p = data.data();
    MuxFrame frame(3, std::move(data));
    EXPECT_EQ(frame.payload.data(), p);
    // slice takes an offset and a length, not an end: 20 bytes starting at the tenth.
    MuxFrame sliced = MuxFrame::from_bytes(4, frame.payload.slice(10, 20));
    EXPECT_EQ(sliced.payload.data(), p + 10);
    EXPECT_EQ(sliced.payload.size(), 20u);
}

TEST(MuxFrame, DecodeReportsWhatIsMissing) {
    struct Case {
        std::vector<std::uint8_t> in;
        std::size_t expected, actual;
        const char* text;
    };
    // With fewer than 6 bytes the length is not yet known, so only the header is asked for. After
    // that the expected size is the whole frame, header included: a length of 0x0A asks for 6 + 10
    // = 16 bytes.
    const Case cases[] = {
        {hex("00 00 00 01 00"), 6, 5, "Incomplete frame data: expected 6 bytes, got 5"},
        {{}, 6, 0, "Incomplete frame data: expected 6 bytes, got 0"},
        {hex("00 00 00 01 00 0A 01 02 03"), 16, 9, "Incomplete frame data: expected 16 bytes, got 9"},
        // A whole header whose payload is one byte short, or missing altogether.
        {hex("00 00 00 01 00 03 01 02"), 9, 8, "Incomplete frame data: expected 9 bytes, got 8"},
        {hex("00 00 00 01 FF FF"), 65541, 6, "Incomplete frame data: expected 65541 bytes, got 6"},
    };
    for (const auto& c : cases) {
        auto r = MuxFrame::decode(c.in);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), FrameError::incomplete_data(c.expected, c.actual));
        EXPECT_EQ(r.error().display(), c.text);
    }
    // Bytes after the first frame belong to whatever follows and are not an error.
    auto extra = MuxFrame::decode(hex("00 00 00 02 00 01 AA BB CC"));
    ASSERT_TRUE(extra.ok());
    EXPECT_EQ(*extra, MuxFrame(2, hex("AA")));
}

// An incomplete tail is normal when reading from a stream, so it gives no error. consumed tells
// the caller how many bytes to drop, and the rest must be kept until more arrives. The first frame
// takes 8 bytes and the second 6, hence 14 whatever the tail holds.
TEST(MuxFrame, DecodeFramesStopsAtAnIncompleteTail) {
    const auto two = hex("00 00 00 01 00 02 AA BB  00 00 00 02 00 00");
    const std::vector<MuxFrame> both = {MuxFrame(1, hex("AA BB")), MuxFrame(2, {})};
    struct Case {
        std::vector<std::uint8_t> in;
        std::vector<MuxFrame> frames;
        std::size_t consumed;
    };
    const Case cases[] = {
        {{}, {}, 0},
        {hex("00 00 00 00 00 00"), {MuxFrame(0, {})}, 6},
        {two, both, 14},
        {concat({two, hex("01 02 03")}), both, 14},
        {concat({two, hex("00 00 00 03 00 05 01 02")}), both, 14},
        {hex("00 00 00 05 00 04 01 02 03"), {}, 0},
    };
    for (const auto& c : cases) {
        auto out = decode_frames(c.in);
        EXPECT_EQ(out.frames, c.frames);
        EXPECT_EQ(out.consumed, c.consumed);
        // From a shared buffer, the same frames, their payloads parts of that buffer.
        const Bytes shared = Bytes::copy_from(c.in);
        auto in_place = decode_frames(shared);
        EXPECT_EQ(in_place.frames, c.frames);
        EXPECT_EQ(in_place.consumed, c.consumed);
        for (const auto& f : in_place.frames) {
            // Empty payloads are let through because they need not point into the buffer. For the
            // others both ends are checked.
            EXPECT_TRUE(f.payload.empty() || (f.payload.data() >= shared.data() && f.payload.end() <= shared.end()));
        }
    }
}

// The debug form names the fields of the size errors and quotes the text of the others. Converting
// to nolt::Error must keep the display text as the message.
TEST(FrameError, DisplayAndDebugTexts) {
    struct Case {
        FrameError e;
        const char* display;
        const char* debug;
    };
    const Case cases[] = {
        {FrameError::frame_too_large(70000, 65535), "Frame payload too large: 70000 bytes (max: 65535)",
         "FrameTooLarge { size: 70000, max: 65535 }"},
        {FrameError::invalid_frame("bad"), "Invalid frame format: bad", "InvalidFrame(\"bad\")"},
        {FrameError::incomplete_data(6, 2), "Incomplete frame data: expected 6 bytes, got 2",
         "IncompleteData { expected: 6, actual: 2 }"},
        {FrameError::serialization("oops"), "Serialization error: oops", "SerializationError(\"oops\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.display(), c.display);
        EXPECT_EQ(c.e.debug(), c.debug);
        EXPECT_EQ(nolt::Error(c.e).message(), c.display);
    }
}

// A message starts with a 32-bit variant index that follows the order of the variants, so
// reordering them would break the wire format. Strings have a 64-bit length in front, and an
// optional port has one tag byte, 0 for absent or 1 for present. Nothing is padded or packed: port
// 443 is 0x01BB and is written BB 01, and a window of 65536 is 00 00 01 00.
TEST(ControlMessage, EncodedFormIsLittleEndianFixedWidth) {
    struct Case {
        ControlMessage msg;
        std::vector<std::uint8_t> wire;
    };
    const Case cases[] = {
        {CreateFlow{1, "ab", 443}, hex("00000000 01000000 0200000000000000 6162 BB01")},
        {CreateFlow{2, "", 80}, hex("00000000 02000000 0000000000000000 5000")},
        {CloseFlow{5}, hex("01 00 00 00 05 00 00 00")},
        {FlowCreated{2, std::nullopt}, hex("02 00 00 00 02 00 00 00 00")},
        {FlowCreated{2, 8080}, hex("02 00 00 00 02 00 00 00 01 90 1F")},
        {FlowFailed{4, "no"}, hex("03000000 04000000 0200000000000000 6E6F")},
        {Ping{0x0102030405060708}, hex("04000000 0807060504030201")},
        {Pong{1}, hex("05000000 0100000000000000")},
        {WindowUpdate{3, 65536}, hex("06 00 00 00 03 00 00 00 00 00 01 00")},
    };
    for (const auto& c : cases) {
        auto wire = c.msg.encode();
        ASSERT_TRUE(wire.ok());
        EXPECT_EQ(to_vec(*wire), c.wire);
        auto back = ControlMessage::decode(c.wire);
        ASSERT_TRUE(back.ok()) << back.error().to_string();
        EXPECT_EQ(*back, c.msg);
    }
}

TEST(ControlMessage, TravelsAsAFrameOnFlowZero) {
    auto body = ControlMessage(CloseFlow{5}).encode();
    ASSERT_TRUE(body.ok());
    auto wire = MuxFrame::from_bytes(kControlFlowId, *body).encode();
    ASSERT_TRUE(wire.ok());
    // Both byte orders meet here: the frame header states length 8 as 00 08, while the body states
    // index 1 as 01 00 00 00.
    EXPECT_EQ(to_vec(*wire), hex("00 00 00 00 00 08 01 00 00 00 05 00 00 00"));
}

TEST(ControlMessage, DecodeRefusesMalformedInput) {
    struct Case {
        std::vector<std::uint8_t> in;
        const char* error;  // nullptr: accepted
    };
    // Seven variants exist, so index 7 is the first one refused, and it is refused even with no
    // fields after it. Trailing bytes after a whole message are accepted. A declared string length
    // beyond the input, up to the largest 64-bit value, ends as a plain end of file. In the text
    // C3 28 the first byte opens a two-byte sequence that 28 cannot continue, so the error points
    // at index 0.
    const Case cases[] = {
        {hex("07 00 00 00"), "invalid value: integer `7`, expected variant index 0 <= i < 7"},
        {hex("FF FF FF FF 00"), "invalid value: integer `4294967295`, expected variant index 0 <= i < 7"},
        {hex("01 00 00 00 05 00 00 00 DE AD BE EF"), nullptr},
        {hex("02 00 00 00 02 00 00 00 02 90 1F"), "tag for enum is not valid, found 2"},
        {hex("02 00 00 00 02 00 00 00 01 90"), "io error: unexpected end of file"},
        {hex("00000000 01000000 0500000000000000 6162"), "io error: unexpected end of file"},
        {hex("00000000 01000000 FFFFFFFFFFFFFFFF 6162"), "io error: unexpected end of file"},
        {hex("00000000 01000000 0200000000000000 6162"), "io error: unexpected end of file"},
        {hex("03000000 01000000 0200000000000000 C328"),
         "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {hex("06 00"), "io error: unexpected end of file"},
        {{}, "io error: unexpected end of file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        auto r = ControlMessage::decode(c.in);
        if (!c.error) {
            EXPECT_TRUE(r.ok());
            // The accepted case has no error to read, and calling error() on it would be wrong.
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), c.error);
    }
}

}  // namespace
}  // namespace nolt::core
