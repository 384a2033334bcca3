/*
 * Fixes the byte layout of a RatchetMessage and of the associated data bound to its header. One
 * small sample message is written, decoded into an owning copy and read in place as a view, and
 * the three must agree. The wire form uses little-endian integers and an optional key marked by a
 * tag byte, while the version 2 associated data is big-endian. Malformed input must give the same
 * error from the copying decoder and from the view.
 */
#include "core/protocol/message.hpp"

#include "support/protocol_hex.hpp"

#include <gtest/gtest.h>

namespace nolt::core {
namespace {

using test::concat;
using test::hex;
using test::repeat;

DhPublicKey key_of(std::uint8_t b) {
    DhPublicKey k;
    k.fill(b);
    return k;
}

RatchetMessage sample(bool with_key) {
    RatchetMessage m;
    if (with_key) m.header.dh_public = key_of(0x11);
    m.header.message_number = 1;
    m.header.previous_chain_length = 0;
    m.header.payload_type = kPayloadData;
    m.nonce.fill(0x22);
    m.ciphertext = repeat(0x33, 20);
    return m;
}

// The part after the optional key, 9 + 12 + 8 + 20 = 49 bytes. It must match the values set in
// sample, since the tests compare the two directly.
const std::vector<std::uint8_t> kBody = concat({
    hex("01 00 00 00  00 00 00 00  01"),      // N, PN, payload type
    repeat(0x22, 12),                         // nonce
    hex("14 00 00 00 00 00 00 00"),           // ciphertext length 20
    repeat(0x33, 20),
});

TEST(RatchetMessage, ByteLayoutWithAndWithoutKey) {
    const auto with_key = concat({hex("01"), repeat(0x11, 32), kBody});
    const auto without_key = concat({hex("00"), kBody});
    // One tag byte, 32 key bytes and the 49 of kBody give 82. Without a key the tag stays and the
    // key takes no room, which gives 50.
    ASSERT_EQ(with_key.size(), 82u);
    ASSERT_EQ(without_key.size(), 50u);

    for (bool key : {true, false}) {
        const auto& expected = key ? with_key : without_key;
        auto bytes = sample(key).to_bytes();
        ASSERT_TRUE(bytes.ok());
        EXPECT_EQ(*bytes, expected);
        EXPECT_EQ(bytes->capacity(), bytes->size());  // one exact allocation

        auto back = RatchetMessage::from_bytes(expected);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, sample(key));

        // Bytes after the ciphertext are ignored, since its length field says where the message
        // ends.
        auto trailing = concat({expected, hex("DE AD")});
        auto back2 = RatchetMessage::from_bytes(trailing);
        ASSERT_TRUE(back2.ok());
        EXPECT_EQ(*back2, sample(key));
    }
}

// A ciphertext length of zero is valid at this level: the 30 bytes here are tag, counters, type,
// nonce and length, with nothing after them.
TEST(RatchetMessage, EmptyCiphertextDecodes) {
    auto m = RatchetMessage::from_bytes(concat({hex("00 00000000 00000000 02"), repeat(0, 12), repeat(0, 8)}));
    ASSERT_TRUE(m.ok());
    EXPECT_TRUE(m->ciphertext.empty());
    EXPECT_EQ(m->header.payload_type, kPayloadControl);
}

TEST(RatchetMessage, DecodeErrors) {
    const auto full = concat({hex("00"), kBody});
    const std::string eof = "RatchetMessage deserialize: io error: unexpected end of file";
    struct Case {
        std::vector<std::uint8_t> in;
        std::string text;
    };
    // A bad tag is reported before any shortage of input, so the single byte 02 gives the tag
    // error and not end of file. The cut at 25 bytes falls three bytes into the length field,
    // which starts at offset 22.
    const Case cases[] = {
        {hex("02"), "RatchetMessage deserialize: tag for enum is not valid, found 2"},
        {concat({hex("FF"), kBody}), "RatchetMessage deserialize: tag for enum is not valid, found 255"},
        {{}, eof},
        {hex("01 11 11"), eof},                                   // inside the key
        {std::vector<std::uint8_t>(full.begin(), full.end() - 1), eof},  // inside the ciphertext
        {std::vector<std::uint8_t>(full.begin(), full.begin() + 25), eof},  // inside the length
        // A length far beyond the input must fail before anything is allocated for it.
        {concat({hex("00 00000000 00000000 01"), repeat(0, 12), hex("FFFFFFFFFFFFFFFF 00")}), eof},
    };
    for (const auto& c : cases) {
        auto r = RatchetMessage::from_bytes(c.in);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.text);
        // The view refers to the buffer it was given, so the buffer has a name and outlives it.
        auto in = c.in;
        auto v = RatchetMessage::view(in);
        ASSERT_FALSE(v.ok());
        EXPECT_EQ(v.error().message(), c.text);
    }
}

// Read where it lies: the same fields, and the ciphertext is the very bytes read.
TEST(RatchetMessage, ViewReadsInPlace) {
    for (bool key : {true, false}) {
        auto bytes = concat({key ? concat({hex("01"), repeat(0x11, 32)}) : hex("00"), kBody, hex("DE AD")});
        auto v = RatchetMessage::view(bytes);
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(v->header, sample(key).header);
        EXPECT_EQ(v->nonce, sample(key).nonce);
        // Counting back from the end past DE AD and the 20 ciphertext bytes finds its start for
        // both header sizes. Equal addresses prove that nothing was copied.
        EXPECT_EQ(v->ciphertext.data(), bytes.data() + bytes.size() - 2 - 20);
        EXPECT_EQ(v->ciphertext.size(), 20u);
    }
}

// The header written in front of a sealed ciphertext is the serialisation's own.
TEST(RatchetMessage, SealedHeaderIsTheSerialisedHeader) {
    RatchetMessage m = sample(true);
    // Every byte of the two counters differs, so a swapped byte order or exchanged fields would
    // show up in the comparison.
    m.header.message_number = 0x01020304;
    m.header.previous_chain_length = 0xA0B0C0D0;
    m.header.payload_type = kPayloadControl;
    const auto whole = m.to_bytes().value();
    std::array<std::uint8_t, kSealedHeaderSize> head{};
    write_sealed_header(head, m.header, m.nonce, m.ciphertext.size());
    // The fixed header size is for a message that carries a key: 82 - 20 = 62 bytes. The sample
    // therefore has to be made with one.
    ASSERT_EQ(whole.size(), kSealedHeaderSize + m.ciphertext.size());
    EXPECT_TRUE(std::equal(head.begin(), head.end(), whole.begin()));
}

// Version 2 covers the key tag, the key if present, both counters and the payload type, so
// changing any of them changes the associated data. The older form, chosen by passing false, is
// the payload type byte alone. The sizes are 1 + 4 + 4 + 1 = 10 bytes without a key and 42 with
// one.
TEST(RatchetAad, Version2BindsTheWholeHeaderBigEndian) {
    MessageHeader h;
    h.message_number = 5;
    h.previous_chain_length = 3;
    h.payload_type = 2;
    EXPECT_EQ(ratchet_aad_v2(h), hex("00 00 00 00 05 00 00 00 03 02"));
    EXPECT_EQ(ratchet_aad(true, h), hex("00 00 00 00 05 00 00 00 03 02"));
    EXPECT_EQ(ratchet_aad(false, h), hex("02"));

    h.dh_public = key_of(0xAB);
    h.message_number = 0x01020304;
    h.previous_chain_length = 0xA0B0C0D0;
    h.payload_type = kPayloadVirtualIp;
    const auto expected = concat({hex("01"), repeat(0xAB, 32), hex("01020304 A0B0C0D0 0D")});
    EXPECT_EQ(ratchet_aad_v2(h), expected);
    EXPECT_EQ(ratchet_aad(true, h).size(), 42u);
    EXPECT_EQ(ratchet_aad(false, h), hex("0D"));
}

}  // namespace
}  // namespace nolt::core
