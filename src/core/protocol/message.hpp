#pragma once
// The records between client and server: the ratchet message that carries every
// message after the handshake (with its header and the associated data the AEAD binds
// to it), the JSON records of the handshake, and the JSON records of the tunnel
// services that travel inside ratchet messages.
#include "common/error.hpp"
#include "common/result.hpp"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace nolt::core {

// Ratchet payload types: the kind of a plaintext, carried in the clear in the header.
inline constexpr std::uint8_t kPayloadData = 1;
inline constexpr std::uint8_t kPayloadControl = 2;
inline constexpr std::uint8_t kPayloadDnsQuery = 8;
inline constexpr std::uint8_t kPayloadVirtualIp = 13;

using DhPublicKey = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 12>;

struct MessageHeader {
    std::optional<DhPublicKey> dh_public;  // the sender's current ratchet key
    std::uint32_t message_number = 0;      // N in the current sending chain
    std::uint32_t previous_chain_length = 0;  // PN
    std::uint8_t payload_type = 0;

    template <typename W>
    void write(W& w) const {
        w.option_tag(dh_public.has_value());
        if (dh_public) w.raw(*dh_public);
        w.u32(message_number);
        w.u32(previous_chain_length);
        w.u8(payload_type);
    }
    bool operator==(const MessageHeader&) const = default;
};

// The wire header of a message that carries a ratchet key, as every message this
// client seals does: key tag, key, N, PN, payload type, nonce, ciphertext length.
inline constexpr std::size_t kSealedHeaderSize = 1 + 32 + 4 + 4 + 1 + 12 + 8;

// A received message read where it lies: the ciphertext is part of the bytes read.
struct RatchetMessageView {
    MessageHeader header;
    Nonce nonce{};
    std::span<std::uint8_t> ciphertext;
};

struct RatchetMessage {
    MessageHeader header;
    Nonce nonce{};
    std::vector<std::uint8_t> ciphertext;  // sealed plaintext followed by the 16-byte tag

    template <typename W>
    void write(W& w) const {
        header.write(w);
        w.raw(nonce);
        w.byte_string(ciphertext);
    }

    // Errors: "RatchetMessage serialize: {}" (cannot occur with these types).
    Result<std::vector<std::uint8_t>> to_bytes() const;
    // Errors: "RatchetMessage deserialize: {}" with the decoder's description. Bytes
    // after the ciphertext are ignored.
    static Result<RatchetMessage> from_bytes(std::span<const std::uint8_t> bytes);
    // Reads as from_bytes does (same errors) without copying the ciphertext out.
    static Result<RatchetMessageView> view(std::span<std::uint8_t> bytes);

    bool operator==(const RatchetMessage&) const = default;
};

// Associated data of one message: version 2 binds the whole header (counters
// big-endian), version 1 only the payload type.
std::vector<std::uint8_t> ratchet_aad(bool ratchet_v2, const MessageHeader& header);
std::vector<std::uint8_t> ratchet_aad_v2(const MessageHeader& header);

// The same associated data without an allocation (it is at most 42 bytes).
struct RatchetAad {
    std::array<std::uint8_t, 42> bytes{};
    std::size_t size = 0;
    std::span<const std::uint8_t> span() const& { return {bytes.data(), size}; }
    std::span<const std::uint8_t> span() const&& = delete;  // would outlive the bytes
};
RatchetAad ratchet_aad_inline(bool ratchet_v2, const MessageHeader& header);

// Writes the wire header of a message that carries a ratchet key (kSealedHeaderSize
// bytes), as `RatchetMessage::to_bytes` lays it out before the ciphertext.
void write_sealed_header(std::span<std::uint8_t, kSealedHeaderSize> out, const MessageHeader& header,
                         const Nonce& nonce, std::size_t ciphertext_size);

// ---------------------------------------------------------------------------------------
// Handshake records: compact JSON, one record per binary WebSocket message.

using ByteString = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kCapabilityRatchetV2 = 1;  // capability bit 0
inline constexpr std::uint16_t kErrorKeyRefused = 20;     // Error code: this client's key is refused

struct ProtocolVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t patch = 0;
    bool operator==(const ProtocolVersion&) const = default;
};

// Stored values start at 1; written as "X3DH", "Noise", "Token" (any other value as "Token").
enum class AuthMethod : std::uint8_t { X3DH = 1, Noise = 2, Token = 3 };

struct SessionId {
    std::array<std::uint8_t, 16> bytes{};
    bool operator==(const SessionId&) const = default;
};

struct Hello {
    ProtocolVersion version;
    AuthMethod auth_method = AuthMethod::X3DH;
    std::optional<ByteString> ephemeral_key;     // key must be present; null = absent
    std::optional<ByteString> identity_key;      // key must be present; null = absent
    std::optional<ByteString> session_token;     // key must be present; null = absent
    std::optional<ByteString> connection_nonce;  // key must be present; null = absent
    std::optional<std::uint32_t> capabilities;   // may be left out
    bool operator==(const Hello&) const = default;
};

struct ServerHello {
    ByteString ephemeral_key;
    ByteString signed_prekey;
    ByteString prekey_signature;
    ByteString identity_key;                              // Ed25519
    std::optional<ByteString> identity_x25519_key;        // may be left out
    std::optional<ByteString> identity_x25519_signature;  // may be left out
    std::optional<std::uint32_t> capabilities;            // may be left out
    bool operator==(const ServerHello&) const = default;
};

struct ClientAuth {
    ByteString encrypted_data;
    std::optional<ByteString> identity;       // key must be present; null = absent
    std::optional<ByteString> admission_mac;  // may be left out
    bool operator==(const ClientAuth&) const = default;
};

struct ServerAccept {
    SessionId session_id;
    ByteString session_token;
    std::uint64_t server_time = 0;
    bool operator==(const ServerAccept&) const = default;
};

// The `Error` variant: the server's refusal.
struct HandshakeError {
    std::uint16_t code = 0;
    std::string message;
    bool operator==(const HandshakeError&) const = default;
};

// Externally tagged: {"Hello":{...}}, {"ServerHello":{...}}, ..., {"Error":{...}}.
using HandshakeMessage = std::variant<Hello, ServerHello, ClientAuth, ServerAccept, HandshakeError>;

std::string to_json(const HandshakeMessage& m);
// Exactly one JSON value (whitespace around it allowed). The error is the JSON reader's;
// callers add their own context line.
Result<HandshakeMessage> parse_handshake(std::span<const std::uint8_t> json);

// Structural forms for diagnostics, e.g. `ProtocolVersion { major: 1, minor: 0, patch: 0 }`,
// `X3DH`, `SessionId([0, 1, ...])`, `Error { code: 20, message: "..." }`.
std::string debug(const ProtocolVersion& v);
std::string debug(AuthMethod m);
std::string debug(const SessionId& id);
std::string debug(const HandshakeMessage& m);

// ---------------------------------------------------------------------------------------
// Tunnel service records (JSON inside ratchet messages).

// The address assignment of the full tunnel (payload type 13, padded).
struct VirtualIp {
    std::optional<boost::asio::ip::address_v4> ipv4;
    std::optional<boost::asio::ip::address_v6> ipv6;
    std::optional<boost::asio::ip::address_v4> gateway_ip;
    std::vector<boost::asio::ip::address> dns_servers;
    std::uint16_t mtu = 0;
    bool operator==(const VirtualIp&) const = default;
};

// One name to resolve through the DNS proxy's tunnel (payload type 8, not padded).
struct DnsQuery {
    std::uint64_t query_id = 0;
    std::string domain;
    std::uint16_t query_type = 0;
    bool operator==(const DnsQuery&) const = default;
};

struct DnsResponse {
    std::uint64_t query_id = 0;
    bool success = false;
    std::vector<boost::asio::ip::address_v4> ipv4_addrs;
    std::vector<boost::asio::ip::address_v6> ipv6_addrs;
    std::uint32_t ttl = 0;
    std::optional<std::string> error;
    bool operator==(const DnsResponse&) const = default;
};

// Compact JSON, fields in declared order, absent values as null.
std::string to_json(const VirtualIp& r);
std::string to_json(const DnsQuery& r);
std::string to_json(const DnsResponse& r);
// Exactly one JSON value; the JSON reader's error on failure.
Result<VirtualIp> parse_virtual_ip(std::span<const std::uint8_t> json);
Result<DnsQuery> parse_dns_query(std::span<const std::uint8_t> json);
Result<DnsResponse> parse_dns_response(std::span<const std::uint8_t> json);

}  // namespace nolt::core
