#pragma once
// Secret bytes that overwrite themselves when released, and the constant-time
// comparison for secrets and MACs.
#include "common/boringssl.hpp"

#include <openssl/crypto.h>
#include <openssl/mem.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace nolt {

inline void secure_wipe(void* p, std::size_t n) {
    if (n != 0) OPENSSL_cleanse(p, n);
}

// Equal lengths and equal bytes; the time taken does not depend on where they differ.
inline bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A fixed-size secret held inline (keys, chain keys, seeds). Copies are independent
// and each copy wipes itself.
template <std::size_t N>
class SecretArray {
public:
    SecretArray() { bytes_.fill(0); }
    explicit SecretArray(std::span<const std::uint8_t, N> src) {
        for (std::size_t i = 0; i < N; ++i) bytes_[i] = src[i];
    }
    // Takes over a plain array and wipes the source.
    static SecretArray take(std::array<std::uint8_t, N>& src) {
        SecretArray s{std::span<const std::uint8_t, N>(src)};
        secure_wipe(src.data(), N);
        return s;
    }
    SecretArray(const SecretArray&) = default;
    SecretArray& operator=(const SecretArray&) = default;
    ~SecretArray() { secure_wipe(bytes_.data(), N); }

    static constexpr std::size_t size() { return N; }
    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::span<std::uint8_t, N> span() { return bytes_; }
    std::span<const std::uint8_t, N> span() const { return bytes_; }
    std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
    std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

    // Constant time.
    friend bool operator==(const SecretArray& a, const SecretArray& b) {
        return CRYPTO_memcmp(a.bytes_.data(), b.bytes_.data(), N) == 0;
    }

private:
    std::array<std::uint8_t, N> bytes_;
};

// A secret of any length. Its buffer never grows after construction (growth would
// leave an unwiped copy behind), so it offers no append.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t n) : bytes_(n, 0) {}
    explicit SecretBytes(std::span<const std::uint8_t> src) : bytes_(src.begin(), src.end()) {}
    // Takes over the vector's buffer; nothing to wipe in the moved-from vector.
    explicit SecretBytes(std::vector<std::uint8_t>&& src) : bytes_(std::move(src)) {}
    SecretBytes(const SecretBytes&) = default;
    SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
    SecretBytes& operator=(const SecretBytes& o) {
        if (this != &o) {
            wipe();
            bytes_ = o.bytes_;
        }
        return *this;
    }
    SecretBytes& operator=(SecretBytes&& o) noexcept {
        if (this != &o) {
            wipe();
            bytes_ = std::move(o.bytes_);
            o.bytes_.clear();
        }
        return *this;
    }
    ~SecretBytes() { wipe(); }

    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::span<std::uint8_t> span() { return bytes_; }
    std::span<const std::uint8_t> span() const { return bytes_; }
    std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
    std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

    // Constant time for equal lengths.
    friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
        return constant_time_equal(a.span(), b.span());
    }

private:
    void wipe() {
        secure_wipe(bytes_.data(), bytes_.size());
        bytes_.clear();
    }
    std::vector<std::uint8_t> bytes_;
};

}  // namespace nolt
