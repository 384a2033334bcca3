/*
 * Builds an identity pair from a 32-byte seed, taken from the random generator or from a key file.
 * For a file, load_identity_key_file reads and holds the bytes, parse_identity_key_file finds and
 * decodes the seed line, and from_seed builds the pair. from_seed derives both public keys itself,
 * so a public key written in the file never ends up in the pair.
 */
#include "common/boringssl.hpp"

#include "core/crypto/identity.hpp"

#include "common/binary.hpp"
#include "common/codec.hpp"
#include "platform/file.hpp"
#include "core/crypto/primitives.hpp"

#include <openssl/curve25519.h>

#include <string>
#include <string_view>
#include <vector>

namespace nolt::core {

namespace {

constexpr std::string_view kTaggedPublicPrefix = "ed25519:";

}  // namespace

// The views point into `text`, which must outlive them. Blank lines count as lines: "a\r\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string_view> identity_file_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

IdentityKeyPair IdentityKeyPair::generate() {
    SecretArray<32> seed;
    random_bytes(seed.span());
    return from_seed(seed.span());
}

IdentityKeyPair IdentityKeyPair::from_seed(std::span<const std::uint8_t, 32> seed) {
    IdentityKeyPair kp;
    // Stored first, because both derivations below read it back from the pair.
    kp.seed_ = SecretArray<32>(seed);
    SecretArray<64> expanded;  // seed || public key, as BoringSSL lays out a private key
    ED25519_keypair_from_seed(kp.public_key_.data(), expanded.data(), kp.seed_.data());
    kp.x25519_public_ = x25519_public_from_secret(identity_x25519_secret(kp));
    return kp;
}

X25519Secret identity_x25519_secret(const IdentityKeyPair& identity) {
    X25519Secret s(identity.secret_bytes().span());
    // Clears the low three bits, clears bit 255 and sets bit 254: a first byte of AF becomes A8
    // and a last byte of 85 becomes 45. The pair's own seed stays unclamped.
    s[0] &= 0xF8;
    s[31] &= 0x7F;
    s[31] |= 0x40;
    return s;
}

CoreResult<IdentityKeyPair> parse_identity_key_file(std::span<const std::uint8_t> content) {
    if (bin::utf8_error(content)) return fail(CoreError::invalid_key("stream did not contain valid UTF-8"));
    std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
    auto lines = identity_file_lines(text);
    if (lines.empty() || lines[0] != kIdentityFileTag)
        return fail(CoreError::invalid_key("Invalid identity key file format"));

    std::string_view seed_text;
    if (lines.size() >= 4 && lines[1].starts_with(kTaggedPublicPrefix)) {
        // The tagged public key must decode, though the pair is always rebuilt from the seed.
        auto pub = base64_decode(trim_unicode_whitespace(lines[1].substr(kTaggedPublicPrefix.size())));
        if (!pub) return fail(CoreError::from_base64(pub.error()));
        seed_text = trim_unicode_whitespace(lines[3]);
    } else if (lines.size() < 3) {
        return fail(CoreError::invalid_key("Invalid identity key file: too few lines"));
    } else {
        seed_text = trim_unicode_whitespace(lines[2]);
    }

    auto decoded = base64_decode(seed_text);
    if (!decoded) return fail(CoreError::from_base64(decoded.error()));
    SecretBytes seed(std::move(*decoded));
    // Must precede the fixed-size span, which would read past the end of a shorter seed.
    if (seed.size() != 32) return fail(CoreError::invalid_key("Invalid signing key length"));
    return IdentityKeyPair::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
}

Result<IdentityKeyPair> load_identity_key_file(const std::filesystem::path& path) {
    auto text = file::read_all(path, kIdentityKeyFileMaxBytes);
    if (!text)
        return fail(Error(file::read_error_message(text.error(), kIdentityKeyFileMaxBytes, kIdentityKeyFileWhat))
                        .context("Failed to read the key file"));
    // Must live until parsing ends, since the line views point into it. The copy has to be made
    // before the plain string is wiped.
    SecretBytes content(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
    secure_wipe(text->data(), text->size());
    auto parsed = parse_identity_key_file(content.span());
    if (!parsed) return fail(static_cast<Error>(parsed.error()));
    return std::move(parsed).value();
}

}  // namespace nolt::core
