#include "common/boringssl.hpp"

#include "tls/windows_roots.hpp"

#include "common/debug_text.hpp"
#include "common/log.hpp"
#include "platform/file.hpp"
#include "platform/platform.hpp"
#include "tls/ssl_error.hpp"
#include "common/untrusted.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <string>
#include <string_view>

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

// Adds every usable entry of the open store to `store`; `what` names an entry in the
// lines about the ones skipped.
std::size_t add_entries(X509_STORE* store, const platform::RootStoreOps& ops, const WindowsCertStore& open,
                        std::string_view what) {
    std::size_t count = 0;
    const platform::CertContext* previous = nullptr;
    while (const platform::CertContext* cert = ops.enumerate(open.get(), previous)) {
        previous = cert;
        if (cert->pbCertEncoded == nullptr || cert->cbCertEncoded == 0) {
            NOLT_DEBUG("skipping {} with empty DER", what);
            continue;
        }
        const std::uint8_t* p = cert->pbCertEncoded;
        bssl::UniquePtr<X509> x509(d2i_X509(nullptr, &p, static_cast<long>(cert->cbCertEncoded)));
        if (!x509) {
            NOLT_DEBUG("skipping {}: DER parse failed: {}", what, take_ssl_error_text());
            continue;
        }
        if (X509_STORE_add_cert(store, x509.get()) != 1) {
            NOLT_DEBUG("skipping {}: add_cert failed: {}", what, take_ssl_error_text());
            continue;
        }
        ++count;
    }
    return count;
}

// The certificates of the bundle `file` added to `store`: an unreadable file, or one
// without a usable certificate, is refused rather than passed over, since whoever set the
// variable meant a CA to be trusted and would otherwise learn of it only from a failed
// handshake. The file is read by the platform layer's bounded read and the library given
// the bytes: a FIFO named there is refused at once instead of holding the run.
Status add_bundle(X509_STORE* store, const std::filesystem::path& file) {
    const std::string named = fmt::format("{} {}", platform::kAddedRootsVariable,
                                          debug_quoted(escape_untrusted_path(file)));
    auto text = platform::read_certificate_file(file);
    if (!text)
        return fail(Error(platform::certificate_file_error_text(text.error()))
                        .context(fmt::format("Failed to read {}", named)));
    const platform::RootStoreOps ops = platform::pem_text_store(std::move(text).value());
    platform::SystemError last_error;
    platform::CertStoreHandle handle = ops.open(u"ROOT", last_error);
    if (handle == nullptr) return fail(Error(last_error.text()).context(fmt::format("Failed to read {}", named)));
    WindowsCertStore bundle(ops, handle);
    const std::size_t count = add_entries(store, ops, bundle, fmt::format("{} cert", platform::kAddedRootsVariable));
    if (count == 0) return fail(Error(fmt::format("{} holds no usable certificate", named)));
    NOLT_LOG_AT("nolt_tls::tls_boring", ::spdlog::level::debug, "Added {} root certificates from {}", count, named);
    return {};
}

// The library's default verification locations, without the library opening a file by
// its name: its own loader would open SSL_CERT_FILE, or its default file, with no type
// check and no bound. That file is read here as every file is, and its certificates added
// as the library would add them; a failure is passed over, as the library passes over
// its defaults'. The variable's bundle was read already. The default folder stays the
// library's: it is consulted per issuer during a verification, by names only the
// library makes.
Status add_default_locations(X509_STORE* store, const RootSources& sources) {
    if (!sources.added_file) {
        const std::filesystem::path& file = sources.default_file;
        auto text = platform::read_certificate_file(file);
        if (text) {
            const platform::RootStoreOps ops = platform::pem_text_store(std::move(text).value());
            platform::SystemError last_error;
            if (platform::CertStoreHandle handle = ops.open(u"ROOT", last_error)) {
                WindowsCertStore bundle(ops, handle);
                (void)add_entries(store, ops, bundle, "default file cert");
            }
        } else if (!file::is_not_found(text.error())) {
            NOLT_WARN("Skipping the default certificate file {}: {}", debug_quoted(escape_untrusted_path(file)),
                      platform::certificate_file_error_text(text.error()));
        }
    }
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (lookup == nullptr) return fail(Error(take_ssl_error_text()));
    (void)X509_LOOKUP_add_dir(lookup, nullptr, X509_FILETYPE_DEFAULT);
    ERR_clear_error();
    return {};
}

}  // namespace

Result<std::size_t> load_windows_root_store(X509_STORE* store, const platform::RootStoreOps& roots) {
    platform::SystemError last_error;
    platform::CertStoreHandle handle = roots.open(u"ROOT", last_error);
    if (handle == nullptr) {
        return fail(Error(last_error.text()).context("CertOpenSystemStoreW(ROOT) failed"));
    }
    WindowsCertStore system_store(roots, handle);
    return add_entries(store, roots, system_store, "Windows root cert");
}

RootSources machine_root_sources() {
    RootSources sources;
    sources.added_file = platform::added_roots_file();
    return sources;
}

namespace {

Status load_anchors(X509_STORE* store, const RootSources& sources) {
    auto count = load_windows_root_store(store, sources.store);
    if (!count) {
        return fail(std::move(count).error().context("Failed to load the Windows system root store"));
    }
    // The bundle's own refusal covers an empty store beside it.
    if (*count == 0 && !sources.added_file) {
        return fail(
            Error("Windows system root store contained no usable certificates; refusing to continue without "
                  "any trust anchors"));
    }
    NOLT_LOG_AT("nolt_tls::tls_boring", ::spdlog::level::debug,
                "Loaded {} root certificates from the Windows system store", *count);
    if (sources.added_file) NOLT_TRY_VOID(add_bundle(store, *sources.added_file));
    return add_default_locations(store, sources);
}

}  // namespace

Status install_windows_roots(SSL_CTX* ctx, const RootSources& sources) {
    return load_anchors(SSL_CTX_get_cert_store(ctx), sources);
}

Result<bssl::UniquePtr<X509_STORE>> build_trust_anchors(const RootSources& sources) {
    bssl::UniquePtr<X509_STORE> store(X509_STORE_new());
    if (!store) return fail(Error(take_ssl_error_text()));
    NOLT_TRY_VOID(load_anchors(store.get(), sources));
    return store;
}

}  // namespace nolt::tls
