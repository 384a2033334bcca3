#pragma once
// An immutable byte buffer shared by reference count. Copies and slices share the one
// allocation, so a payload can travel between tasks and be cut without copying; the
// bytes never change once wrapped, so sharing needs no lock.
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace nolt {

class Bytes {
public:
    Bytes() = default;
    // Takes the vector over without copying its bytes.
    Bytes(std::vector<std::uint8_t>&& v)  // NOLINT: implicit so that owned vectors pass as Bytes
        : owner_(std::make_shared<const std::vector<std::uint8_t>>(std::move(v))),
          data_(owner_->data()),
          size_(owner_->size()) {}
    // Shares bytes inside a buffer someone else owns (a pooled one): no copy here.
    Bytes(std::shared_ptr<const std::vector<std::uint8_t>> owner, std::span<const std::uint8_t> part)
        : owner_(std::move(owner)), data_(part.data()), size_(part.size()) {}
    static Bytes copy_from(std::span<const std::uint8_t> s) {
        return Bytes(std::vector<std::uint8_t>(s.begin(), s.end()));
    }
    static Bytes copy_from(std::string_view s) {
        return Bytes(std::vector<std::uint8_t>(s.begin(), s.end()));
    }

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::uint8_t operator[](std::size_t i) const { assert(i < size_); return data_[i]; }
    const std::uint8_t* begin() const { return data_; }
    const std::uint8_t* end() const { return data_ + size_; }
    std::span<const std::uint8_t> span() const { return {data_, size_}; }
    operator std::span<const std::uint8_t>() const { return span(); }  // NOLINT

    // The bytes [offset, offset + len) sharing this buffer; the range must lie inside.
    Bytes slice(std::size_t offset, std::size_t len) const {
        assert(offset <= size_ && len <= size_ - offset);
        Bytes b;
        b.owner_ = owner_;
        b.data_ = data_ + offset;
        b.size_ = len;
        return b;
    }
    Bytes slice(std::size_t offset) const { return slice(offset, size_ - offset); }

    std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }

    friend bool operator==(const Bytes& a, const Bytes& b) {
        return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    std::shared_ptr<const std::vector<std::uint8_t>> owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace nolt
