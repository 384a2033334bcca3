#pragma once
// The client side of the session handshake, once for every connection kind:
//   Hello → ServerHello (keys checked, identity decided) → ClientAuth with the admission
//   MAC → ServerAccept, giving the initial Double Ratchet state.
// The full tunnel, the multiplexed tunnel, the stream relay and the DNS proxy's tunnel
// differ only in the fields of `HandshakeVariant` (texts, logging, time limits, which
// identity checks run).
#include "client/config/sections.hpp"
#include "client/transport/websocket.hpp"
#include "core/crypto/bundle.hpp"
#include "core/crypto/identity.hpp"
#include "core/crypto/ratchet.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace nolt::client {

struct HandshakeVariant {
    std::string_view log_target = "nolt::tunnel";
    // The DEBUG/INFO progress lines ("Sent X3DH Hello message", ..., "Double Ratchet
    // initialized as Alice (initiator)").
    bool log_progress = true;
    // Check the server's signed X25519 identity key against its identity and the bundle;
    // when false the bundle's X25519 key is used unchecked.
    bool check_x25519_proof = true;
    // Without the proof, still refuse a ServerHello whose identity key is not the
    // bundle's: the identity policy must never judge (and store) a key the agreement
    // does not use.
    bool require_bundle_identity = false;
    // Pin / known-hosts / first-use decision; when false none is made and the
    // known-hosts file is not touched.
    bool identity_policy = true;
    // Limits on the two waits for the server; none when absent.
    std::optional<std::chrono::milliseconds> server_hello_limit;
    std::optional<std::chrono::milliseconds> server_accept_limit;
    std::string server_hello_timeout_text;
    std::string server_accept_timeout_text;

    // nullopt: the encoder's error is returned without a context line.
    std::optional<std::string> serialize_hello_context = "Failed to serialize Hello message";
    std::string send_hello_context = "Failed to send Hello message";
    std::string closed_during_handshake = "WebSocket closed during handshake";
    std::string parse_server_hello_context = "Failed to parse ServerHello message";
    std::string closed_before_accept = "WebSocket closed before ServerAccept";
    std::string identity_key_length = "Server identity key has invalid length";
    std::string signed_prekey_length = "Server signed prekey has invalid length";
    std::string prekey_signature_length = "Prekey signature has invalid length";

    // First reply that is not binary. With `close_is_closed` a Close reads as
    // `closed_during_handshake`; `non_binary_text` may hold one "{}" for the message's
    // debug form.
    bool close_is_closed = false;
    std::string non_binary_text = "Expected binary message during handshake";
    // First reply of another variant: with `describe_unexpected` an Error gives
    // "Server rejected handshake: {} (code {})" and anything else
    // `unexpected_variant_text` with the message's debug form in its "{}".
    bool describe_unexpected = false;
    std::string unexpected_variant_text = "Unexpected handshake message type from server";

    static HandshakeVariant full_tunnel();
    static HandshakeVariant mux_tunnel();
    static HandshakeVariant stream_relay();
    static HandshakeVariant dns_tunnel();
};

// Runs the handshake over the connection's queues; `incoming` is read exclusively.
asio::awaitable<Result<core::RatchetState>> client_handshake(IncomingReceiver& incoming, OutgoingSender& outgoing,
                                                             const core::IdentityKeyPair& identity,
                                                             const core::X3DHPublicBundle& bundle,
                                                             std::string_view host, std::uint16_t port,
                                                             const ServerIdentityConfig& settings,
                                                             const HandshakeVariant& variant);

// The full-tunnel session's handshake.
asio::awaitable<Result<core::RatchetState>> tunnel_handshake(IncomingReceiver& incoming, OutgoingSender& outgoing,
                                                             const core::IdentityKeyPair& identity,
                                                             const core::X3DHPublicBundle& bundle,
                                                             std::string_view host, std::uint16_t port,
                                                             const ServerIdentityConfig& settings);

}  // namespace nolt::client
