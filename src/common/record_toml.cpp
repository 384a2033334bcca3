// TOML text into the record tree. toml++ throws on a syntax error; the exception stops
// here and becomes a ReadError.
#include "common/record.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <sstream>

namespace nolt::record {

namespace {

Position position_of(const toml::source_region& r) {
    return {static_cast<std::uint32_t>(r.begin.line), static_cast<std::uint32_t>(r.begin.column)};
}
Position end_of(const toml::source_region& r) {
    return {static_cast<std::uint32_t>(r.end.line), static_cast<std::uint32_t>(r.end.column)};
}

bool before(const Position& a, const Position& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
}

Value convert(const toml::node& n) {
    Value v;
    v.format = Format::Toml;
    v.pos = position_of(n.source());
    switch (n.type()) {
        case toml::node_type::table: {
            const auto& t = *n.as_table();
            v.kind = Value::Kind::Object;
            // toml++ ends a table's region at its header; point at where the table begins.
            v.end = v.pos;
            for (const auto& [k, child] : t)
                v.members.push_back(Member{std::string(k.str()), position_of(k.source()), convert(child)});
            // toml++ keeps keys sorted; records want the order of the document.
            std::stable_sort(v.members.begin(), v.members.end(), [](const Member& a, const Member& b) {
                return before(a.key_pos, b.key_pos);
            });
            break;
        }
        case toml::node_type::array: {
            v.kind = Value::Kind::Array;
            v.end = end_of(n.source());
            for (const auto& child : *n.as_array()) v.items.push_back(convert(child));
            break;
        }
        case toml::node_type::string:
            v.kind = Value::Kind::String;
            v.text = std::string(n.as_string()->get());
            break;
        case toml::node_type::integer: {
            v.kind = Value::Kind::Integer;
            std::int64_t i = n.as_integer()->get();
            v.negative = i < 0;
            v.magnitude = i < 0 ? static_cast<std::uint64_t>(-(i + 1)) + 1 : static_cast<std::uint64_t>(i);
            break;
        }
        case toml::node_type::floating_point:
            v.kind = Value::Kind::Float;
            v.number = n.as_floating_point()->get();
            break;
        case toml::node_type::boolean:
            v.kind = Value::Kind::Bool;
            v.boolean = n.as_boolean()->get();
            break;
        default: {  // date, time, date-time
            v.kind = Value::Kind::DateTime;
            std::ostringstream s;
            n.visit([&](const auto& x) { s << x; });
            v.text = s.str();
            break;
        }
    }
    return v;
}

}  // namespace

Result<Value, ReadError> parse_toml(std::string_view text) {
    try {
        toml::table root = toml::parse(text);
        Value v = convert(root);
        if (!v.pos.known()) v.pos = v.end = {1, 1};
        return v;
    } catch (const toml::parse_error& e) {
        return fail(ReadError{std::string(e.description()), position_of(e.source())});
    }
}

}  // namespace nolt::record
