#include "common/boringssl.hpp"

#include "tls/windows_roots.hpp"

#include "common/log.hpp"
#include "tls/ssl_error.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

namespace nolt::tls {

NOLT_LOG_TARGET("nolt_tls::windows_roots");

namespace {

// Owns one open system store handle; closing it cannot fail anyone.
class WindowsCertStore {
public:
    WindowsCertStore(const platform::RootStoreOps& ops, platform::CertStoreHandle handle)
        : ops_(ops), handle_(handle) {}
    WindowsCertStore(const WindowsCertStore&) = delete;
    WindowsCertStore& operator=(const WindowsCertStore&) = delete;
    ~WindowsCertStore() {
        if (auto err = ops_.close(handle_)) {
            NOLT_DEBUG("CertCloseStore failed: {}", err->text());
        }
    }
    platform::CertStoreHandle get() const { return handle_; }

private:
    const platform::RootStoreOps& ops_;
    platform::CertStoreHandle handle_;
};

}  // namespace

Result<std::size_t> load_windows_root_store(X509_STORE* store, const platform::RootStoreOps& roots) {
    platform::SystemError last_error;
    platform::CertStoreHandle handle = roots.open(u"ROOT", last_error);
    if (handle == nullptr) {
        return fail(Error(last_error.text()).context("CertOpenSystemStoreW(ROOT) failed"));
    }
    WindowsCertStore system_store(roots, handle);

    std::size_t count = 0;
    const platform::CertContext* previous = nullptr;
    while (const platform::CertContext* cert = roots.enumerate(system_store.get(), previous)) {
        previous = cert;
        if (cert->pbCertEncoded == nullptr || cert->cbCertEncoded == 0) {
            NOLT_DEBUG("skipping Windows root cert with empty DER");
            continue;
        }
        const std::uint8_t* p = cert->pbCertEncoded;
        bssl::UniquePtr<X509> x509(d2i_X509(nullptr, &p, static_cast<long>(cert->cbCertEncoded)));
        if (!x509) {
            NOLT_DEBUG("skipping Windows root cert: DER parse failed: {}", take_ssl_error_text());
            continue;
        }
        if (X509_STORE_add_cert(store, x509.get()) != 1) {
            NOLT_DEBUG("skipping Windows root cert: add_cert failed: {}", take_ssl_error_text());
            continue;
        }
        ++count;
    }
    return count;
}

namespace {

Status load_anchors(X509_STORE* store, const platform::RootStoreOps& roots) {
    auto count = load_windows_root_store(store, roots);
    if (!count) {
        return fail(std::move(count).error().context("Failed to load the Windows system root store"));
    }
    if (*count == 0) {
        return fail(
            Error("Windows system root store contained no usable certificates; refusing to continue without "
                  "any trust anchors"));
    }
    NOLT_LOG_AT("nolt_tls::tls_boring", ::spdlog::level::debug,
                "Loaded {} root certificates from the Windows system store", *count);
    if (X509_STORE_set_default_paths(store) != 1) {
        return fail(Error(take_ssl_error_text()));
    }
    return {};
}

}  // namespace

Status install_windows_roots(SSL_CTX* ctx, const platform::RootStoreOps& roots) {
    return load_anchors(SSL_CTX_get_cert_store(ctx), roots);
}

Result<bssl::UniquePtr<X509_STORE>> build_trust_anchors(const platform::RootStoreOps& roots) {
    bssl::UniquePtr<X509_STORE> store(X509_STORE_new());
    if (!store) return fail(Error(take_ssl_error_text()));
    NOLT_TRY_VOID(load_anchors(store.get(), roots));
    return store;
}

}  // namespace nolt::tls
