#pragma once
// A PEM bundle read as a certificate store: the Linux model of the ROOT store, and on
// both systems the bundle SSL_CERT_FILE adds to it. Inside the platform layer only.
#include "platform/root_store.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>

namespace nolt::platform::detail {

// The bundle `text` as a store handle: each CERTIFICATE block one entry, its base64
// decoded but not parsed, so a broken certificate reaches the caller as a broken entry of
// the Windows store would.
CertStoreHandle open_pem_text(std::string_view text);
const CertContext* enumerate_pem_bundle(CertStoreHandle handle, const CertContext* previous);
std::optional<SystemError> close_pem_bundle(CertStoreHandle handle);

// The bundle at `path` as open_pem_text reads it. A file that cannot be read fails with
// the Windows code for it, except that a missing one is a store with no entries when
// `missing_is_empty`.
CertStoreHandle open_pem_file(const std::filesystem::path& path, bool missing_is_empty, SystemError& last_error);

// The Windows code for a read of a certificate file that failed with `code`.
SystemError read_error_code(std::error_code code);

}  // namespace nolt::platform::detail
