#include "common/boringssl.hpp"

#include "support/tls_server.hpp"

#include "tls/ssl_error.hpp"

#include <openssl/bytestring.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>

namespace nolt::tls {

Result<bssl::UniquePtr<SSL_CTX>> make_tls_server_context(std::string_view cert_chain_pem,
                                                         std::string_view key_pem) {
    bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
    if (!ctx) return fail(Error(take_ssl_error_text()).context("Failed to create TLS server context"));
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
        return fail(Error(take_ssl_error_text()).context("Failed to create TLS server context"));
    }

    bssl::UniquePtr<BIO> cert_bio(
        BIO_new_mem_buf(cert_chain_pem.data(), static_cast<long>(cert_chain_pem.size())));
    bssl::UniquePtr<X509> leaf(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    if (!leaf || SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1) {
        return fail(Error(take_ssl_error_text()).context("Failed to load the server certificate"));
    }
    while (X509* extra = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr)) {
        if (SSL_CTX_add0_chain_cert(ctx.get(), extra) != 1) {
            X509_free(extra);
            return fail(Error(take_ssl_error_text()).context("Failed to load the server certificate chain"));
        }
    }
    ERR_clear_error();  // the end of the PEM data

    bssl::UniquePtr<BIO> key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<long>(key_pem.size())));
    bssl::UniquePtr<EVP_PKEY> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    if (!key || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
        return fail(Error(take_ssl_error_text()).context("Failed to load the server private key"));
    }

    SSL_CTX_set_alpn_select_cb(
        ctx.get(),
        [](SSL*, const std::uint8_t** out, std::uint8_t* out_len, const std::uint8_t* in, unsigned in_len,
           void*) -> int {
            CBS list;
            CBS_init(&list, in, in_len);
            CBS proto;
            while (CBS_get_u8_length_prefixed(&list, &proto)) {
                if (CBS_len(&proto) == 8 && std::memcmp(CBS_data(&proto), "http/1.1", 8) == 0) {
                    *out = CBS_data(&proto);
                    *out_len = 8;
                    return SSL_TLSEXT_ERR_OK;
                }
            }
            return SSL_TLSEXT_ERR_NOACK;
        },
        nullptr);
    return ctx;
}

std::optional<ClientHelloInfo> parse_client_hello(const std::uint8_t* data, std::size_t len) {
    ClientHelloInfo info;
    info.raw.assign(data, data + len);
    CBS hello;
    CBS_init(&hello, data, len);
    CBS session_id, suites, compression, extensions;
    if (!CBS_get_u16(&hello, &info.legacy_version) || !CBS_skip(&hello, 32) ||
        !CBS_get_u8_length_prefixed(&hello, &session_id) || !CBS_get_u16_length_prefixed(&hello, &suites) ||
        !CBS_get_u8_length_prefixed(&hello, &compression)) {
        return std::nullopt;
    }
    while (CBS_len(&suites) > 0) {
        std::uint16_t s;
        if (!CBS_get_u16(&suites, &s)) return std::nullopt;
        info.cipher_suites.push_back(s);
    }
    if (CBS_len(&hello) == 0) return info;  // no extensions at all
    if (!CBS_get_u16_length_prefixed(&hello, &extensions)) return std::nullopt;
    while (CBS_len(&extensions) > 0) {
        std::uint16_t type;
        CBS body;
        if (!CBS_get_u16(&extensions, &type) || !CBS_get_u16_length_prefixed(&extensions, &body)) {
            return std::nullopt;
        }
        info.extension_types.push_back(type);
        switch (type) {
            case TLSEXT_TYPE_server_name: {
                CBS list, name;
                std::uint8_t name_type;
                if (CBS_get_u16_length_prefixed(&body, &list) && CBS_get_u8(&list, &name_type) &&
                    name_type == 0 && CBS_get_u16_length_prefixed(&list, &name)) {
                    info.sni = std::string(reinterpret_cast<const char*>(CBS_data(&name)), CBS_len(&name));
                }
                break;
            }
            case TLSEXT_TYPE_application_layer_protocol_negotiation: {
                CBS list, proto;
                if (CBS_get_u16_length_prefixed(&body, &list)) {
                    while (CBS_get_u8_length_prefixed(&list, &proto)) {
                        info.alpn.emplace_back(reinterpret_cast<const char*>(CBS_data(&proto)),
                                               CBS_len(&proto));
                    }
                }
                break;
            }
            case TLSEXT_TYPE_supported_versions: {
                CBS list;
                std::uint16_t v;
                if (CBS_get_u8_length_prefixed(&body, &list)) {
                    while (CBS_get_u16(&list, &v)) info.supported_versions.push_back(v);
                }
                break;
            }
            case TLSEXT_TYPE_pre_shared_key:
                info.offered_session = true;
                break;
            default:
                break;
        }
    }
    return info;
}

namespace {

using HelloObserver = std::function<void(const ClientHelloInfo&)>;

void free_observer(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<HelloObserver*>(ptr);
}

int observer_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_observer);
    return index;
}

}  // namespace

void observe_client_hello(SSL_CTX* ctx, std::function<void(const ClientHelloInfo&)> observer) {
    auto* old = static_cast<HelloObserver*>(SSL_CTX_get_ex_data(ctx, observer_index()));
    SSL_CTX_set_ex_data(ctx, observer_index(), new HelloObserver(std::move(observer)));
    delete old;
    SSL_CTX_set_select_certificate_cb(ctx, [](const SSL_CLIENT_HELLO* hello) -> ssl_select_cert_result_t {
        auto* fn =
            static_cast<HelloObserver*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(hello->ssl), observer_index()));
        if (fn != nullptr && *fn) {
            if (auto info = parse_client_hello(hello->client_hello, hello->client_hello_len)) (*fn)(*info);
        }
        return ssl_select_cert_success;
    });
}

asio::awaitable<Result<TlsStream>> accept_tls(SSL_CTX* ctx, asio::ip::tcp::socket socket) {
    bssl::UniquePtr<SSL> ssl(SSL_new(ctx));
    if (!ssl) co_return fail(Error(take_ssl_error_text()));
    TlsStream stream(std::move(socket), ssl.release());
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(tls_handshake_error(ec, stream.native_handle()));
    co_return stream;
}

}  // namespace nolt::tls
