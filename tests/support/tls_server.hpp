#pragma once
// The server side of TLS for the tests, the benchmarks and the test server: a TLS 1.3
// server context, what a client offered in its ClientHello, and the server handshake.
#include "common/boringssl.hpp"

#include "common/result.hpp"
#include "tls/tls_boring.hpp"

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolt::tls {

// A TLS 1.3-only server context from a PEM certificate chain (leaf first) and a PEM
// private key; selects ALPN "http/1.1" when the client offers it.
Result<bssl::UniquePtr<SSL_CTX>> make_tls_server_context(std::string_view cert_chain_pem,
                                                         std::string_view key_pem);

// What a client offered in its ClientHello, as the server saw it.
struct ClientHelloInfo {
    std::vector<std::uint8_t> raw;  // the ClientHello message body
    std::uint16_t legacy_version = 0;
    std::vector<std::uint16_t> cipher_suites;
    std::vector<std::uint16_t> extension_types;  // in wire order
    std::vector<std::uint16_t> supported_versions;
    std::vector<std::string> alpn;
    std::optional<std::string> sni;
    bool offered_session = false;  // a pre_shared_key extension was present
};

// Calls `observer` with every ClientHello the context receives (from the handshake's
// thread). Replaces an earlier observer.
void observe_client_hello(SSL_CTX* ctx, std::function<void(const ClientHelloInfo&)> observer);

// Parses a ClientHello body (the handshake message without its 4-byte header).
std::optional<ClientHelloInfo> parse_client_hello(const std::uint8_t* data, std::size_t len);

// Server handshake on an accepted socket. The error is the library's handshake error.
asio::awaitable<Result<TlsStream>> accept_tls(SSL_CTX* ctx, asio::ip::tcp::socket socket);

}  // namespace nolt::tls
