/*
 * Converts ratchet messages to and from their wire bytes and builds the associated data for the
 * AEAD. Both readers share one parser that records where the ciphertext lies; one then copies it
 * out and the other returns a span into the input. The sealed header is written by hand and must
 * match the layout that encoding a whole message gives.
 */
#include "core/protocol/message.hpp"

#include "common/binary.hpp"

#include <algorithm>

namespace nolt::core {

Result<std::vector<std::uint8_t>> RatchetMessage::to_bytes() const {
    return bin::encode(*this);
}

namespace {
// Where the ciphertext lies in the bytes read.
struct MessageParts {
    MessageHeader header;
    Nonce nonce{};
    std::size_t ciphertext_at = 0;
    std::size_t ciphertext_size = 0;
};

bin::BinResult<MessageParts> read_message(bin::Reader& r, std::span<const std::uint8_t> bytes) {
    MessageParts m;
    // The tag decides whether 32 key bytes follow; without them the later fields start 32 bytes
    // earlier.
    NOLT_TRY(bool has_key, r.option_tag());
    if (has_key) {
        NOLT_TRY(m.header.dh_public, r.array<32>());
    }
    NOLT_TRY(m.header.message_number, r.u32());
    NOLT_TRY(m.header.previous_chain_length, r.u32());
    NOLT_TRY(m.header.payload_type, r.u8());
    NOLT_TRY(m.nonce, r.array<12>());
    // A byte string, read where it lies; its length is checked before it is trusted.
    NOLT_TRY(std::uint64_t len, r.u64());
    // Compared as 64 bits before the cast below, so a huge length cannot be truncated into a
    // plausible one where size_t is narrower.
    if (len > r.remaining()) return fail(BinError::unexpected_eof());
    NOLT_TRY(auto ct, r.raw(static_cast<std::size_t>(len)));
    // An offset instead of a span lets view() cut a writable span from its own buffer.
    m.ciphertext_at = static_cast<std::size_t>(ct.data() - bytes.data());
    m.ciphertext_size = ct.size();
    return m;
}

Result<MessageParts> read_parts(std::span<const std::uint8_t> bytes) {
    bin::Reader r(bytes);
    auto m = read_message(r, bytes);
    if (!m) return fail(make_error("RatchetMessage deserialize: {}", m.error().to_string()));
    return *m;
}

// Lowest byte first: 258 in 4 bytes becomes 02 01 00 00.
void put_le(std::uint8_t* p, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
}  // namespace

Result<RatchetMessage> RatchetMessage::from_bytes(std::span<const std::uint8_t> bytes) {
    auto parts = read_parts(bytes);
    if (!parts) return fail(std::move(parts).error());
    RatchetMessage m;
    m.header = parts->header;
    m.nonce = parts->nonce;
    const auto ct = bytes.subspan(parts->ciphertext_at, parts->ciphertext_size);
    m.ciphertext.assign(ct.begin(), ct.end());
    return m;
}

// The returned ciphertext aliases the caller's buffer, which must outlive the view; writing
// through it changes that buffer.
Result<RatchetMessageView> RatchetMessage::view(std::span<std::uint8_t> bytes) {
    auto parts = read_parts(bytes);
    if (!parts) return fail(std::move(parts).error());
    return RatchetMessageView{parts->header, parts->nonce,
                              bytes.subspan(parts->ciphertext_at, parts->ciphertext_size)};
}

// The header must hold a ratchet key, since dh_public is dereferenced without a test. The fields
// start at 0 (tag), 1 (key), 33 (N), 37 (PN), 41 (type), 42 (nonce) and 54 (length), 62 bytes in
// total.
void write_sealed_header(std::span<std::uint8_t, kSealedHeaderSize> out, const MessageHeader& h, const Nonce& nonce,
                         std::size_t ciphertext_size) {
    std::uint8_t* p = out.data();
    *p++ = 1;
    std::copy(h.dh_public->begin(), h.dh_public->end(), p);
    p += 32;
    put_le(p, h.message_number, 4);
    put_le(p + 4, h.previous_chain_length, 4);
    p += 8;
    *p++ = h.payload_type;
    std::copy(nonce.begin(), nonce.end(), p);
    p += nonce.size();
    put_le(p, ciphertext_size, 8);
}

// Version 2 gives 1 + 32 + 4 + 4 + 1 = 42 bytes with a key, which fills the array exactly, and 10
// without one; version 1 gives 1. A new field needs a larger array, as put does not check bounds.
RatchetAad ratchet_aad_inline(bool ratchet_v2, const MessageHeader& h) {
    RatchetAad aad;
    auto put = [&aad](std::uint8_t b) { aad.bytes[aad.size++] = b; };
    if (ratchet_v2) {
        put(h.dh_public ? 1 : 0);
        if (h.dh_public)
            for (std::uint8_t b : *h.dh_public) put(b);
        for (std::uint32_t v : {h.message_number, h.previous_chain_length}) {
            // Highest byte first, unlike the little-endian counters on the wire, so header bytes
            // cannot be reused here.
            for (int shift = 24; shift >= 0; shift -= 8) put(static_cast<std::uint8_t>(v >> shift));
        }
    }
    put(h.payload_type);
    return aad;
}

std::vector<std::uint8_t> ratchet_aad_v2(const MessageHeader& h) { return ratchet_aad(true, h); }

std::vector<std::uint8_t> ratchet_aad(bool ratchet_v2, const MessageHeader& h) {
    const RatchetAad aad = ratchet_aad_inline(ratchet_v2, h);
    return {aad.bytes.begin(), aad.bytes.begin() + static_cast<std::ptrdiff_t>(aad.size)};
}

}  // namespace nolt::core
