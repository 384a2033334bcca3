#pragma once
// Trust anchors of every TLS client context: the ROOT system certificate store, the
// bundle SSL_CERT_FILE adds to it, then the library's default verification locations.
#include "common/boringssl.hpp"

#include "common/result.hpp"
#include "platform/root_store.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <filesystem>
#include <optional>

namespace nolt::tls {

// Where a context's anchors come from.
struct RootSources {
    platform::RootStoreOps store = platform::system_root_store();
    // A PEM bundle whose certificates are added to the store's; none when absent.
    std::optional<std::filesystem::path> added_file;
    // The library's default certificate file, read when no bundle is added (the library
    // would read the added bundle in its place).
    std::filesystem::path default_file = X509_get_default_cert_file();
};

// The machine's: the ROOT store and the bundle SSL_CERT_FILE names, read now.
RootSources machine_root_sources();

// Copies every usable certificate of the ROOT store, then of the added bundle, into
// `ctx`'s X.509 store, refuses to go on without any, then enables the default
// verification locations. Every file is read through the platform layer's bounded read
// (platform/root_store.hpp) and the library handed its bytes: the library's default file
// too (when SSL_CERT_FILE is not set; a failure to read it is a WARN and passed over, as
// the library passes over its defaults'). Only the library's default folder stays its
// own, consulted per issuer during a verification.
// Errors: "Failed to load the Windows system root store" over the cause;
// "Failed to read SSL_CERT_FILE \"{file}\"" over the system's error, or
// "SSL_CERT_FILE \"{file}\" holds no usable certificate"; with neither giving any,
// "Windows system root store contained no usable certificates; refusing to continue
// without any trust anchors".
Status install_windows_roots(SSL_CTX* ctx, const RootSources& sources = machine_root_sources());

// The same anchors in a store of their own, for contexts to share. Same errors as
// install_windows_roots.
Result<bssl::UniquePtr<X509_STORE>> build_trust_anchors(const RootSources& sources = machine_root_sources());

// Adds the ROOT store's certificates to `store`; returns how many it accepted.
// Empty, unparsable and refused entries are skipped with a DEBUG line. The system
// store is closed on every path once opened.
Result<std::size_t> load_windows_root_store(
    X509_STORE* store, const platform::RootStoreOps& roots = platform::system_root_store());

}  // namespace nolt::tls
