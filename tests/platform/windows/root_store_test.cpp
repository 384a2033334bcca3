// The machine's ROOT store through crypt32 (opened, walked to its end, every entry a
// certificate, closed), and a PEM bundle such as SSL_CERT_FILE names, found by a wide
// path.
#include "common/boringssl.hpp"

#include "platform/root_store.hpp"
#include "platform/root_store_entries.hpp"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

namespace nolt::platform {
namespace {

// Every entry of the store the ops open as ROOT, its bytes.
std::optional<std::vector<std::vector<std::uint8_t>>> entries(const RootStoreOps& ops) {
    SystemError error;
    CertStoreHandle store = ops.open(u"ROOT", error);
    if (store == nullptr) {
        ADD_FAILURE() << error.text();
        return std::nullopt;
    }
    return root_store_entries(ops, store);
}

TEST(RootStoreWindows, TheSystemsRootStoreHoldsCertificates) {
    const auto certs = entries(system_root_store());
    ASSERT_TRUE(certs);
    EXPECT_GT(certs->size(), 0u);
    for (const auto& der : *certs) {
        const std::uint8_t* p = der.data();
        bssl::UniquePtr<X509> parsed(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        EXPECT_NE(parsed, nullptr);
    }
}

TEST(RootStoreWindows, ABundleIsFoundByItsWidePath) {
    wchar_t temp[MAX_PATH];
    ASSERT_NE(::GetTempPathW(MAX_PATH, temp), 0u);
    const std::filesystem::path dir = std::filesystem::path(temp) / L"nolt-ro\u00f6ts-\u65e5";
    std::filesystem::create_directories(dir);
    const std::filesystem::path bundle = dir / L"bundle.pem";
    std::ofstream(bundle, std::ios::binary) << "-----BEGIN CERTIFICATE-----\r\nAQID\r\n-----END CERTIFICATE-----\r\n";

    // The variable is read as the system keeps it, wide.
    const std::optional<std::filesystem::path> saved = environment_path(kAddedRootsVariable);
    ::SetEnvironmentVariableW(L"SSL_CERT_FILE", bundle.c_str());
    EXPECT_EQ(added_roots_file(), bundle);
    ::SetEnvironmentVariableW(L"SSL_CERT_FILE", saved ? saved->c_str() : nullptr);

    const auto certs = entries(pem_bundle_store(bundle));
    ASSERT_TRUE(certs);
    EXPECT_EQ(*certs, (std::vector<std::vector<std::uint8_t>>{{1, 2, 3}}));

    SystemError error;
    EXPECT_EQ(pem_bundle_store(dir / L"absent.pem").open(u"ROOT", error), nullptr);
    EXPECT_EQ(error, SystemError{kErrorFileNotFound});
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nolt::platform
