/*
 * Opens TCP connections and runs TLS 1.3 client handshakes on them. `connect_tls` connects and
 * tunes the socket, then picks a context by profile and store and hands both to one of two
 * coroutines. Each of these makes an SSL from the context, names the server on it, moves socket
 * and SSL into a stream and awaits the handshake. Trust anchors and the storeless context are
 * process-wide and built on first use under a mutex, while a store carries its own context. Socket
 * and library failures travel back as `Result` errors that gain context on the way up.
 */
#include "common/boringssl.hpp"

#include "tls/tls_boring.hpp"

#include "common/log.hpp"
#include "platform/address_text.hpp"
#include "platform/sockets.hpp"
#include "tls/ssl_error.hpp"
#include "tls/windows_roots.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cstring>
#include <mutex>

namespace nolt::tls {

NOLT_LOG_TARGET("nolt_tls::tls_boring");

namespace {

using tcp = asio::ip::tcp;
// Makes an awaited operation yield its error code in a tuple instead of throwing, hence the `auto
// [ec]` bindings below.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// ALPN wire list: one length byte, then the protocol.
constexpr std::uint8_t kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

Error system_error(const boost::system::error_code& ec) {
    return Error(ec.message());
}

}  // namespace

// `ssl` must still be alive here, since the verification result is read from it. An expired
// certificate, for example, makes the text end in ": certificate has expired".
Error tls_handshake_error(const boost::system::error_code& ec, SSL* ssl) {
    std::string text = ec.message();
    long verify = SSL_get_verify_result(ssl);
    // The category is checked first because the library and reason are packed into the value of
    // SSL errors only; a socket error's number would decode to nonsense.
    const bool verify_failed = ec.category() == asio::error::get_ssl_category() &&
                               ERR_GET_LIB(ec.value()) == ERR_LIB_SSL &&
                               ERR_GET_REASON(ec.value()) == SSL_R_CERTIFICATE_VERIFY_FAILED;
    if (verify_failed && verify != X509_V_OK) {
        text += fmt::format(": {}", X509_verify_cert_error_string(verify));
    }
    // Entries left in the queue would turn up in the text of a later, unrelated failure on this
    // thread.
    ERR_clear_error();
    return Error(std::move(text));
}

namespace {

// The machine's trust anchors, loaded once per process and shared by every context
// (contexts keep a reference). A failed load is not kept: the next connection retries.
Result<X509_STORE*> machine_trust_anchors() {
    static std::mutex mutex;
    static bssl::UniquePtr<X509_STORE> anchors;
    // Held during the load too, so connections that start together wait for one load instead of
    // each doing their own. The returned pointer is borrowed from the static.
    std::lock_guard lock(mutex);
    if (!anchors) {
        NOLT_TRY(auto built, build_trust_anchors(machine_root_sources()));
        anchors = std::move(built);
    }
    return anchors.get();
}

// What every client context shares: base, versions, ALPN, verification, anchors.
// `roots` null: the machine's anchors, loaded once; otherwise read from `roots` now.
Result<bssl::UniquePtr<SSL_CTX>> base_client_context(const RootSources* roots) {
    bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
    if (!ctx) return fail(Error(take_ssl_error_text()).context("Failed to create SSL connector"));
    // The library's usual client defaults: peer verification against its default
    // locations. The cipher list concerns TLS 1.2 and below only.
    if (SSL_CTX_set_cipher_list(
            ctx.get(), "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK") != 1) {
        return fail(Error(take_ssl_error_text()).context("Failed to create SSL connector"));
    }
    // SSL_CTX_set_alpn_protos returns 0 on success, the reverse of the two calls before it. Equal
    // minimum and maximum versions leave TLS 1.3 as the sole choice.
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_alpn_protos(ctx.get(), kAlpnHttp11, sizeof kAlpnHttp11) != 0) {
        return fail(Error(take_ssl_error_text()));
    }
    // With a null callback the library's own verdict stands: a certificate that fails verification
    // ends the handshake.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (roots == nullptr) {
        NOLT_TRY(X509_STORE * anchors, machine_trust_anchors());
        // SSL_CTX_set_cert_store takes over one reference. Without this extra one, freeing a
        // context would release the reference held by the static in `machine_trust_anchors` and
        // leave it dangling.
        X509_STORE_up_ref(anchors);
        SSL_CTX_set_cert_store(ctx.get(), anchors);
    } else {
        // The default locations come with the roots: the library's own call would open its
        // default file by name, unbounded.
        NOLT_TRY_VOID(install_windows_roots(ctx.get(), *roots));
    }
    return ctx;
}

// The context of every connection without a resumption store (the `None` profile, or a
// browser profile given no store): nothing in it differs per connection, so it is built
// once per process. Explicit roots (tests) get a fresh one each time.
Result<SSL_CTX*> shared_plain_context() {
    static std::mutex mutex;
    static bssl::UniquePtr<SSL_CTX> ctx;
    // On the first build the anchors' mutex is taken while this one is held; keep that order, as
    // taking them the other way round elsewhere could deadlock. A failed build leaves `ctx` null,
    // so the next call tries again.
    std::lock_guard lock(mutex);
    if (!ctx) {
        NOLT_TRY(auto built, base_client_context(nullptr));
        ctx = std::move(built);
    }
    return ctx.get();
}

// SNI (names only) and the certificate name / address check.
Status set_server_name(SSL* ssl, const std::string& server_name) {
    // Borrowed from `ssl`, so it is not freed here. What is set on it applies to this connection
    // alone and leaves the shared context untouched.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (is_ip_literal(server_name)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str()) != 1) {
            return fail(Error(take_ssl_error_text()));
        }
        return {};
    }
    if (SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1 ||
        X509_VERIFY_PARAM_set1_host(param, server_name.data(), server_name.size()) != 1) {
        return fail(Error(take_ssl_error_text()));
    }
    return {};
}

std::string target_text(const tcp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

void close_quietly(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.close(ignored);
}

}  // namespace

bool is_ip_literal(std::string_view name) {
    return platform::parse_address(name).has_value();
}

Result<tcp::socket> configure_tcp_socket(tcp::socket socket) {
    boost::system::error_code ec;
    // Closes the socket before reporting. The error of the close is dropped, so the caller sees
    // the option that failed.
    auto fail_with = [&](const char* what, Error cause) -> Result<tcp::socket> {
        close_quietly(socket);
        return fail(std::move(cause).context(what));
    };
    ec = platform::set_tcp_keepalive(socket, platform::kTcpKeepalive);
    if (ec) return fail_with("Failed to set TCP keepalive", system_error(ec));
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) return fail_with("Failed to set TCP_NODELAY", system_error(ec));
    socket.non_blocking(true, ec);
    if (ec) return fail_with("Failed to set non-blocking", system_error(ec));
    return socket;
}

// The store owns the context it is offered, so a strong reference from the context back to the
// store would be a cycle that keeps both alive. That is why the attachment is weak.
Result<bssl::UniquePtr<SSL_CTX>> build_tls_connector(const std::shared_ptr<ResumptionStore>& store,
                                                     const RootSources* roots) {
    NOLT_TRY(auto ctx, base_client_context(roots));
    if (store) attach_resumption_store(ctx.get(), store);
    return ctx;
}

asio::awaitable<Result<TlsStream>> connect_standard_tls(tcp::socket socket, std::string host,
                                                        std::optional<std::string> sni,
                                                        const RootSources* roots) {
    // A socket that comes through `connect_tls` is already configured; setting the same options
    // again changes nothing. Direct callers rely on this call.
    auto configured = configure_tcp_socket(std::move(socket));
    if (!configured) co_return fail(std::move(configured).error().context("Failed to enable TCP keepalive"));
    bssl::UniquePtr<SSL_CTX> own_ctx;
    SSL_CTX* ctx = nullptr;
    if (roots == nullptr) {
        NOLT_CO_TRY(ctx, shared_plain_context());
    } else {
        NOLT_CO_TRY(own_ctx, base_client_context(roots));
        ctx = own_ctx.get();
    }
    const std::string server_name = sni ? *sni : host;

    bssl::UniquePtr<SSL> ssl(SSL_new(ctx));
    if (!ssl) co_return fail(Error(take_ssl_error_text()));
    if (auto st = set_server_name(ssl.get(), server_name); !st) co_return fail(std::move(st).error());
    NOLT_DEBUG("Standard TLS config created with ALPN: http/1.1, TLS 1.3 only, SNI: {}", server_name);

    // The stream owns the SSL from here on, so it is reached through `native_handle()` below.
    TlsStream stream(std::move(*configured), ssl.release());
    own_ctx.reset();  // the connection holds its own reference
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kAwait);
    if (ec) co_return fail(tls_handshake_error(ec, stream.native_handle()));
    NOLT_DEBUG("Standard TLS handshake completed successfully");
    co_return stream;
}

// `ctx` has to stay alive until SSL_new has taken its own reference. TLS 1.3 servers send session
// tickets after the handshake, so a store is refilled while the caller reads from the returned
// stream, not in here.
asio::awaitable<Result<TlsStream>> connect_fingerprinted_tls(SSL_CTX* ctx, tcp::socket socket,
                                                             std::string server_name,
                                                             std::shared_ptr<ResumptionStore> store) {
    bssl::UniquePtr<SSL> ssl(SSL_new(ctx));
    if (!ssl) co_return fail(Error(take_ssl_error_text()).context("Failed to configure SSL"));
    // Naming the server is the first step of the handshake, so a name the library
    // refuses (empty, too long) fails as the handshake does.
    if (auto st = set_server_name(ssl.get(), server_name); !st) {
        co_return fail(std::move(st).error().context("TLS handshake failed"));
    }
    if (store) {
        // Taking removes the session, so two connections to one name cannot offer the same one,
        // and a handshake that fails has still used it up. SSL_set_session adds its own reference,
        // so letting go of ours at the end of the block is fine. It has to run before the
        // handshake starts.
        if (bssl::UniquePtr<SSL_SESSION> session = store->take(server_name)) {
            if (SSL_set_session(ssl.get(), session.get()) != 1) {
                NOLT_DEBUG("Could not attach cached TLS session ({}), full handshake", take_ssl_error_text());
            }
        }
    }
    NOLT_DEBUG("TLS config created with ALPN: http/1.1, TLS 1.3 only, SNI: {}", server_name);

    TlsStream stream(std::move(socket), ssl.release());
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kAwait);
    if (ec) co_return fail(tls_handshake_error(ec, stream.native_handle()).context("TLS handshake failed"));
    NOLT_DEBUG("TLS handshake completed successfully (session_reused={})",
               SSL_session_reused(stream.native_handle()) == 1);
    co_return stream;
}

asio::awaitable<Result<TlsStream>> connect_tls(std::string host, std::uint16_t port,
                                               TlsFingerprint fingerprint, std::optional<std::string> sni,
                                               std::shared_ptr<ResumptionStore> store,
                                               std::optional<tcp::endpoint> resolved,
                                               const RootSources* roots) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    std::string target;
    if (resolved) {
        target = target_text(*resolved);
        // A given endpoint skips name resolution; `host` then serves just as the default server
        // name.
        auto [ec] = co_await socket.async_connect(*resolved, kAwait);
        if (ec) co_return fail(system_error(ec).context(fmt::format("Failed to connect to {}", target)));
    } else {
        target = fmt::format("{}:{}", host, port);
        tcp::resolver resolver(executor);
        auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), kAwait);
        if (rec) co_return fail(system_error(rec).context(fmt::format("Failed to connect to {}", target)));
        // Tries the resolved endpoints in turn until one accepts; if none does, `ec` is the error
        // of the last attempt.
        auto [ec, ep] = co_await asio::async_connect(socket, endpoints, kAwait);
        (void)ep;
        if (ec) co_return fail(system_error(ec).context(fmt::format("Failed to connect to {}", target)));
    }

    auto configured = configure_tcp_socket(std::move(socket));
    if (!configured) co_return fail(std::move(configured).error().context("Failed to enable TCP keepalive"));

    if (fingerprint == TlsFingerprint::None) {
        if (store) NOLT_DEBUG("TLS resumption store ignored for TlsFingerprint::None");
        co_return co_await connect_standard_tls(std::move(*configured), std::move(host), std::move(sni),
                                                roots);
    }

    std::string server_name = sni ? *sni : host;
    bssl::UniquePtr<SSL_CTX> own_ctx;
    SSL_CTX* ctx = nullptr;
    if (store) {
        // `roots` matters only while the slot is empty; once it is filled, later connections of
        // this store use that context whatever roots they pass.
        ctx = store->connector();
        if (ctx == nullptr) {
            NOLT_CO_TRY(auto built, build_tls_connector(store, roots));
            // Another connection may have filled the slot meanwhile; the refused
            // context is released here and everyone uses the one in the slot.
            (void)store->offer_connector(std::move(built));
            // Read again because `built` has been moved from. After the offer the slot is filled,
            // by this call or by another.
            ctx = store->connector();
        }
    } else if (roots == nullptr) {
        NOLT_CO_TRY(ctx, shared_plain_context());
    } else {
        NOLT_CO_TRY(auto built, build_tls_connector(nullptr, roots));
        own_ctx = std::move(built);
        // `own_ctx` lives in this coroutine's frame, which outlasts the awaited call below, so the
        // borrowed pointer stays valid.
        ctx = own_ctx.get();
    }
    co_return co_await connect_fingerprinted_tls(ctx, std::move(*configured), std::move(server_name), store);
}

}  // namespace nolt::tls
