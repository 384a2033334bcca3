#include "platform/wintrust.hpp"

#include "common/codec.hpp"
#include "platform/file.hpp"

#include <openssl/sha.h>
#include <nlohmann/json.hpp>


namespace nolt::platform {
namespace {

std::filesystem::path record_path(const std::u16string& path) {
    auto p = path_from_wide(path);
    p += ".authenticode";
    return p;
}

// The model's signature record beside a file, and the most of it read.
constexpr std::size_t kRecordMaxBytes = 64 * file::kKiB;
// The most of a signed file hashed: a library such as wintun.dll takes under 1 MiB.
constexpr std::size_t kSignedFileMaxBytes = 64 * file::kMiB;

std::optional<nlohmann::json> read_record(const std::u16string& path) {
    auto text = file::read_all(record_path(path), kRecordMaxBytes);
    if (!text) return std::nullopt;
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

std::optional<std::string> file_sha256(const std::filesystem::path& p) {
    auto text = file::read_all(p, kSignedFileMaxBytes);
    if (!text) return std::nullopt;
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const std::uint8_t*>(text->data()), text->size(), digest);
    return hex_encode(digest);
}

}  // namespace

std::uint32_t win_verify_trust(const std::u16string& path) {
    auto record = read_record(path);
    if (!record) return kTrustENoSignature;
    const auto actual = file_sha256(path_from_wide(path));
    if (!actual || record->value("sha256", std::string()) != *actual) return kTrustEBadDigest;
    if (record->value("revoked", false)) return kCertERevoked;
    return 0;
}

Result<EmbeddedSignature, SystemError> read_embedded_signature(const std::u16string& path) {
    auto record = read_record(path);
    if (!record) return fail(SystemError{kCryptENoMatch});
    EmbeddedSignature sig;
    const auto signers = record->find("signers");
    if (signers != record->end() && signers->is_array()) {
        for (const auto& s : *signers) {
            EmbeddedSigner signer;
            if (s.is_object()) {
                signer.certificate_found = s.value("certificate", true);
                const auto cn = s.find("common_name");
                if (cn != s.end() && cn->is_string()) signer.common_name = widen_path(cn->get<std::string>());
            }
            sig.signers.push_back(std::move(signer));
        }
    }
    return sig;
}

}  // namespace nolt::platform
