#include "client/main/keygen.hpp"

#include "client/config/file_text.hpp"
#include "client/main/leftovers.hpp"
#include "common/codec.hpp"
#include "common/debug_text.hpp"
#include "common/log.hpp"
#include "common/secret.hpp"
#include "core/crypto/identity.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace nolt::client {

NOLT_LOG_TARGET("nolt::keygen");

namespace {

constexpr std::string_view kIdentityHeader = "N-OLT-IDENTITY-v1";
constexpr std::string_view kPublicKeyHeader = "N-OLT-PUBLICKEY-v1";

// Lines end at "\n"; a "\r" before it is not part of the line, and a final "\n" does
// not start another line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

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
    text.reserve(kIdentityHeader.size() + 2 * 44 + 3);
    WipeOnExit wipe_text{text};
    text.append(kIdentityHeader).append("\n");
    text.append(base64_encode(identity.verifying_key())).append("\n");
    text.append(seed).append("\n");

    // Whoever reads this file holds the identity: owner-only from the first byte. A
    // killed earlier keygen may have left a seed in a temporary file: it goes first.
    remove_leftover_temp_files({output});
    if (auto written = replace_file(output, text, 0600); !written)
        return fail(std::move(written).error().context(
            fmt::format("Failed to write identity key file: {}", debug_quoted(output.string()))));
    NOLT_INFO("Generated identity key: {}", output.string());
    return {};
}

Status run_pubkey(const std::filesystem::path& key, const std::filesystem::path& output) {
    auto read = read_utf8_file(key);
    if (!read)
        return fail(std::move(read).error().context(
            fmt::format("Failed to read identity key file: {}", debug_quoted(key.string()))));
    std::string text = std::move(read).value();
    WipeOnExit wipe_text{text};
    const auto lines = split_lines(text);
    if (lines.size() < 3 || lines[0] != kIdentityHeader)
        return fail(make_error("Invalid key file format: {}", debug_quoted(key.string())));

    std::string out;
    out.append(kPublicKeyHeader).append("\n").append(lines[1]).append("\n");
    remove_leftover_temp_files({output});
    if (auto written = replace_file(output, out, 0644); !written)
        return fail(std::move(written).error().context(
            fmt::format("Failed to write public key file: {}", debug_quoted(output.string()))));
    NOLT_INFO("Extracted public key to: {}", output.string());
    return {};
}

}  // namespace nolt::client
