// The machine's trust anchors: the system's ROOT store (crypt32 on Windows, the
// distribution's bundle on the Linux model) and the bundle SSL_CERT_FILE adds to it.
#include "common/boringssl.hpp"

#include "tls/windows_roots.hpp"

#include "platform/platform.hpp"
#include "support/env_var.hpp"
#include "support/quoted_path.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <optional>
#include <string>

namespace nolt::tls {
namespace {

// SSL_CERT_FILE as each test wants it, given back as it was at the end.
class MachineRootSources : public ::testing::Test {
protected:
    void SetUp() override { saved_ = platform::environment_path("SSL_CERT_FILE"); }
    void TearDown() override {
        nolt::testing::set_env("SSL_CERT_FILE", saved_ ? platform::path_to_utf8(*saved_).c_str() : nullptr);
    }
    static void set(const std::filesystem::path& file) {
        nolt::testing::set_env("SSL_CERT_FILE", platform::path_to_utf8(file).c_str());
    }
    std::optional<std::filesystem::path> saved_;
    testing::TempDir dir_;
};

std::size_t anchors_in(X509_STORE* store) {
    std::size_t n = 0;
    const STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (size_t i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)) != nullptr) ++n;
    }
    return n;
}

TEST_F(MachineRootSources, TheVariableNamesTheBundleWhenSetAndNotEmpty) {
    const auto file = dir_.path() / "ca.pem";
    const std::string file_text = platform::path_to_utf8(file);
    struct Case {
        const char* name;
        const char* value;  // null: not set
        std::optional<std::filesystem::path> want;
    };
    const Case cases[] = {
        {"not set", nullptr, std::nullopt},
        {"set to nothing", "", std::nullopt},
        {"a file", file_text.c_str(), file},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nolt::testing::set_env("SSL_CERT_FILE", c.value);
        EXPECT_EQ(machine_root_sources().added_file, c.want);
    }
}

// Before, the variable replaced the system's store: a CA kept there was dropped, and a
// file that could not be read was reported as a failure of the system's store.
TEST_F(MachineRootSources, TheBundleAddsToTheSystemsStore) {
    const auto ca = testing::make_ca("Company CA");
    set(dir_.write("company.pem", ca.cert_pem()));
    bssl::UniquePtr<X509_STORE> system_only(X509_STORE_new());
    auto system_count = load_windows_root_store(system_only.get());
    ASSERT_TRUE(system_count.ok()) << system_count.error().format_chain();

    auto anchors = build_trust_anchors();
    ASSERT_TRUE(anchors.ok()) << anchors.error().format_chain();
    // At least the system's own and the company CA (the library's default locations may
    // add more).
    EXPECT_GE(anchors_in(anchors->get()), anchors_in(system_only.get()) + 1);

    const auto missing = dir_.path() / "absent.pem";
    set(missing);
    auto failed = build_trust_anchors();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().chain(),
              (std::vector<std::string>{"Failed to read SSL_CERT_FILE " + nolt::testing::quoted_path(missing),
                                        platform::certificate_file_error_text(
                                            platform::read_certificate_file(missing).error())}));
}

}  // namespace
}  // namespace nolt::tls
