#pragma once
// The ROOT system certificate store: open it, walk its certificates' encoded bytes in
// order, close it. Only the three operations the TLS layer uses, with the system's
// error codes.
//
// On Windows these are CertOpenSystemStoreW(nullptr, L"ROOT"),
// CertEnumCertificatesInStore and CertCloseStore(handle, 0). The Linux model reads the
// distribution's bundle, /etc/ssl/certs/ca-certificates.crt; without that file the
// distribution trusts nothing, so it is an empty store rather than one that cannot be
// opened (the Windows store always opens).
//
// SSL_CERT_FILE, when set and not empty, names a PEM bundle whose certificates are added
// to the ROOT store's on both systems: a test server's CA is trusted without touching
// the machine's store, and a machine whose other software sets the variable keeps the
// CAs its own store holds. `pem_bundle_store` reads such a file. Each CERTIFICATE block
// of a bundle is one entry, its base64 decoded but not parsed, so a broken certificate
// reaches the caller exactly as a broken entry of the Windows store would.
//
// A certificate file is read as every file is (platform/file.hpp): only a regular file,
// never waiting for a writer (a FIFO or a named pipe is refused at once), at most
// kCertificateFileMaxBytes, and on Windows with identification-only quality of service.
// The TLS library is handed the bytes, never the path.
//
// Tests bind `memory_root_store` instead and script every failure.
#include "common/result.hpp"
#include "platform/platform.hpp"  // SystemError and the error codes

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace nolt::platform {

// The two fields of CERT_CONTEXT that are read: the encoded bytes and their length.
// Either may be null / zero.
struct CertContext {
    const std::uint8_t* pbCertEncoded = nullptr;
    std::uint32_t cbCertEncoded = 0;
};

using CertStoreHandle = void*;

// Table of the store's operations. Each call mirrors one crypt32 call.
struct RootStoreOps {
    // CertOpenSystemStoreW(nullptr, name): a non-null handle, or the last system error.
    std::function<CertStoreHandle(std::u16string_view name, SystemError& last_error)> open;
    // CertEnumCertificatesInStore(handle, previous): the next context or nullptr (end of
    // the list, or the enumeration stopped). Releases `previous`.
    std::function<const CertContext*(CertStoreHandle, const CertContext* previous)> enumerate;
    // CertCloseStore(handle, 0): nothing on success, else the last system error.
    std::function<std::optional<SystemError>(CertStoreHandle)> close;
};

// The machine's ROOT store (see the top of this file).
const RootStoreOps& system_root_store();

// The variable that names a bundle added to the ROOT store.
inline constexpr const char* kAddedRootsVariable = "SSL_CERT_FILE";

// The bundle SSL_CERT_FILE names at this moment: nullopt when it is not set, or set to
// nothing.
std::optional<std::filesystem::path> added_roots_file();

// The largest certificate file read: a whole distribution's bundle takes some 200 KiB.
// A larger one is refused ("it is larger than the 16 MiB a certificate file may be").
inline constexpr std::size_t kCertificateFileMaxBytes = std::size_t{16} << 20;

// The whole of a certificate file, read by the rules above.
Result<std::string, std::error_code> read_certificate_file(const std::filesystem::path& file);
// A failed read_certificate_file as the programs show it.
std::string certificate_file_error_text(std::error_code code);

// The PEM bundle `text` as a store: each `open`, whatever name it is given, lists the
// bundle's certificates.
RootStoreOps pem_text_store(std::string text);

// The PEM bundle at `file` read as a store: `open`, whatever name it is given, reads the
// whole file, and fails with the Windows code for a file that cannot be read
// (ERROR_FILE_NOT_FOUND for a missing one, ERROR_INVALID_DATA for anything but a regular
// file or one over the cap).
RootStoreOps pem_bundle_store(std::filesystem::path file);

// An in-memory store for tests. Each entry is the encoded bytes of one certificate;
// an absent entry (nullopt) yields a context whose bytes pointer is null.
struct MemoryRootStore {
    std::vector<std::optional<std::vector<std::uint8_t>>> certs;
    std::optional<SystemError> open_error;   // open fails with this
    std::optional<SystemError> close_error;  // close fails with this
    std::optional<std::size_t> stop_after;   // enumeration returns null after this many

    // What the caller did.
    int opens = 0;
    int closes = 0;
    std::vector<std::u16string> opened_names;
};
RootStoreOps memory_root_store(std::shared_ptr<MemoryRootStore> store);

}  // namespace nolt::platform
