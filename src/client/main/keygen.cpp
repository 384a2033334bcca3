#include "client/main/keygen.hpp"

#include "client/config/file_text.hpp"
#include "client/main/leftovers.hpp"
#include "common/codec.hpp"
#include "common/debug_text.hpp"
#include "common/log.hpp"
#include "common/secret.hpp"
#include "core/crypto/identity.hpp"
#include "common/untrusted.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace nolt::client {

NOLT_LOG_TARGET("nolt::keygen");

namespace {

constexpr std::string_view kPublicKeyHeader = "N-OLT-PUBLICKEY-v1";

// Wipes a text that held secret material when it goes out of scope.
struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { secure_wipe(text.data(), text.size()); }
};

}  // namespace

Status run_keygen(const std::filesystem::path& output) {
    const auto identity = core::IdentityKeyPair::generate();
    std::string seed = base64_encode(identity.secret_bytes().span());
    WipeOnExit wipe_seed{seed};
    std::string text;
    text.reserve(core::kIdentityFileTag.size() + 2 * 44 + 3);
    WipeOnExit wipe_text{text};
    text.append(core::kIdentityFileTag).append("\n");
    text.append(base64_encode(identity.verifying_key())).append("\n");
    text.append(seed).append("\n");

    // Whoever reads this file holds the identity: owner-only from the first byte. A
    // killed earlier keygen may have left a seed in a temporary file: it goes first.
    remove_leftover_temp_files({output});
    if (auto written = replace_file(output, text, 0600); !written)
        return fail(std::move(written).error().context(
            fmt::format("Failed to write identity key file: {}", debug_quoted(escape_untrusted_path(output)))));
    NOLT_INFO("Generated identity key: {}", untrusted_path(output));
    return {};
}

Status run_pubkey(const std::filesystem::path& key, const std::filesystem::path& output) {
    auto read = read_utf8_file(key, core::kIdentityKeyFileMaxBytes, core::kIdentityKeyFileWhat);
    if (!read)
        return fail(std::move(read).error().context(
            fmt::format("Failed to read identity key file: {}", debug_quoted(escape_untrusted_path(key)))));
    std::string text = std::move(read).value();
    WipeOnExit wipe_text{text};
    const auto lines = core::identity_file_lines(text);
    if (lines.size() < 3 || lines[0] != core::kIdentityFileTag)
        return fail(make_error("Invalid key file format: {}", debug_quoted(escape_untrusted_path(key))));

    std::string out;
    out.append(kPublicKeyHeader).append("\n").append(lines[1]).append("\n");
    remove_leftover_temp_files({output});
    if (auto written = replace_file(output, out, 0644); !written)
        return fail(std::move(written).error().context(
            fmt::format("Failed to write public key file: {}", debug_quoted(escape_untrusted_path(output)))));
    NOLT_INFO("Extracted public key to: {}", untrusted_path(output));
    return {};
}

}  // namespace nolt::client
