// TOML text into the record tree. toml++ throws on a syntax error; the exception stops
// here and becomes a ReadError.
#include "common/record.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <optional>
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

// Fills `v` from `n`, whom `depth` tables and arrays hold. False, with `error` set, when
// a table or array sits deeper than kMaxNesting.
bool convert(const toml::node& n, std::size_t depth, Value& v, std::optional<ReadError>& error) {
    v.format = Format::Toml;
    v.pos = position_of(n.source());
    if ((n.is_table() || n.is_array()) && depth >= kMaxNesting) {
        error = ReadError{"recursion limit exceeded", v.pos};
        return false;
    }
    switch (n.type()) {
        case toml::node_type::table: {
            const auto& t = *n.as_table();
            v.kind = Value::Kind::Object;
            // toml++ ends a table's region at its header; point at where the table begins.
            v.end = v.pos;
            for (const auto& [k, child] : t) {
                Member& m = v.members.emplace_back(Member{std::string(k.str()), position_of(k.source()), Value{}});
                if (!convert(child, depth + 1, m.value, error)) return false;
            }
            // toml++ keeps keys sorted; records want the order of the document.
            std::stable_sort(v.members.begin(), v.members.end(), [](const Member& a, const Member& b) {
                return before(a.key_pos, b.key_pos);
            });
            break;
        }
        case toml::node_type::array: {
            v.kind = Value::Kind::Array;
            v.end = end_of(n.source());
            for (const auto& child : *n.as_array())
                if (!convert(child, depth + 1, v.items.emplace_back(), error)) return false;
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
    return true;
}

// toml++ recurses over the nesting itself, while parsing and when freeing its tree, so
// a document tens of thousands of levels deep would overflow the stack before
// `convert` could count them. This bounds the depth from the text alone (never below
// the true depth: every level needs a dot, a bracket or a brace outside strings and
// comments) and tells where the bound first passes `limit`.
std::optional<Position> deeper_than(std::string_view t, std::size_t limit) {
    std::size_t header = 0, open = 0, dots = 0, line_begin = 0;
    std::uint32_t line = 1;
    bool line_start = true, in_header = false;
    auto new_line = [&](std::size_t i) {
        ++line;
        line_begin = i + 1;
    };
    // From the opening quote to the closing one (the index of its last quote).
    auto skip_string = [&](std::size_t& i) {
        const std::string_view quotes(&t[i], 1);
        const bool triple = t.substr(i, 3) == std::string(3, t[i]);
        for (i += triple ? 3 : 1; i < t.size(); ++i) {
            if (t[i] == '\\' && quotes == "\"") ++i;
            else if (t[i] == '\n') new_line(i);
            else if (t[i] == quotes[0] && (!triple || t.substr(i, 3) == std::string(3, t[i]))) {
                if (triple) i += 2;
                return;
            }
        }
    };
    for (std::size_t i = 0; i < t.size(); ++i) {
        switch (t[i]) {
            case '#':
                while (i + 1 < t.size() && t[i + 1] != '\n') ++i;
                continue;
            case '\n':
                new_line(i);
                dots = 0;
                line_start = true;
                continue;
            case ' ':
            case '\t':
            case '\r': continue;
            case '"':
            case '\'': skip_string(i); break;
            case '[':
                if (in_header) break;
                if (open == 0 && line_start) in_header = true;
                else ++open;
                dots = 0;
                break;
            case '{':
                ++open;
                dots = 0;
                break;
            case ']':
            case '}':
                // A header names tables below the root, the last of them maybe in an array.
                if (in_header) header = dots + 2, in_header = false;
                else if (open > 0) --open;
                dots = 0;
                break;
            case ',':
            case '=': dots = 0; break;
            case '.': ++dots; break;
            default: break;
        }
        line_start = false;
        const std::size_t bound = 1 + (in_header ? dots : header + open + dots);
        if (bound > limit) return Position{line, static_cast<std::uint32_t>(i - line_begin + 1)};
    }
    return std::nullopt;
}

}  // namespace

Result<Value, ReadError> parse_toml(std::string_view text) {
    // Far deeper than any document `convert` accepts; the bound may overcount a little.
    if (auto where = deeper_than(text, 8 * kMaxNesting)) return fail(ReadError{"recursion limit exceeded", *where});
    try {
        toml::table root = toml::parse(text);
        Value v;
        std::optional<ReadError> too_deep;
        if (!convert(root, 0, v, too_deep)) return fail(std::move(*too_deep));
        if (!v.pos.known()) v.pos = v.end = {1, 1};
        return v;
    } catch (const toml::parse_error& e) {
        return fail(ReadError{std::string(e.description()), position_of(e.source())});
    }
}

}  // namespace nolt::record
