/*
 * Turns record-tree values into the wording of reader errors, builds those errors, and writes JSON
 * text. The error builders pair a message with a position, mostly by way of the found value's own
 * description, and the variant helpers choose wording and position by the document's format. The
 * JSON writer appends to one string and keeps a stack of open containers, from which it works out
 * commas and indentation. It checks no nesting itself: the caller must pair each begin with its
 * end and follow each key with one value.
 */
#include "common/record.hpp"

#include "common/debug_text.hpp"
#include "common/untrusted.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>

#include <cmath>

namespace nolt::record {

namespace {

// Keeps a float recognisable as one: 2.0 formats as "2" and gets ".0" appended, while "1.5" and
// "1e+20" already carry a mark. Infinity and NaN are left alone, or they would come out as
// "inf.0".
std::string float_text(double d) {
    std::string s = fmt::format("{}", d);
    if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

void append_escaped(std::string& out, std::string_view s) {
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative, pass
    // the `< 0x20` test and be escaped. As it is, UTF-8 sequences are copied through unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u{:04x}", c);
                else out += static_cast<char>(c);
        }
    }
}

}  // namespace

std::string Value::unexpected() const {
    switch (kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return fmt::format("boolean `{}`", boolean);
        // Sign and magnitude print separately, so the lowest int64, stored as negative with
        // magnitude 9223372036854775808, needs no signed conversion that could overflow.
        case Kind::Integer: return fmt::format("integer `{}{}`", negative ? "-" : "", magnitude);
        case Kind::Float: return fmt::format("floating point `{}`", float_text(number));
        case Kind::String:
            // A string as long as its file: the message keeps its start, so a line stays bounded.
            if (text.size() > kUntrustedLineBytes) {
                // The cut is made on the raw text, before quoting; the count that follows is the
                // size of the whole string.
                const std::string_view start(text.data(), utf8::prefix_length(text, kUntrustedLineBytes));
                return fmt::format("string {}\u2026 ({} bytes in all)", debug_quoted(start), text.size());
            }
            return "string " + debug_quoted(text);
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
        case Kind::DateTime: return fmt::format("date-time `{}`", text);
    }
    return "value";
}

std::string ReadError::to_string() const {
    if (!pos.known()) return message;
    return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

namespace errors {

ReadError invalid_type(const Value& found, std::string_view expected) {
    return {fmt::format("invalid type: {}, expected {}", found.unexpected(), expected), found.pos};
}
ReadError invalid_value(const Value& found, std::string_view expected) {
    return {fmt::format("invalid value: {}, expected {}", found.unexpected(), expected), found.pos};
}
ReadError invalid_length(std::size_t len, std::string_view expected, Position pos) {
    return {fmt::format("invalid length {}, expected {}", len, expected), pos};
}
ReadError missing_field(std::string_view name, Position pos) {
    return {fmt::format("missing field `{}`", name), pos};
}
ReadError duplicate_field(std::string_view name, Position pos) {
    return {fmt::format("duplicate field `{}`", name), pos};
}
ReadError unknown_variant(std::string_view name, std::span<const std::string_view> variants, Position pos) {
    if (variants.empty())
        return {fmt::format("unknown variant `{}`, there are no variants", untrusted(name, kUntrustedLineBytes)), pos};
    std::string list;
    if (variants.size() == 1) list = fmt::format("`{}`", variants[0]);
    else if (variants.size() == 2) list = fmt::format("`{}` or `{}`", variants[0], variants[1]);
    else {
        list = "one of ";
        for (std::size_t i = 0; i < variants.size(); ++i) {
            if (i) list += ", ";
            list += fmt::format("`{}`", variants[i]);
        }
    }
    return {fmt::format("unknown variant `{}`, expected {}", untrusted(name, kUntrustedLineBytes), list), pos};
}
ReadError trailing_characters(Position pos) { return {"trailing characters", pos}; }
ReadError expected_value(Position pos) { return {"expected value", pos}; }
ReadError custom(std::string message, Position pos) { return {std::move(message), pos}; }
ReadError not_a_path(const Value& found, std::string_view key) {
    if (key.empty()) return {fmt::format("{} is no path the system can take: it holds a NUL character", found.unexpected()), found.pos};
    return {fmt::format("`{}` is no path the system can take: {} holds a NUL character", key, found.unexpected()),
            found.pos};
}

}  // namespace errors

namespace detail {
ReadError unit_variant_error(Position pos, std::string_view expected) {
    return {fmt::format("invalid type: unit variant, expected {}", expected), pos};
}
// TOML reports any member count other than one here, at the table's start. JSON reports just the
// empty object, at its closing brace; with `{"A":1,"B":2}` it returns A and leaves B to
// `no_second_member`. The pointer refers into `v.members`, so `v` must outlive it unchanged.
Result<const Member*, ReadError> tagged_member(const Value& v) {
    if (v.members.size() != 1 && v.format == Format::Toml) {
        return fail(ReadError{fmt::format("wanted exactly 1 element, found {} elements", v.members.size()), v.pos});
    }
    if (v.members.empty()) return fail(errors::expected_value(v.end));
    return &v.members.front();
}
ReadStatus no_second_member(const Value& v) {
    if (v.members.size() > 1) return fail(errors::expected_value(v.members[1].key_pos));
    return {};
}
ReadError not_a_variant(const Value& v) {
    if (v.format == Format::Json) return errors::expected_value(v.pos);
    return errors::invalid_type(v, "variant identifier");
}
}  // namespace detail

// ---------------------------------------------------------------------------------------

void JsonWriter::newline() {
    // Call only with `indent_ >= 0`: a negative indent would become a huge size in the cast. With
    // indent 2 and two open levels it writes four spaces.
    out_ += '\n';
    out_.append(levels_.size() * static_cast<std::size_t>(indent_), ' ');
}

// Runs ahead of every key and value. A value after a key adds nothing, since the key has already
// placed the comma and line break.
void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level& l = levels_.back();
    if (!l.empty) out_ += ',';
    l.empty = false;
    if (indent_ >= 0) newline();
}

void JsonWriter::null() {
    before_value();
    out_ += "null";
}
void JsonWriter::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}
void JsonWriter::u64(std::uint64_t v) {
    before_value();
    out_ += fmt::format("{}", v);
}
void JsonWriter::i64(std::int64_t v) {
    before_value();
    out_ += fmt::format("{}", v);
}
void JsonWriter::f64(double v) {
    before_value();
    // JSON has no notation for infinity or NaN.
    out_ += std::isfinite(v) ? float_text(v) : "null";
}
void JsonWriter::string(std::string_view s) {
    before_value();
    out_ += '"';
    append_escaped(out_, s);
    out_ += '"';
}
void JsonWriter::begin_object() {
    before_value();
    out_ += '{';
    // Pushed after `before_value`, so that the comma is decided by the enclosing level and not by
    // this new one.
    levels_.push_back({true});
}
void JsonWriter::key(std::string_view k) {
    before_value();
    out_ += '"';
    append_escaped(out_, k);
    out_ += indent_ >= 0 ? "\": " : "\":";
    after_key_ = true;
}
void JsonWriter::end_object() {
    bool empty = levels_.back().empty;
    levels_.pop_back();
    // The level is already popped, so the brace lines up with the line that opened the object. An
    // empty object stays `{}` even when indenting.
    if (!empty && indent_ >= 0) newline();
    out_ += '}';
}
void JsonWriter::begin_array() {
    before_value();
    out_ += '[';
    levels_.push_back({false});
}
void JsonWriter::end_array() {
    bool empty = levels_.back().empty;
    levels_.pop_back();
    if (!empty && indent_ >= 0) newline();
    out_ += ']';
}

}  // namespace nolt::record
