#pragma once
// Trust anchors of every TLS client context: the ROOT system certificate store, then
// the library's default verification locations.
#include "common/boringssl.hpp"

#include "common/result.hpp"
#include "platform/root_store.hpp"

#include <openssl/ssl.h>

#include <cstddef>

namespace nolt::tls {

// Copies every usable certificate of the ROOT store into `ctx`'s X.509 store, refuses
// a store that yielded none, then enables the default verification locations.
// Errors: "Failed to load the Windows system root store" over the cause, or
// "Windows system root store contained no usable certificates; refusing to continue
// without any trust anchors".
Status install_windows_roots(SSL_CTX* ctx,
                             const platform::RootStoreOps& roots = platform::system_root_store());

// The same anchors in a store of their own, for contexts to share: the ROOT store's
// certificates (refusing a store that yielded none) and the default locations. Same
// errors as install_windows_roots.
Result<bssl::UniquePtr<X509_STORE>> build_trust_anchors(
    const platform::RootStoreOps& roots = platform::system_root_store());

// Adds the ROOT store's certificates to `store`; returns how many it accepted.
// Empty, unparsable and refused entries are skipped with a DEBUG line. The system
// store is closed on every path once opened.
Result<std::size_t> load_windows_root_store(
    X509_STORE* store, const platform::RootStoreOps& roots = platform::system_root_store());

}  // namespace nolt::tls
