#include "client/windows/wintun.hpp"

#include "common/codec.hpp"
#include "common/log.hpp"
#include "platform/wintrust.hpp"
#include "wintun_pin.hpp"
#include "common/untrusted.hpp"

#include <openssl/sha.h>

#include <array>
#include <cstdlib>

namespace nolt::client {

NOLT_LOG_TARGET("nolt::windows::wintun");

namespace {

Error system_error(const platform::SystemError& e) { return Error(e.text()); }

std::u16string wide(const std::filesystem::path& p) { return platform::widen_path(p.string()); }

}  // namespace

std::string_view wintun_pinned_sha256() { return NOLT_WINTUN_PINNED_SHA256; }

std::optional<std::filesystem::path> wintun_dll_override() {
    auto value = platform::environment_path(kWintunOverrideVar);
    if (!value) return std::nullopt;
    std::filesystem::path p = std::move(*value);
    NOLT_WARN("{} is set; loading wintun.dll from {} (development override — never set this in production)",
              kWintunOverrideVar, untrusted_path(p));
    return p;
}

Status check_wintun_directory(const std::filesystem::path& canonical, const WintunChecks& checks) {
    if (auto r = checks.reject_reparse_point(canonical); !r) return r;
    if (!canonical.has_parent_path() || canonical.parent_path() == canonical) {
        return fail(Error("wintun.dll path has no parent directory"));
    }
    return checks.check_trusted_directory(canonical.parent_path());
}

Result<platform::ReadOnlyFile> open_wintun_file(const std::filesystem::path& canonical) {
    auto file = platform::ReadOnlyFile::open(canonical);
    if (!file) return fail(system_error(file.error()).context(fmt::format("Failed to open {}", untrusted_path(canonical))));
    return std::move(file).value();
}

Status verify_wintun_digest(platform::ReadOnlyFile& file, const std::filesystem::path& canonical,
                            std::string_view pinned_sha256) {
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    std::array<std::uint8_t, 64 * 1024> buf;
    for (;;) {
        auto n = file.read(buf);
        if (!n) return fail(system_error(n.error()).context(fmt::format("Failed to read {}", untrusted_path(canonical))));
        if (*n == 0) break;
        SHA256_Update(&ctx, buf.data(), *n);
    }
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest;
    SHA256_Final(digest.data(), &ctx);
    const std::string actual = hex_encode(digest);
    // Byte for byte: a pin written in upper case is a wrong pin, not the same one.
    if (actual != pinned_sha256) {
        return fail(make_error(
            "Refusing to load {}: SHA-256 {} does not match the pinned wintun.dll hash {}. The file may be tampered "
            "with; install the official signed wintun 0.14.1 DLL.",
            untrusted_path(canonical), actual, pinned_sha256));
    }
    return {};
}

Status win_verify_trust(const std::filesystem::path& canonical, const std::u16string& wide_path) {
    const std::uint32_t status = platform::win_verify_trust(wide_path);
    if (status != 0) {
        return fail(make_error(
            "Refusing to load {}: Authenticode trust verification failed (WinVerifyTrust returned 0x{:08X}; unsigned "
            "files report 0x800B0100, TRUST_E_NOSIGNATURE). Install the official signed wintun 0.14.1 DLL.",
            untrusted_path(canonical), status));
    }
    return {};
}

Status check_wintun_signer(const std::filesystem::path& canonical, const std::u16string& wide_path) {
    const std::string shown = escape_untrusted_path(canonical);
    auto sig = platform::read_embedded_signature(wide_path);
    if (!sig) {
        return fail(system_error(sig.error()).context(fmt::format("Failed to read the PKCS#7 signature of {}", shown)));
    }
    if (sig->signers.empty()) return fail(make_error("Refusing to load {}: signature contains no signer.", shown));
    // Only the first signer decides; a second signature is never a way in.
    const auto& first = sig->signers.front();
    if (!first.certificate_found) {
        return fail(make_error("Refusing to load {}: signer certificate not found in the signature.", shown));
    }
    // The name comes through a buffer of 256 units, its terminating NUL included.
    std::u16string_view units(first.common_name);
    units = units.substr(0, 255);
    if (units.empty()) return fail(make_error("Refusing to load {}: signer certificate has no common name.", shown));
    const std::string name = platform::utf16_to_utf8_lossy(units);
    if (name != kWintunSigner) {
        return fail(make_error("Refusing to load {}: signer '{}' is not exactly the expected wintun signer ({}).", shown,
                               name, kWintunSigner));
    }
    return {};
}

Status verify_wintun_signature(const std::filesystem::path& canonical) {
    const std::u16string w = wide(canonical);
    if (auto r = win_verify_trust(canonical, w); !r) return r;
    return check_wintun_signer(canonical, w);
}

Result<platform::LoadedLibrary> load_wintun_library(const std::filesystem::path& canonical, bool overridden) {
    // A library from an arbitrary folder must not pull its dependencies from that folder.
    const std::uint32_t flags = overridden ? platform::kLoadLibrarySearchSystem32
                                           : platform::kLoadLibrarySearchDllLoadDir | platform::kLoadLibrarySearchSystem32;
    auto lib = platform::LoadedLibrary::load(canonical, flags);
    if (!lib) return fail(system_error(lib.error()).context(fmt::format("Failed to load {}", untrusted_path(canonical))));
    return std::move(lib).value();
}

Result<VerifiedWintun> locate_and_verify_wintun(const WintunChecks& checks) {
    std::filesystem::path found;
    const auto override_path = wintun_dll_override();
    if (override_path) {
        found = *override_path;
    } else {
        auto exe = checks.current_executable();
        if (!exe) return fail(std::move(exe).error().context("Failed to locate current executable"));
        if (!exe->has_parent_path() || exe->parent_path() == *exe) {
            return fail(Error("Executable has no parent directory"));
        }
        found = exe->parent_path() / kWintunFileName;
    }

    // An empty path is no file; realpath would take it for an error of its own.
    auto canonical = found.empty() ? Result<std::filesystem::path, platform::SystemError>(
                                         fail(platform::SystemError{platform::kErrorPathNotFound}))
                                   : platform::final_path(found);
    if (!canonical) {
        return fail(system_error(canonical.error())
                        .context(fmt::format("wintun.dll not found or not readable: {}", untrusted_path(found))));
    }
    const std::filesystem::path path = *canonical;

    if (!override_path) {
        if (auto r = check_wintun_directory(path, checks); !r) return fail(std::move(r).error());
    }
    auto file = open_wintun_file(path);
    if (!file) return fail(std::move(file).error());
    if (auto r = verify_wintun_digest(*file, path, checks.pinned_sha256); !r) return fail(std::move(r).error());
    if (auto r = verify_wintun_signature(path); !r) return fail(std::move(r).error());
    auto module = load_wintun_library(path, override_path.has_value());
    if (!module) return fail(std::move(module).error());
    return VerifiedWintun{std::move(module).value(), std::move(file).value(), path};
}

}  // namespace nolt::client
