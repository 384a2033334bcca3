#pragma once
// A set of names looked up by std::string_view, built for lists of millions: the names lie
// one after another in a few large blocks and the table is one flat array, so building a
// list makes no allocation per name, and letting it go is a handful of frees however long
// it is (a node per name took seconds to free at a list's cap, on the way out of a stop).
#include <boost/unordered/unordered_flat_set.hpp>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

namespace nolt::split_tunnel {

class NameSet {
public:
    NameSet() = default;
    NameSet(std::initializer_list<std::string_view> names);
    NameSet(NameSet&&) noexcept = default;
    NameSet& operator=(NameSet&&) noexcept = default;
    // A copy holds its own blocks.
    NameSet(const NameSet& other);
    NameSet& operator=(const NameSet& other);

    // True when the name was not in the set yet.
    bool insert(std::string_view name);
    bool contains(std::string_view name) const { return names_.contains(name); }
    std::size_t size() const { return names_.size(); }
    bool empty() const { return names_.empty(); }
    // The same names, whatever the order.
    bool operator==(const NameSet& other) const;

private:
    struct Hash {
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    // Every name in the set points into these; a block never moves once made.
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t block_used_ = 0, block_size_ = 0;
    boost::unordered_flat_set<std::string_view, Hash> names_;
};

}  // namespace nolt::split_tunnel
