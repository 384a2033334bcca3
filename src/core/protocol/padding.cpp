#include "common/boringssl.hpp"

#include "core/protocol/padding.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

namespace nolt::core {

std::string PaddingError::display() const {
    switch (kind_) {
        case Kind::TooShort: return "data too short to contain padding";
        case Kind::InvalidLength: return "invalid padding length";
        case Kind::TooLarge: break;
    }
    return fmt::format("data too large for padding: {} bytes exceeds max {}", size_, max_);
}

std::string PaddingError::debug() const {
    switch (kind_) {
        case Kind::TooShort: return "TooShort";
        case Kind::InvalidLength: return "InvalidLength";
        case Kind::TooLarge: break;
    }
    return fmt::format("TooLarge {{ size: {}, max: {} }}", size_, max_);
}

Result<std::vector<std::uint8_t>, PaddingError> pad(std::span<const std::uint8_t> data) {
    const std::size_t n = data.size();
    if (n == 0) {
        std::vector<std::uint8_t> out(kPaddingBucket, 0);
        const std::size_t f = kPaddingBucket - 2;
        out[kPaddingBucket - 2] = static_cast<std::uint8_t>(f >> 8);
        out[kPaddingBucket - 1] = static_cast<std::uint8_t>(f);
        return out;
    }
    std::size_t bucket = (n + 2 + kPaddingBucket - 1) / kPaddingBucket * kPaddingBucket;
    if (bucket > kPaddingMax) bucket = kPaddingMax;
    const std::size_t room = bucket - 2;
    if (n > room) return fail(PaddingError::too_large(n, room));
    const std::size_t f = room - n;

    std::vector<std::uint8_t> out;
    out.reserve(bucket);
    out.insert(out.end(), data.begin(), data.end());
    out.resize(room);
    // BoringSSL's generator is seeded from the operating system and aborts the process
    // rather than hand out weaker bytes.
    if (f > 0) RAND_bytes(out.data() + n, f);
    out.push_back(static_cast<std::uint8_t>(f >> 8));
    out.push_back(static_cast<std::uint8_t>(f));
    return out;
}

Result<std::vector<std::uint8_t>, PaddingError> unpad(std::span<const std::uint8_t> padded) {
    const std::size_t n = padded.size();
    if (n < 2) return fail(PaddingError::too_short());
    const std::size_t f = static_cast<std::size_t>(padded[n - 2]) << 8 | padded[n - 1];
    if (f > n - 2) return fail(PaddingError::invalid_length());
    return std::vector<std::uint8_t>(padded.begin(), padded.begin() + static_cast<std::ptrdiff_t>(n - 2 - f));
}

}  // namespace nolt::core
