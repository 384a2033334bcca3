#pragma once
// WinTrust and CryptoAPI: Authenticode verification of a file and the first signer's
// certificate in its embedded signature.
//
// Linux model: a file's embedded signature is a JSON record in "<file>.authenticode"
// beside it: {"sha256": "<64 hex>", "revoked": false, "signers": [{"common_name": "…"}]}.
// A signer may say "certificate": false (its certificate is missing from the signature)
// or leave out "common_name" (a certificate without one). Verification answers the
// statuses WinVerifyTrust gives for the same cases: no record is an unsigned file, a
// digest that is not the file's is a file changed after signing.
#include "common/result.hpp"
#include "platform/platform.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nolt::platform {

inline constexpr std::uint32_t kTrustENoSignature = 0x800B0100;  // TRUST_E_NOSIGNATURE
inline constexpr std::uint32_t kTrustEBadDigest = 0x80096010;    // TRUST_E_BAD_DIGEST
inline constexpr std::uint32_t kCertERevoked = 0x800B010C;       // CERT_E_REVOKED
inline constexpr std::uint32_t kCryptENoMatch = 0x80092009;      // CRYPT_E_NO_MATCH

// WinVerifyTrust(WINTRUST_ACTION_GENERIC_VERIFY_V2) on the file by path, whole-chain
// revocation, no UI: 0 when trusted, else the status.
std::uint32_t win_verify_trust(const std::u16string& path);

// What CryptQueryObject, CryptMsgGetParam, CertFindCertificateInStore and
// CertGetNameStringW(CERT_NAME_ATTR_TYPE, "2.5.4.3") report of an embedded signature.
struct EmbeddedSigner {
    bool certificate_found = true;
    // The common name as UTF-16, without its terminating NUL; empty when there is none.
    std::u16string common_name;
};
struct EmbeddedSignature {
    std::vector<EmbeddedSigner> signers;
};
// The error is CryptQueryObject's (no PKCS#7 object in the file, or no file).
Result<EmbeddedSignature, SystemError> read_embedded_signature(const std::u16string& path);

}  // namespace nolt::platform
