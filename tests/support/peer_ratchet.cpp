#include "support/peer_ratchet.hpp"

#include "core/crypto/cipher.hpp"

namespace nolt::testing {

PeerRatchet::PeerRatchet(std::span<const std::uint8_t, 32> secret) {
    auto [a, b] = core::ratchet_kdf::init(secret);
    recv_ = std::move(a);
    send_ = std::move(b);
    dh_ = core::X25519KeyPair::generate().public_key;
}

std::vector<std::uint8_t> PeerRatchet::seal(std::span<const std::uint8_t> plain, std::uint8_t type) {
    auto [mk, next] = core::ratchet_kdf::chain_step(send_);
    core::RatchetMessage m;
    m.header.dh_public = dh_;
    m.header.message_number = sent_++;
    m.header.payload_type = type;
    m.nonce = core::random_nonce();
    m.ciphertext = core::ChaChaCipher(mk.span()).seal(m.nonce, core::ratchet_aad(true, m.header), plain).value();
    send_ = std::move(next);
    return m.to_bytes().value();
}

std::optional<std::pair<std::vector<std::uint8_t>, std::uint8_t>> PeerRatchet::open(std::span<const std::uint8_t> bytes) {
    auto m = core::RatchetMessage::from_bytes(bytes);
    if (!m) return std::nullopt;
    while (received_ < m->header.message_number) {
        recv_ = std::move(core::ratchet_kdf::chain_step(recv_).second);
        ++received_;
    }
    auto [mk, next] = core::ratchet_kdf::chain_step(recv_);
    recv_ = std::move(next);
    ++received_;
    auto plain = core::ChaChaCipher(mk.span()).open(m->nonce, core::ratchet_aad(true, m->header), m->ciphertext);
    if (!plain) return std::nullopt;
    return std::make_pair(std::move(*plain), m->header.payload_type);
}

}  // namespace nolt::testing
