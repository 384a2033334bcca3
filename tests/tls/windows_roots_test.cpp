/*
 * Tests how trust anchors are gathered from the Windows ROOT store, an added PEM bundle and the
 * library's default certificate file. MemoryRootStore takes the place of the system store: a test
 * fills its entries and error fields, then reads back how often it was opened and closed. The
 * cases go through load_windows_root_store for a bare X509_STORE, install_windows_roots for an
 * SSL_CTX and build_trust_anchors for a store of its own. Single bad entries are skipped and
 * logged, whereas having no anchor at all or an unreadable bundle fails the install, so log lines
 * are checked next to the result.
 */
#include "common/boringssl.hpp"

#include "tls/windows_roots.hpp"

#include "platform/root_store.hpp"

#include "support/log_capture.hpp"
#include "support/quoted_path.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace nolt::tls {
namespace {

using platform::MemoryRootStore;
using platform::SystemError;
using nolt::testing::LogCapture;

constexpr const char* kNoAnchors =
    "Windows system root store contained no usable certificates; refusing to continue without any trust "
    "anchors";

// Not empty, but no certificate either, so it gets past the check for empty DER and fails in the
// parser.
std::vector<std::uint8_t> garbage() {
    return {0x30, 0x03, 0x01, 0x02, 0x03};
}

// A store of entries where each kind is one way a ROOT store entry can be unusable.
struct RootCase {
    const char* name;
    // nullopt and an empty vector both give an entry without DER and end in the same log line.
    std::vector<std::optional<std::vector<std::uint8_t>>> certs;
    // Entries accepted, not distinct certificates: the same root listed twice gives 2.
    std::size_t want_count;
    std::size_t empty_lines;
    std::size_t parse_lines;
};

TEST(LoadWindowsRootStore, SkipsUnusableEntriesAndClosesTheStore) {
    const auto ca = testing::make_ca("Root A").cert_der();
    const auto other = testing::make_ca("Root B").cert_der();
    // Each entry falls into one of three groups, so the three numbers add up to the number of
    // entries. In the second row nullopt and the empty vector give 2 empty lines, the garbage
    // gives 1 parse line and `ca` is the 1 counted. An empty store is success with 0 here;
    // refusing to go on without anchors is left to install_windows_roots.
    const std::vector<RootCase> cases = {
        {"all good", {ca, other}, 2, 0, 0},
        {"one usable among broken", {std::nullopt, garbage(), ca, std::vector<std::uint8_t>{}}, 1, 2, 1},
        {"duplicate counts twice", {ca, ca}, 2, 0, 0},
        {"broken last", {ca, garbage()}, 1, 0, 1},
        {"nothing usable", {std::nullopt, garbage()}, 0, 1, 1},
        {"empty store", {}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        auto mem = std::make_shared<MemoryRootStore>();
        mem->certs = c.certs;
        bssl::UniquePtr<X509_STORE> store(X509_STORE_new());
        auto count = load_windows_root_store(store.get(), platform::memory_root_store(mem));
        ASSERT_TRUE(count.ok()) << count.error().format_chain();
        EXPECT_EQ(*count, c.want_count);
        EXPECT_EQ(log.count("skipping Windows root cert with empty DER"), c.empty_lines);
        EXPECT_EQ(log.count_prefix("skipping Windows root cert: DER parse failed: "), c.parse_lines);
        // One open and one close in every row, with or without usable entries.
        EXPECT_EQ(mem->opens, 1);
        EXPECT_EQ(mem->closes, 1);
        // Guards the index on the next line.
        ASSERT_EQ(mem->opened_names.size(), 1u);
        EXPECT_TRUE(mem->opened_names[0] == u"ROOT");
    }
}

TEST(InstallWindowsRoots, ReportsEachFailureWithItsChain) {
    const auto ca = testing::make_ca("Root A").cert_der();
    struct Case {
        const char* name;
        // Changes the fresh store before the call, so a row can make the open, the enumeration or
        // the close go wrong.
        std::function<void(MemoryRootStore&)> setup;
        std::vector<std::string> want_chain;  // empty: success
    };
    const std::vector<Case> cases = {
        {"open fails",
         [](MemoryRootStore& m) { m.open_error = SystemError{platform::kErrorAccessDenied}; },
         {"Failed to load the Windows system root store", "CertOpenSystemStoreW(ROOT) failed",
          SystemError{platform::kErrorAccessDenied}.text()}},
        {"only broken certificates",
         [](MemoryRootStore& m) {
             m.certs = {garbage(), std::nullopt};
         },
         {kNoAnchors}},
        {"enumeration stops before the usable one",
         [&](MemoryRootStore& m) {
             // Only the first entry is handed out, so the load sees the garbage and never reaches
             // `ca`. Nothing was added, which ends in the same refusal as a store of broken
             // entries.
             m.certs = {garbage(), ca};
             m.stop_after = 1;
         },
         {kNoAnchors}},
        {"close fails after success",
         [&](MemoryRootStore& m) {
             m.certs = {ca};
             // By the time of the close the certificate has been added, so the failure is logged
             // and does not turn the result into an error.
             m.close_error = SystemError{platform::kErrorInvalidHandle};
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        auto mem = std::make_shared<MemoryRootStore>();
        c.setup(*mem);
        bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
        auto st = install_windows_roots(ctx.get(), {platform::memory_root_store(mem), std::nullopt});
        if (c.want_chain.empty()) {
            ASSERT_TRUE(st.ok()) << st.error().format_chain();
            // The total is logged only on success; the other branch expects no such line.
            EXPECT_EQ(log.count("Loaded 1 root certificates from the Windows system store"), 1u);
        } else {
            ASSERT_FALSE(st.ok());
            // The chain runs from the outermost message to the innermost cause, so both the
            // wording and the order are compared.
            EXPECT_EQ(st.error().chain(), c.want_chain);
            EXPECT_EQ(log.count_prefix("Loaded "), 0u);
        }
        // Whatever happened after the open, the handle was closed exactly once.
        EXPECT_EQ(mem->closes, mem->open_error ? 0 : 1);
        if (mem->close_error) {
            EXPECT_EQ(log.count("CertCloseStore failed: " + SystemError{platform::kErrorInvalidHandle}.text()), 1u);
        }
    }
}

// Whether `store` holds the certificate `der` among its own objects.
bool holds(X509_STORE* store, const std::vector<std::uint8_t>& der) {
    // d2i_X509 advances the pointer it is given, so it gets a local one.
    const std::uint8_t* p = der.data();
    bssl::UniquePtr<X509> want(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // Borrowed from the store: neither the list nor the certificates in it may be freed here.
    const STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (size_t i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        // A store can hold CRLs as well, and for those this returns null.
        X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        // `want` is a separate object parsed from the bytes, so the contents are compared; the
        // pointers would never match.
        if (cert != nullptr && X509_cmp(cert, want.get()) == 0) return true;
    }
    return false;
}

#ifndef _WIN32
std::filesystem::path fifo(const testing::TempDir& dir, const char* name) {
    const auto path = dir.path() / name;
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that has to return one.
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
}
#endif

// The bundle adds to the ROOT store, never stands in for it; a bundle that adds nothing,
// or cannot be read, fails naming the variable and the file.
TEST(InstallWindowsRoots, AddedBundleJoinsTheStoreOrFailsNamingTheVariable) {
    const auto root = testing::make_ca("Root A");
    const auto company = testing::make_ca("Company CA");
    testing::TempDir dir;
    const auto bundle = dir.write("company.pem", company.cert_pem());
    // A readable PEM file without a CERTIFICATE block, as it holds only the private key.
    const auto key_only = dir.write("key.pem", company.key_pem());
    const auto missing = dir.path() / "absent.pem";
    // Sparse: the cap's worth of bytes and one more, none of them read.
    const auto oversized = dir.write("big.pem", "");
    std::filesystem::resize_file(oversized, platform::kCertificateFileMaxBytes + 1);
    // An unreadable bundle gives a chain of two links: the variable with the file, then the cause.
    auto failed_read = [](const std::filesystem::path& file, std::string cause) {
        return std::vector<std::string>{"Failed to read SSL_CERT_FILE " + nolt::testing::quoted_path(file),
                                        std::move(cause)};
    };
    struct Case {
        const char* name;
        std::vector<std::optional<std::vector<std::uint8_t>>> root_certs;
        // nullopt means that no bundle is added.
        std::optional<std::filesystem::path> added;
        std::vector<std::string> want_chain;  // empty: success
    };
    // In each row where the bundle is at fault the ROOT store has a usable root, so those rows
    // show that a bad bundle is an error even when other anchors exist. The cause for the missing
    // file is taken from the platform call itself, so the test does not fix its wording.
    const std::vector<Case> cases = {
        {"root store and bundle", {root.cert_der()}, bundle, {}},
        {"an empty root store and a bundle", {}, bundle, {}},
        {"a missing bundle",
         {root.cert_der()},
         missing,
         failed_read(missing, platform::certificate_file_error_text(
                                  platform::read_certificate_file(missing).error()))},
        // Never read: neither waited on nor read past the cap.
        {"a folder", {root.cert_der()}, dir.path(), failed_read(dir.path(), "it is a folder, not a regular file")},
        {"a bundle over the cap",
         {root.cert_der()},
         oversized,
         failed_read(oversized, "it is larger than the 16 MiB a certificate file may be")},
#ifndef _WIN32
        {"a FIFO", {root.cert_der()}, fifo(dir, "fifo.pem"), failed_read(dir.path() / "fifo.pem", "it is a pipe, not a regular file")},
#endif
        {"a bundle with no certificate",
         {root.cert_der()},
         key_only,
         {"SSL_CERT_FILE " + nolt::testing::quoted_path(key_only) + " holds no usable certificate"}},
        {"neither gives one", {garbage()}, std::nullopt, {kNoAnchors}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        auto mem = std::make_shared<MemoryRootStore>();
        mem->certs = c.root_certs;
        bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
        auto st = install_windows_roots(ctx.get(), {platform::memory_root_store(mem), c.added});
        // Holds for the failing rows too: a bad bundle must not leave the ROOT store open.
        EXPECT_EQ(mem->closes, 1);
        if (!c.want_chain.empty()) {
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error().chain(), c.want_chain);
            continue;
        }
        ASSERT_TRUE(st.ok()) << st.error().format_chain();
        // No reference is taken here; the store belongs to `ctx`.
        X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
        // Every successful row adds `bundle`, so this check needs no condition.
        EXPECT_TRUE(holds(store, company.cert_der()));
        // In the row with an empty ROOT store `root` has to be absent, which also shows that
        // holds() can answer no.
        EXPECT_EQ(holds(store, root.cert_der()), !c.root_certs.empty());
        EXPECT_EQ(log.count("Added 1 root certificates from SSL_CERT_FILE " + nolt::testing::quoted_path(bundle)),
                  1u);
    }
}

// The library's default file is read as every file is and its certificates added, unless a
// bundle is added (the library would have read that one in its place); a default file that
// cannot be read is passed over with a WARN naming it, never waited on.
TEST(InstallWindowsRoots, TheLibrarysDefaultFileIsReadBoundedOrPassedOver) {
    const auto root = testing::make_ca("Root A");
    const auto library = testing::make_ca("Library CA");
    const auto company = testing::make_ca("Company CA");
    testing::TempDir dir;
    const auto default_file = dir.write("cert.pem", library.cert_pem());
    const auto bundle = dir.write("company.pem", company.cert_pem());
    struct Case {
        const char* name;
        std::filesystem::path default_file;
        std::optional<std::filesystem::path> added;
        // Whether the CA of the default file ends up among the anchors; `library` comes from no
        // other source.
        bool want_library_ca;
        std::string want_warn;  // empty: none
    };
    // A missing default file passes without a line, while a path that exists but is not a regular
    // file gets one.
    const std::vector<Case> cases = {
        {"read", default_file, std::nullopt, true, ""},
        {"missing: nothing to say", dir.path() / "absent.pem", std::nullopt, false, ""},
        {"the added bundle stands in for it", default_file, bundle, false, ""},
        {"a folder", dir.path(), std::nullopt, false,
         "Skipping the default certificate file " + nolt::testing::quoted_path(dir.path()) +
             ": it is a folder, not a regular file"},
#ifndef _WIN32
        {"a FIFO", fifo(dir, "fifo.pem"), std::nullopt, false,
         "Skipping the default certificate file " + nolt::testing::quoted_path(dir.path() / "fifo.pem") +
             ": it is a pipe, not a regular file"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        auto mem = std::make_shared<MemoryRootStore>();
        mem->certs = {root.cert_der()};
        RootSources sources{platform::memory_root_store(mem), c.added};
        // Set for each case, so the outcome does not depend on the member's initial value.
        sources.default_file = c.default_file;
        auto anchors = build_trust_anchors(sources);
        ASSERT_TRUE(anchors.ok()) << anchors.error().format_chain();
        // The ROOT certificate is there in every row. A bad default file costs only its own
        // certificates, unlike a bad added bundle, which fails the whole install.
        EXPECT_TRUE(holds(anchors->get(), root.cert_der()));
        EXPECT_EQ(holds(anchors->get(), library.cert_der()), c.want_library_ca);
        // The prefix also matches a line about any other file, so rows without a warning must log
        // none at all.
        EXPECT_EQ(log.count_prefix("Skipping the default certificate file "), c.want_warn.empty() ? 0u : 1u);
        if (!c.want_warn.empty()) {
            EXPECT_EQ(log.count(c.want_warn), 1u);
        }
    }
}

// A PEM bundle as a store: every CERTIFICATE block is one entry, whatever surrounds it.
TEST(PemBundleStore, ReadsEveryCertificateBlock) {
    const auto a = testing::make_ca("Root A");
    const auto b = testing::make_ca("Root B");
    // A block that is base64 but not a certificate reaches the parser and is skipped
    // there; a private key block is not a store entry at all; a block whose body is not
    // base64 is passed over without hiding what follows it.
    const std::string broken = "-----BEGIN CERTIFICATE-----\nMAMBAgM=\n-----END CERTIFICATE-----\n";
    const std::string undecodable = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
    testing::TempDir dir;
    // Three blocks reach the loader: `a` and `b` are added and `broken` is skipped. `b` comes
    // last, behind both damaged blocks, so a count of 2 also proves that reading went on past
    // them.
    const auto bundle = dir.write("bundle.pem", a.cert_pem() + "comment line\n" + broken + a.key_pem() +
                                                    undecodable + b.cert_pem());
    LogCapture log;
    bssl::UniquePtr<X509_STORE> store(X509_STORE_new());
    // The bundle goes through the same loader as the system store, so the same skipping and
    // counting rules apply.
    auto count = load_windows_root_store(store.get(), platform::pem_bundle_store(bundle));
    ASSERT_TRUE(count.ok()) << count.error().format_chain();
    EXPECT_EQ(*count, 2u);
    // Exactly one line: the undecodable block and the private key never got to the parser.
    EXPECT_EQ(log.count_prefix("skipping Windows root cert: DER parse failed: "), 1u);
}

}  // namespace
}  // namespace nolt::tls
