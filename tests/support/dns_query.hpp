#pragma once
// A DNS question as a stub resolver sends it: one question, recursion desired (or, with
// `response`, the same bytes flagged as an answer, which a proxy must not take as a query).
#include <cstdint>
#include <string_view>
#include <vector>

namespace nolt::testing {

inline std::vector<std::uint8_t> dns_query(std::uint16_t id, std::string_view name, std::uint16_t qtype,
                                           bool response = false) {
    std::vector<std::uint8_t> q = {std::uint8_t(id >> 8), std::uint8_t(id), std::uint8_t(response ? 0x81 : 1), 0, 0, 1,
                                   0, 0, 0, 0, 0, 0};
    for (std::size_t start = 0;;) {
        const auto dot = name.find('.', start);
        const auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        q.push_back(std::uint8_t(label.size()));
        q.insert(q.end(), label.begin(), label.end());
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    q.insert(q.end(), {0, std::uint8_t(qtype >> 8), std::uint8_t(qtype), 0, 1});
    return q;
}

}  // namespace nolt::testing
