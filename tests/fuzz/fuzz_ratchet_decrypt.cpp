// Every message the server sends is opened by the session's ratchet. The input is a
// script of messages: genuine ones the harness seals on the server's sending chain (any
// message number, with or without its ratchet key), the same spoiled in one place, ones
// naming another ratchet key (so the step runs), and raw bytes. A message that opens
// gives back what was sealed; one that does not must leave the state exactly as it was.
#include "core/crypto/cipher.hpp"
#include "core/crypto/ratchet.hpp"
#include "core/protocol/message.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using namespace nolt::core;

constexpr std::array<std::uint8_t, 32> kSecret{7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1,
                                               7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1};
// Far enough past the skip limit that "too many skipped" is reached.
constexpr std::uint32_t kMaxNumber = 2 * kMaxSkip + 64;

// The server's message keys on the chain the client receives on, by message number.
const MessageKey& server_key(std::uint32_t n) {
    static std::vector<MessageKey> keys;
    static ChainKey chain = ratchet_kdf::init(kSecret).second;
    while (keys.size() <= n) {
        auto [mk, next] = ratchet_kdf::chain_step(chain);
        keys.push_back(std::move(mk));
        chain = std::move(next);
    }
    return keys[n];
}

// Fixed, so a saved input replays the same way.
const DhPublicKey& server_ratchet_key() {
    static const DhPublicKey key = [] {
        X25519Secret secret;
        secret[0] = 42;
        return x25519_public_from_secret(secret);
    }();
    return key;
}

enum class Spoil : std::uint8_t { None, Ciphertext, Nonce, PayloadType, Truncate, kMaxValue = Truncate };
enum class Key : std::uint8_t { Server, None, Other, kMaxValue = Other };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const bool v2 = in.ConsumeBool();
    RatchetState state(kSecret, v2);
    for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
        RatchetMessage m;
        std::vector<std::uint8_t> plain;
        bool sealed_here = false;
        Spoil spoil = Spoil::None;
        if (in.ConsumeBool()) {
            auto parsed = RatchetMessage::from_bytes(in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegral<std::uint16_t>()));
            if (!parsed) continue;
            m = std::move(*parsed);
        } else {
            sealed_here = true;
            const Key key = in.ConsumeEnum<Key>();
            spoil = in.ConsumeEnum<Spoil>();
            if (key == Key::Server) m.header.dh_public = server_ratchet_key();
            if (key == Key::Other) {
                DhPublicKey other{};
                const auto bytes = in.ConsumeBytes<std::uint8_t>(other.size());
                std::copy(bytes.begin(), bytes.end(), other.begin());
                m.header.dh_public = other;
            }
            m.header.message_number = in.ConsumeIntegralInRange<std::uint32_t>(0, kMaxNumber);
            m.header.previous_chain_length = in.ConsumeIntegralInRange<std::uint32_t>(0, kMaxNumber);
            m.header.payload_type = in.ConsumeIntegral<std::uint8_t>();
            m.nonce[0] = static_cast<std::uint8_t>(step);
            plain = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 64));
            auto sealed = ChaChaCipher(server_key(m.header.message_number).span())
                              .seal(m.nonce, ratchet_aad(v2, m.header), plain);
            if (!sealed) std::abort();
            m.ciphertext = std::move(*sealed);
            const std::size_t at = in.ConsumeIntegral<std::uint16_t>();
            switch (spoil) {
                case Spoil::None: break;
                case Spoil::Ciphertext: m.ciphertext[at % m.ciphertext.size()] ^= static_cast<std::uint8_t>(1u << (at % 8)); break;
                case Spoil::Nonce: m.nonce[at % m.nonce.size()] ^= static_cast<std::uint8_t>(1u << (at % 8)); break;
                case Spoil::PayloadType: m.header.payload_type ^= static_cast<std::uint8_t>(1 + at % 255); break;
                case Spoil::Truncate: m.ciphertext.resize(at % m.ciphertext.size()); break;
            }
        }

        SkippedKeyStore::Id id;
        if (m.header.dh_public) {
            id.dh = *m.header.dh_public;
            id.has_dh = true;
        }
        id.number = m.header.message_number;
        // The server never turns its ratchet key, so the receiving chain is always its
        // sending chain: an intact message on it opens when it is stored as skipped, or is
        // not behind the count nor too far ahead, and names no other ratchet key.
        const std::uint32_t n = m.header.message_number;
        const bool same_key = !m.header.dh_public || !state.dh_remote() || *state.dh_remote() == *m.header.dh_public;
        const bool must_open =
            sealed_here && spoil == Spoil::None &&
            (state.skipped_keys().contains(id) ||
             (same_key && n >= state.recv_count() && n - state.recv_count() <= kMaxSkip && n != UINT32_MAX));

        const RatchetState before = state;
        const auto opened = state.decrypt(m);
        if (!opened) {
            if (must_open) std::abort();
            if (!state.same_state(before)) std::abort();
            continue;
        }
        if (sealed_here && (spoil != Spoil::None || *opened != plain)) std::abort();
        if (sealed_here && !must_open) std::abort();
        // A key is used once: a stored one leaves the store, a new one moves the count past it.
        if (state.skipped_keys().contains(id)) std::abort();
        const bool was_stored = before.skipped_keys().contains(id);
        if (state.recv_count() != (was_stored ? before.recv_count() : n + 1)) std::abort();
    }
    return 0;
}
