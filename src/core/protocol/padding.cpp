#include "common/boringssl.hpp"

#include "core/protocol/padding.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>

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

std::size_t padded_size(std::size_t n) {
    return std::min((n + 2 + kPaddingBucket - 1) / kPaddingBucket * kPaddingBucket, kPaddingMax);
}

Result<void, PaddingError> pad_tail(std::vector<std::uint8_t>& buffer, std::size_t from) {
    const std::size_t n = buffer.size() - from;
    if (n == 0) {
        const std::size_t f = kPaddingBucket - 2;
        buffer.resize(from + f, 0);
        buffer.push_back(static_cast<std::uint8_t>(f >> 8));
        buffer.push_back(static_cast<std::uint8_t>(f));
        return {};
    }
    const std::size_t bucket = padded_size(n);
    const std::size_t room = bucket - 2;
    if (n > room) return fail(PaddingError::too_large(n, room));
    const std::size_t f = room - n;

    buffer.reserve(from + bucket);
    buffer.resize(from + room);
    // BoringSSL's generator is seeded from the operating system and aborts the process
    // rather than hand out weaker bytes.
    if (f > 0) RAND_bytes(buffer.data() + from + n, f);
    buffer.push_back(static_cast<std::uint8_t>(f >> 8));
    buffer.push_back(static_cast<std::uint8_t>(f));
    return {};
}

Result<std::vector<std::uint8_t>, PaddingError> pad(std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out;
    if (data.size() <= kPaddingMaxInput)
        out.reserve(padded_size(data.size()));
    out.assign(data.begin(), data.end());
    auto padded = pad_tail(out, 0);
    if (!padded) return fail(std::move(padded).error());
    return out;
}

Result<std::span<const std::uint8_t>, PaddingError> unpadded(std::span<const std::uint8_t> padded) {
    const std::size_t n = padded.size();
    if (n < 2) return fail(PaddingError::too_short());
    const std::size_t f = static_cast<std::size_t>(padded[n - 2]) << 8 | padded[n - 1];
    if (f > n - 2) return fail(PaddingError::invalid_length());
    return padded.first(n - 2 - f);
}

Result<std::vector<std::uint8_t>, PaddingError> unpad(std::span<const std::uint8_t> padded) {
    auto data = unpadded(padded);
    if (!data) return fail(std::move(data).error());
    return std::vector<std::uint8_t>(data->begin(), data->end());
}

}  // namespace nolt::core
