#include "split_tunnel/name_set.hpp"

#include <algorithm>
#include <cstring>

namespace nolt::split_tunnel {

namespace {

// Large enough that a list at its cap takes a few dozen blocks, small enough that a short
// list wastes little.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

}  // namespace

NameSet::NameSet(std::initializer_list<std::string_view> names) {
    for (auto name : names) insert(name);
}

NameSet::NameSet(const NameSet& other) {
    names_.reserve(other.size());
    for (auto name : other.names_) insert(name);
}

NameSet& NameSet::operator=(const NameSet& other) {
    if (this != &other) *this = NameSet(other);
    return *this;
}

bool NameSet::insert(std::string_view name) {
    if (names_.contains(name)) return false;
    if (block_used_ + name.size() > block_size_) {
        block_size_ = std::max(kBlockBytes, name.size());
        blocks_.emplace_back(std::make_unique_for_overwrite<char[]>(block_size_));
        block_used_ = 0;
    }
    char* kept = blocks_.back().get() + block_used_;
    if (!name.empty()) std::memcpy(kept, name.data(), name.size());
    block_used_ += name.size();
    names_.insert(std::string_view(kept, name.size()));
    return true;
}

bool NameSet::operator==(const NameSet& other) const {
    if (size() != other.size()) return false;
    return std::all_of(names_.begin(), names_.end(), [&](std::string_view n) { return other.contains(n); });
}

}  // namespace nolt::split_tunnel
