#pragma once
// The admission proof: a transcript of the handshake's public values and its
// HMAC-SHA256 under a key derived from the X3DH secret.
#include "common/secret.hpp"
#include "core/crypto/primitives.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace nolt::core {

using AdmissionConfirmKey = SecretArray<32>;
using AdmissionMac = std::array<std::uint8_t, 32>;

struct AdmissionTranscriptFields {
    std::span<const std::uint8_t, 32> client_identity_x25519;
    std::span<const std::uint8_t, 32> client_ephemeral;
    std::optional<std::span<const std::uint8_t>> client_extra;  // absent in every handshake
    std::uint32_t client_capabilities;
    std::span<const std::uint8_t, 32> server_identity_key;
    std::span<const std::uint8_t, 32> server_identity_x25519;
    std::span<const std::uint8_t> server_extra;  // empty in every handshake
    std::span<const std::uint8_t, 32> server_signed_prekey;
    std::span<const std::uint8_t> server_prekey_signature;
    std::uint32_t server_capabilities;
};

// Appends a u32 little-endian byte count and the bytes.
void transcript_put_field(std::vector<std::uint8_t>& transcript, std::span<const std::uint8_t> field);

// The tag "nolt-admission-transcript-v2", then the fields in order (292 bytes with the
// handshake's values).
std::vector<std::uint8_t> build_admission_transcript(const AdmissionTranscriptFields& fields);

AdmissionConfirmKey admission_confirm_key(std::span<const std::uint8_t, 32> shared_secret);
AdmissionMac admission_mac(const AdmissionConfirmKey& confirm_key, std::span<const std::uint8_t> transcript);

}  // namespace nolt::core
