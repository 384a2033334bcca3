#pragma once
// A PEM bundle read as a certificate store: the Linux model of the ROOT store, and on
// both systems the bundle SSL_CERT_FILE adds to it. Inside the platform layer only.
#include "platform/root_store.hpp"

#include <cstdio>
#include <filesystem>

namespace nolt::platform::detail {

// Reads the whole of `file` (closed here in every case) into a store handle: each
// CERTIFICATE block one entry, its base64 decoded but not parsed, so a broken
// certificate reaches the caller as a broken entry of the Windows store would.
CertStoreHandle open_pem_bundle(std::FILE* file, SystemError& last_error);
const CertContext* enumerate_pem_bundle(CertStoreHandle handle, const CertContext* previous);
std::optional<SystemError> close_pem_bundle(CertStoreHandle handle);

// The bundle at `path` as open_pem_bundle reads it. A file that cannot be opened fails
// with the Windows code for it, except that a missing one is a store with no entries
// when `missing_is_empty`.
CertStoreHandle open_pem_file(const std::filesystem::path& path, bool missing_is_empty, SystemError& last_error);

// fopen(path, "rb") with the path as the system takes it (a wide path on Windows); null
// with errno set when it fails. One per target.
std::FILE* open_for_reading(const std::filesystem::path& path);

// The Windows code for an open that failed with this errno.
SystemError open_error_from_errno(int err);

}  // namespace nolt::platform::detail
