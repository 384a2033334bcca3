#include "common/error.hpp"

#include <algorithm>

namespace nolt {

Error Error::from_chain(std::vector<std::string> outermost_first) {
    Error e;
    std::reverse(outermost_first.begin(), outermost_first.end());
    e.chain_ = std::move(outermost_first);
    return e;
}

Error Error::context(std::string message) const& {
    Error e = *this;
    e.chain_.push_back(std::move(message));
    return e;
}

Error Error::context(std::string message) && {
    chain_.push_back(std::move(message));
    return std::move(*this);
}

const std::string& Error::message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.back();
}

std::vector<std::string> Error::chain() const { return {chain_.rbegin(), chain_.rend()}; }

std::vector<std::string> Error::causes() const {
    if (chain_.size() < 2) return {};
    return {chain_.rbegin() + 1, chain_.rend()};
}

std::string Error::format_chain() const {
    std::string out = message();
    auto causes_list = causes();
    if (causes_list.empty()) return out;
    out += "\n\nCaused by:";
    if (causes_list.size() == 1) {
        out += "\n    " + causes_list.front();
        return out;
    }
    for (std::size_t i = 0; i < causes_list.size(); ++i) {
        out += fmt::format("\n{:>5}: {}", i, causes_list[i]);
    }
    return out;
}

std::string Error::one_line() const {
    std::string out;
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
        if (!out.empty()) out += ": ";
        out += *it;
    }
    return out;
}

}  // namespace nolt
