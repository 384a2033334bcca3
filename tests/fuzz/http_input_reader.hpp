#pragma once
// A ByteReader over the fuzzer's bytes, handing them out in pieces of a size the input
// chooses, so the reader's joins and splits across fills are reached.
#include "client/proxy/http_proxy.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace nolt::fuzz {

class InputReader : public client::ByteReader {
public:
    // `piece` 0: everything in one fill.
    InputReader(std::string_view bytes, std::size_t piece) : rest_(bytes), piece_(piece) {}
    // Bytes handed to the reader so far.
    std::size_t handed_out() const { return handed_; }
    bool at_end() const { return rest_.empty(); }

protected:
    awaitable<Result<std::size_t>> fill(std::string& buf) override {
        const std::size_t n = piece_ == 0 ? rest_.size() : std::min(piece_, rest_.size());
        buf.append(rest_.substr(0, n));
        rest_.remove_prefix(n);
        handed_ += n;
        co_return n;
    }

private:
    std::string_view rest_;
    std::size_t piece_;
    std::size_t handed_ = 0;
};

}  // namespace nolt::fuzz
