#include "core/protocol/message.hpp"

#include "common/binary.hpp"

namespace nolt::core {

Result<std::vector<std::uint8_t>> RatchetMessage::to_bytes() const {
    return bin::encode(*this);
}

namespace {
bin::BinResult<RatchetMessage> read_message(bin::Reader& r) {
    RatchetMessage m;
    NOLT_TRY(bool has_key, r.option_tag());
    if (has_key) {
        NOLT_TRY(m.header.dh_public, r.array<32>());
    }
    NOLT_TRY(m.header.message_number, r.u32());
    NOLT_TRY(m.header.previous_chain_length, r.u32());
    NOLT_TRY(m.header.payload_type, r.u8());
    NOLT_TRY(m.nonce, r.array<12>());
    NOLT_TRY(m.ciphertext, r.byte_string());
    return m;
}
}  // namespace

Result<RatchetMessage> RatchetMessage::from_bytes(std::span<const std::uint8_t> bytes) {
    bin::Reader r(bytes);
    auto m = read_message(r);
    if (!m) return fail(make_error("RatchetMessage deserialize: {}", m.error().to_string()));
    return std::move(m).value();
}

std::vector<std::uint8_t> ratchet_aad_v2(const MessageHeader& h) {
    std::vector<std::uint8_t> aad;
    aad.reserve(42);
    aad.push_back(h.dh_public ? 1 : 0);
    if (h.dh_public) aad.insert(aad.end(), h.dh_public->begin(), h.dh_public->end());
    for (std::uint32_t v : {h.message_number, h.previous_chain_length}) {
        for (int shift = 24; shift >= 0; shift -= 8) aad.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    aad.push_back(h.payload_type);
    return aad;
}

std::vector<std::uint8_t> ratchet_aad(bool ratchet_v2, const MessageHeader& h) {
    if (ratchet_v2) return ratchet_aad_v2(h);
    return {h.payload_type};
}

}  // namespace nolt::core
