#pragma once
// Length padding of tunnel plaintexts: the padded form is always a multiple of 1024
// bytes from 1024 to 16384, so a ciphertext's length tells only a size bucket.
// Layout: input, fill, then the fill length as a big-endian u16.
#include "common/error.hpp"
#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace nolt::core {

inline constexpr std::size_t kPaddingBucket = 1024;
inline constexpr std::size_t kPaddingMax = 16384;
inline constexpr std::size_t kPaddingMaxInput = kPaddingMax - 2;

class PaddingError {
public:
    enum class Kind { TooShort, InvalidLength, TooLarge };

    PaddingError() = default;
    static PaddingError too_short() { return PaddingError(Kind::TooShort, 0, 0); }
    static PaddingError invalid_length() { return PaddingError(Kind::InvalidLength, 0, 0); }
    static PaddingError too_large(std::size_t size, std::size_t max) { return PaddingError(Kind::TooLarge, size, max); }

    Kind kind() const { return kind_; }
    std::size_t size() const { return size_; }
    std::size_t max() const { return max_; }
    std::string display() const;  // e.g. "invalid padding length"
    std::string debug() const;    // e.g. TooLarge { size: 16383, max: 16382 }
    operator nolt::Error() const { return nolt::Error(display()); }  // NOLINT: callers add context

    bool operator==(const PaddingError&) const = default;

private:
    PaddingError(Kind k, std::size_t size, std::size_t max) : kind_(k), size_(size), max_(max) {}
    Kind kind_ = Kind::TooShort;
    std::size_t size_ = 0;
    std::size_t max_ = 0;
};

// The length `n` bytes take once padded: the bucket above them and their trailer, at
// most kPaddingMax.
std::size_t padded_size(std::size_t n);
// The padded form in a new vector of exactly the bucket size. Fails only with TooLarge
// (inputs over 16382 bytes). The fill is random, except for the empty input's zeros.
Result<std::vector<std::uint8_t>, PaddingError> pad(std::span<const std::uint8_t> data);
// A copy of the data part. Fails with TooShort (under 2 bytes) or InvalidLength (the
// trailer claims more fill than there is); checks nothing else.
Result<std::vector<std::uint8_t>, PaddingError> unpad(std::span<const std::uint8_t> padded);

// The same two in place. pad_tail pads the bytes of `buffer` from `from` to its end by
// appending fill and trailer (room reserved up front spares an allocation); on failure
// the buffer is left as it was. unpadded gives the data part as a view of `padded`.
Result<void, PaddingError> pad_tail(std::vector<std::uint8_t>& buffer, std::size_t from);
Result<std::span<const std::uint8_t>, PaddingError> unpadded(std::span<const std::uint8_t> padded);

}  // namespace nolt::core
