#pragma once
// The server's half of a fresh ratchet session, for tests that play the server over
// in-memory queues: it receives on the client's sending chain, sends on the other, and
// never turns its ratchet key.
#include "core/crypto/ratchet.hpp"
#include "core/crypto/x25519.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace nolt::testing {

class PeerRatchet {
public:
    explicit PeerRatchet(std::span<const std::uint8_t, 32> secret);
    // One message to the client: a plaintext (padded already) sealed as a RatchetMessage.
    std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plain, std::uint8_t type);
    // The plaintext (still padded) and the payload type of one client message; nullopt
    // when it does not open.
    std::optional<std::pair<std::vector<std::uint8_t>, std::uint8_t>> open(std::span<const std::uint8_t> bytes);

private:
    core::ChainKey send_, recv_;
    core::X25519Public dh_{};
    std::uint32_t sent_ = 0, received_ = 0;
};

}  // namespace nolt::testing
