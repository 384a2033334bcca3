/*
 * Runs the client's side of the X3DH handshake over a WebSocket and returns the ratchet state for
 * the connection. client_handshake sends Hello, checks the keys in the ServerHello, derives the
 * shared secret, proves it in ClientAuth and waits for ServerAccept. A HandshakeVariant gives each
 * caller its log target, time limits, error texts and choice of checks, so one routine serves them
 * all. The order matters: the server's keys enter the agreement only after the variant's checks
 * let them through, and no state is returned before ServerAccept.
 */
#include "common/boringssl.hpp"

#include "client/transport/handshake.hpp"

#include "common/log.hpp"
#include "common/untrusted.hpp"

#include "client/transport/identity_verification.hpp"
#include "core/crypto/admission.hpp"
#include "core/crypto/x3dh.hpp"
#include "core/protocol/message.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace nolt::client {

// The defaults as they stand; the other variants start from them and set only what differs.
HandshakeVariant HandshakeVariant::full_tunnel() { return HandshakeVariant{}; }

// Logs no progress, reports a Close message as a closed connection, and describes an unexpected
// reply in the error. The texts with "{}" are patterns that format_one fills in.
HandshakeVariant HandshakeVariant::mux_tunnel() {
    HandshakeVariant v;
    v.log_target = "nolt::socks5_tunnel";
    v.log_progress = false;
    v.serialize_hello_context = std::nullopt;
    v.send_hello_context = "Failed to send Hello";
    v.parse_server_hello_context = "Failed to parse ServerHello";
    v.identity_key_length = "Server identity key wrong length";
    v.signed_prekey_length = "Server signed prekey wrong length";
    v.prekey_signature_length = "Prekey signature wrong length";
    v.close_is_closed = true;
    v.non_binary_text = "Unexpected message during handshake: {}";
    v.describe_unexpected = true;
    v.unexpected_variant_text = "Unexpected server response: {}";
    return v;
}

// The two flags belong together. Without the proof check, the agreement uses the X25519 key from
// the pre-loaded bundle, so the server must present that bundle's identity for the key to go with
// it.
HandshakeVariant HandshakeVariant::stream_relay() {
    HandshakeVariant v;
    v.log_target = "nolt::stream_relay";
    v.check_x25519_proof = false;
    v.require_bundle_identity = true;
    return v;
}

HandshakeVariant HandshakeVariant::dns_tunnel() {
    HandshakeVariant v;
    v.log_target = "nolt::dns_proxy";
    v.log_progress = false;
    // Known hosts are neither read nor consulted for this variant; the signature check on the
    // prekey still runs, as it does for every variant.
    v.identity_policy = false;
    // The timeout texts below spell out these 15 seconds, so a change here needs one there too.
    v.server_hello_limit = std::chrono::seconds(15);
    v.server_accept_limit = std::chrono::seconds(15);
    v.server_hello_timeout_text = "DNS handshake: timed out waiting for ServerHello (15s)";
    v.server_accept_timeout_text = "DNS handshake: timed out waiting for ServerAccept (15s)";
    v.serialize_hello_context = "Failed to serialize Hello";
    v.send_hello_context = "Failed to send Hello";
    v.closed_during_handshake = "DNS WebSocket closed during handshake";
    v.parse_server_hello_context = "Failed to parse ServerHello";
    v.unexpected_variant_text = "Unexpected handshake message from server";
    v.closed_before_accept = "DNS WebSocket closed before ServerAccept";
    return v;
}

namespace {

using namespace asio::experimental::awaitable_operators;

// A type of its own, so callers can tell a passed limit from a queue that ended, which is nullopt.
struct TimedOut {};

// The next incoming message, nullopt when the queue ended, TimedOut past the limit.
asio::awaitable<std::variant<std::optional<WebSocketMessage>, TimedOut>> next_message(
    IncomingReceiver& incoming, std::optional<std::chrono::milliseconds> limit) {
    if (!limit) co_return co_await incoming.receive();
    asio::steady_timer timer(co_await asio::this_coro::executor, *limit);
    // The first to finish wins and the other is cancelled. as_tuple makes the timer deliver its
    // error code as a value instead of throwing. Index 1 means the timer finished first.
    auto r = co_await (incoming.receive() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) co_return TimedOut{};
    co_return std::get<0>(std::move(r));
}

// A message of the server's in its debug form, as an error shows it: escaped, and bounded
// however long the message was.
std::string server_text(std::string_view debug_form) {
    return fmt::format("{}", untrusted(debug_form, kUntrustedLineBytes));
}

// Fills a pattern known only at run time. The first "{}" is replaced and a pattern without one
// comes back unchanged; arg is not scanned, so braces in the server's text stay as they are.
std::string format_one(const std::string& pattern, const std::string& arg) {
    auto pos = pattern.find("{}");
    if (pos == std::string::npos) return pattern;
    return pattern.substr(0, pos) + arg + pattern.substr(pos + 2);
}

// Lets the connection's writer, woken by the message just queued, put it on the wire
// before this task goes on with work of its own.
asio::awaitable<void> let_writer_run() {
    auto ex = co_await asio::this_coro::executor;
    // Posting to its own executor queues this coroutine behind the handlers already waiting there.
    co_await asio::post(ex, asio::use_awaitable);
}

std::vector<std::uint8_t> json_bytes(const core::HandshakeMessage& m) {
    std::string s = core::to_json(m);
    return {s.begin(), s.end()};
}

}  // namespace

// The reference and view arguments are used after suspension points, so the caller must keep them
// alive until the handshake completes. Each failure returns an error at once, and no ratchet state
// leaves the function with it.
asio::awaitable<Result<core::RatchetState>> client_handshake(IncomingReceiver& incoming, OutgoingSender& outgoing,
                                                             const core::IdentityKeyPair& identity,
                                                             const core::X3DHPublicBundle& bundle,
                                                             std::string_view host, std::uint16_t port,
                                                             const ServerIdentityConfig& settings,
                                                             const HandshakeVariant& v) {
    // Each caller logs under its own target; some log no progress at all.
    const auto target = v.log_target;
    const bool progress = v.log_progress;

    // Hello, with a fresh ephemeral key.
    core::X3dhInitiator initiator(identity);
    const core::X25519Public& client_x25519 = core::identity_x25519_public(identity);
    core::Hello hello;
    hello.version = {1, 0, 0};
    hello.auth_method = core::AuthMethod::X3DH;
    hello.ephemeral_key = core::ByteString(initiator.ephemeral_public().begin(), initiator.ephemeral_public().end());
    // This field carries the X25519 form of the client's identity. The same value goes into the
    // admission transcript below, and the two must stay equal for the server to arrive at the same
    // MAC.
    hello.identity_key = core::ByteString(client_x25519.begin(), client_x25519.end());
    hello.capabilities = core::kLocalCapabilities;
    auto hello_bytes = json_bytes(core::HandshakeMessage(hello));
    {
        WebSocketMessage msg = WebSocketMessage::binary(std::move(hello_bytes));
        auto sent = co_await WebSocketConnection::send(outgoing, std::move(msg));
        if (!sent) co_return fail(std::move(sent).error().context(v.send_hello_context));
    }
    if (progress) NOLT_LOG_AT(target, spdlog::level::debug, "Sent X3DH Hello message");

    // While the ServerHello is on its way: the known hosts are read, and the agreement's
    // values computed with the pre-loaded bundle's keys, which are the ones the server
    // presents unless it changed them.
    co_await let_writer_run();
    std::shared_ptr<KnownHostsReadAhead> known_hosts;
    // Stays null when the variant has no identity policy.
    if (v.identity_policy) known_hosts = read_known_hosts_ahead(settings);
    // Only work done early: agree below is still given the keys the server actually presented.
    initiator.prepare(bundle);

    // ServerHello.
    auto first = co_await next_message(incoming, v.server_hello_limit);
    // Tested before std::get<0>, which would throw on the TimedOut alternative.
    if (std::holds_alternative<TimedOut>(first)) co_return fail(Error(v.server_hello_timeout_text));
    auto& first_msg = std::get<0>(first);
    if (!first_msg) co_return fail(Error(v.closed_during_handshake));
    if (!first_msg->is_binary()) {
        // A Close is not binary either. Variants that set close_is_closed report it as a closed
        // connection; for the others its debug form goes into the non-binary text.
        if (v.close_is_closed && first_msg->kind == WebSocketMessage::Kind::Close)
            co_return fail(Error(v.closed_during_handshake));
        co_return fail(Error(format_one(v.non_binary_text, server_text(first_msg->debug()))));
    }
    auto parsed = core::parse_handshake(first_msg->data);
    if (!parsed) co_return fail(std::move(parsed).error().context(v.parse_server_hello_context));
    auto* sh = std::get_if<core::ServerHello>(&*parsed);
    if (!sh) {
        // Variants that describe the reply pass on the server's own reason and code from a
        // HandshakeError; the others give one fixed text for any wrong message.
        if (v.describe_unexpected) {
            if (auto* e = std::get_if<core::HandshakeError>(&*parsed))
                co_return fail(make_error("Server rejected handshake: {} (code {})",
                                          untrusted(e->message, kUntrustedLineBytes), e->code));
            co_return fail(Error(format_one(v.unexpected_variant_text, server_text(core::debug(*parsed)))));
        }
        co_return fail(Error(v.unexpected_variant_text));
    }
    if (progress) NOLT_LOG_AT(target, spdlog::level::debug, "Received ServerHello with ephemeral key");

    // The server's keys: their lengths, then the signature on its prekey.
    if (sh->identity_key.size() != 32) co_return fail(Error(v.identity_key_length));
    if (sh->signed_prekey.size() != 32) co_return fail(Error(v.signed_prekey_length));
    if (sh->prekey_signature.size() != 64) co_return fail(Error(v.prekey_signature_length));
    std::array<std::uint8_t, 32> server_identity{};
    std::copy_n(sh->identity_key.begin(), 32, server_identity.begin());
    // A valid signature shows that the holder of the presented identity key signed this prekey.
    // Whether that identity is the expected one is a separate question, handled below as the
    // variant asks.
    switch (core::verify_ed25519(server_identity, sh->signed_prekey,
                                 std::span<const std::uint8_t, 64>(sh->prekey_signature.data(), 64))) {
        case core::Ed25519Verdict::Valid: break;
        case core::Ed25519Verdict::BadKey:
            co_return fail(Error("Invalid server identity key: not a valid Ed25519 point"));
        case core::Ed25519Verdict::BadSignature:
            co_return fail(Error("Invalid prekey signature: signature verification failed"));
    }
    if (progress) NOLT_LOG_AT(target, spdlog::level::debug, "Server prekey signature verified");

    // Which X25519 identity key the agreement binds to.
    X25519Proof proof{bundle.identity_x25519_key, std::nullopt};
    if (v.require_bundle_identity && server_identity != bundle.identity_key)
        co_return fail(Error("wire identity does not match the pre-loaded bundle's identity"));
    if (v.check_x25519_proof) {
        auto p = check_identity_x25519_proof(server_identity, sh->identity_x25519_key, sh->identity_x25519_signature,
                                             bundle);
        if (!p) co_return fail(std::move(p).error());
        proof = *p;
    }

    // The bundle of the agreement, from what the server just presented.
    core::X3DHPublicBundle agreed;
    // The identity and the prekey come from the ServerHello, not from the pre-loaded bundle, so a
    // server that has changed its prekey since then can still be agreed with.
    agreed.identity_key = server_identity;
    agreed.identity_x25519_key = proof.key;
    agreed.identity_x25519_signature = proof.signature;
    std::copy_n(sh->signed_prekey.begin(), 32, agreed.signed_prekey.begin());
    std::copy_n(sh->prekey_signature.begin(), 64, agreed.prekey_signature.begin());
    agreed.identity_key_version = 1;
    // A ServerHello without capabilities counts as 0, and the transcript below uses this same
    // value.
    agreed.capabilities = sh->capabilities.value_or(0);

    // The identity decision against the known hosts (look up, judge, save a new key): here
    // from the record read ahead, off this thread when that cannot serve.
    if (v.identity_policy) {
        // Host and port together, so one host on two ports is judged as two servers.
        const std::string key = fmt::format("{}:{}", host, port);
        auto decided = co_await decide_server_identity(key, agreed, settings, std::move(known_hosts));
        // A decision that could not be made ends the handshake, just as a rejection does.
        if (!decided) co_return fail(std::move(decided).error());
        const IdentityCheck check = *decided;
        switch (check.verdict.kind) {
            case IdentityVerdict::Kind::Verified:
                if (progress) NOLT_LOG_AT(target, spdlog::level::info, "Server identity verified");
                break;
            case IdentityVerdict::Kind::NewIdentity:
                // The decision on an unknown server is carried in accepted. A refusal here comes
                // before ClientAuth, so the server has received nothing but the Hello.
                if (!check.accepted)
                    co_return fail(Error("Server identity verification failed: unknown server identity rejected"));
                if (progress) NOLT_LOG_AT(target, spdlog::level::info, "New server identity, accepting (TOFU mode)");
                break;
            case IdentityVerdict::Kind::Mismatch:
                // With reject_mismatch off the handshake goes on to the warning below. The
                // expected value is escaped and bounded before it is shown.
                if (check.verdict.should_reject(settings.reject_mismatch))
                    co_return fail(make_error("Server identity mismatch! Expected {}, got {}. Connection rejected.",
                                              untrusted(check.verdict.expected, kUntrustedLineBytes),
                                              check.verdict.got));
                // Logged without looking at progress, so variants that are otherwise quiet still
                // give this warning.
                NOLT_LOG_AT(target, spdlog::level::warn,
                                   "Server identity mismatch — continuing because reject_mismatch = false: identity "
                                   "pinning is OFF for this connection (explicit dev opt-in, not safe for production)");
                break;
        }
    }

    // The X3DH agreement.
    auto out = initiator.agree(agreed);
    if (!out) co_return fail(Error(out.error()).context("X3DH key agreement failed"));
    if (progress) NOLT_LOG_AT(target, spdlog::level::debug, "X3DH shared secret derived successfully");

    // ClientAuth, carrying the admission proof.
    auto confirm = core::admission_confirm_key(out->shared_secret.span());
    // The server has to build the same transcript for the MAC to match, so each field must hold
    // what was exchanged. A change to the keys or capabilities put in the Hello has to be made
    // here as well.
    core::AdmissionTranscriptFields fields{
        .client_identity_x25519 = client_x25519,
        .client_ephemeral = initiator.ephemeral_public(),
        .client_extra = std::nullopt,
        .client_capabilities = core::kLocalCapabilities,
        .server_identity_key = agreed.identity_key,
        .server_identity_x25519 = agreed.identity_x25519_key,
        .server_extra = {},
        .server_signed_prekey = agreed.signed_prekey,
        .server_prekey_signature = sh->prekey_signature,
        .server_capabilities = agreed.capabilities,
    };
    auto mac = core::admission_mac(confirm, core::build_admission_transcript(fields));
    core::ClientAuth auth;
    auth.admission_mac = core::ByteString(mac.begin(), mac.end());
    auto auth_bytes = json_bytes(core::HandshakeMessage(auth));
    {
        WebSocketMessage msg = WebSocketMessage::binary(std::move(auth_bytes));
        auto sent = co_await WebSocketConnection::send(outgoing, std::move(msg));
        if (!sent) co_return fail(std::move(sent).error().context("Failed to send ClientAuth"));
    }
    // The initiator's ratchet (its first key pair) is made while the ServerAccept is on
    // its way; a refusal drops it unused.
    co_await let_writer_run();
    core::RatchetState state(out->shared_secret.span(), out->ratchet_v2);

    // ServerAccept.
    auto second = co_await next_message(incoming, v.server_accept_limit);
    if (std::holds_alternative<TimedOut>(second)) co_return fail(Error(v.server_accept_timeout_text));
    // As with the ServerHello, a passed limit is ruled out first, then a queue that ended, then a
    // message that is not binary. A Close gets the non-binary text here, whatever close_is_closed
    // says.
    auto& reply = std::get<0>(second);
    if (!reply) co_return fail(Error(v.closed_before_accept));
    if (!reply->is_binary()) co_return fail(Error("expected binary ServerAccept message"));
    auto answer = core::parse_handshake(reply->data);
    if (!answer) co_return fail(std::move(answer).error().context("Failed to parse ServerAccept"));
    // The type of the message is the whole answer; nothing inside a ServerAccept is read.
    if (!std::holds_alternative<core::ServerAccept>(*answer)) {
        // A refused client key gets its own message with the server's reason, since trying again
        // with the same key would meet the same rule. Other errors and unexpected messages share
        // the general text.
        if (auto* e = std::get_if<core::HandshakeError>(&*answer); e && e->code == core::kErrorKeyRefused)
            co_return fail(make_error("server refused this client key: {}", untrusted(e->message, kUntrustedLineBytes)));
        co_return fail(Error("expected ServerAccept from server"));
    }

    if (progress) NOLT_LOG_AT(target, spdlog::level::info, "Double Ratchet initialized as Alice (initiator)");
    co_return state;
}

asio::awaitable<Result<core::RatchetState>> tunnel_handshake(IncomingReceiver& incoming, OutgoingSender& outgoing,
                                                             const core::IdentityKeyPair& identity,
                                                             const core::X3DHPublicBundle& bundle,
                                                             std::string_view host, std::uint16_t port,
                                                             const ServerIdentityConfig& settings) {
    // Built once, on the first call. client_handshake holds it by reference across its waits, so
    // it has to outlive them.
    static const HandshakeVariant variant = HandshakeVariant::full_tunnel();
    co_return co_await client_handshake(incoming, outgoing, identity, bundle, host, port, settings, variant);
}

}  // namespace nolt::client
