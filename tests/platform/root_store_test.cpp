// The ROOT store and the PEM bundles read beside it, on both targets.
#include "platform/pem_bundle.hpp"
#include "platform/root_store.hpp"

#include "platform/root_store_entries.hpp"
#include "support/env_var.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace nolt::platform {
namespace {

class RootStore : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = environment_path(kAddedRootsVariable);
        dir_ = nolt::testing::make_scratch_dir("nolt-roots");
        std::ofstream(dir_ / "one.pem", std::ios::binary)
            << "-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n";
    }
    void TearDown() override {
        nolt::testing::set_env(kAddedRootsVariable, saved_ ? path_to_utf8(*saved_).c_str() : nullptr);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::optional<std::filesystem::path> saved_;
    std::filesystem::path dir_;
};

// The variable adds a bundle beside the system's store; it never changes what the store
// itself holds.
TEST_F(RootStore, SslCertFileLeavesTheSystemsStoreAlone) {
    auto read_system = [] {
        SystemError error;
        CertStoreHandle store = system_root_store().open(u"ROOT", error);
        EXPECT_NE(store, nullptr) << error.text();
        return store ? root_store_entries(system_root_store(), store) : std::vector<std::vector<std::uint8_t>>{};
    };
    nolt::testing::set_env(kAddedRootsVariable, nullptr);
    const auto without = read_system();
    for (const char* value : {"one.pem", "absent.pem"}) {
        SCOPED_TRACE(value);
        nolt::testing::set_env(kAddedRootsVariable, path_to_utf8(dir_ / value).c_str());
        EXPECT_EQ(read_system(), without);
    }
}

// A missing file is an empty store only where the caller says so: the Linux model's
// system bundle, whose absence means the distribution trusts nothing. A bundle someone
// named must be there.
TEST_F(RootStore, AMissingBundleIsAnErrorUnlessItStandsForAnEmptyStore) {
    struct Case {
        const char* name;
        std::filesystem::path file;
        bool missing_is_empty;
        std::optional<SystemError> want_error;
        std::size_t want_entries;
    };
    const Case cases[] = {
        {"present", dir_ / "one.pem", false, std::nullopt, 1},
        {"missing, named", dir_ / "absent.pem", false, SystemError{kErrorFileNotFound}, 0},
        {"missing folder, named", dir_ / "absent" / "x.pem", false, SystemError{kErrorFileNotFound}, 0},
        {"missing, the system's", dir_ / "absent.pem", true, std::nullopt, 0},
        // Read as every file is: anything but a regular file is refused at once, never
        // waited on, and a file over the cap is not read.
        {"a folder", dir_, true, SystemError{kErrorInvalidData}, 0},
        {"over the cap", dir_ / "big.pem", true, SystemError{kErrorInvalidData}, 0},
#ifndef _WIN32
        {"a FIFO", dir_ / "fifo.pem", true, SystemError{kErrorInvalidData}, 0},
#endif
    };
    std::ofstream(dir_ / "big.pem", std::ios::binary).close();
    std::filesystem::resize_file(dir_ / "big.pem", kCertificateFileMaxBytes + 1);
#ifndef _WIN32
    ASSERT_EQ(::mkfifo((dir_ / "fifo.pem").c_str(), 0600), 0);
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SystemError error;
        CertStoreHandle store = detail::open_pem_file(c.file, c.missing_is_empty, error);
        if (c.want_error) {
            EXPECT_EQ(store, nullptr);
            EXPECT_EQ(error, *c.want_error);
            continue;
        }
        ASSERT_NE(store, nullptr) << error.text();
        const RootStoreOps ops{nullptr, detail::enumerate_pem_bundle, detail::close_pem_bundle};
        EXPECT_EQ(root_store_entries(ops, store).size(), c.want_entries);
    }
    // The public store of a named bundle is the strict one.
    SystemError error;
    EXPECT_EQ(pem_bundle_store(dir_ / "absent.pem").open(u"ROOT", error), nullptr);
    EXPECT_EQ(error, SystemError{kErrorFileNotFound});
}

}  // namespace
}  // namespace nolt::platform
