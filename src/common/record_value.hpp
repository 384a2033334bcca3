#pragma once
// The document tree that record readers walk, the reader's error value, and the
// compact/indented JSON writer. Both parsers (JSON, TOML) produce the same tree;
// it keeps member order and repeated members, because records must detect a key
// given twice and report errors in document order.
#include "common/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nolt::record {

// 1-based; line 0 means the position is unknown.
struct Position {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    bool known() const { return line != 0; }
    bool operator==(const Position&) const = default;
};

enum class Format : std::uint8_t { Json, Toml };

// Both readers refuse a document whose arrays and objects (tables) nest deeper than
// this, counting the outermost, with "recursion limit exceeded": the tree and the
// readers that walk it are recursive, and the stack is not for outside input to size.
inline constexpr std::size_t kMaxNesting = 128;

struct Member;

class Value {
public:
    enum class Kind : std::uint8_t { Null, Bool, Integer, Float, String, Array, Object, DateTime };

    Kind kind = Kind::Null;
    Format format = Format::Json;
    bool boolean = false;
    bool negative = false;          // Integer: sign
    std::uint64_t magnitude = 0;    // Integer: absolute value (so every u64 and i64 is exact)
    double number = 0;              // Float
    std::string text;               // String: content; DateTime: its TOML text
    std::vector<Value> items;       // Array
    std::vector<Member> members;    // Object: document order, repeats kept
    // Where errors about this value point. JSON: a scalar's last character, a container's
    // opening bracket. TOML: where toml++ says the value begins.
    Position pos;
    Position end;                   // containers: their end (where "missing field" points)

    bool is_null() const { return kind == Kind::Null; }
    bool is_string() const { return kind == Kind::String; }
    bool is_array() const { return kind == Kind::Array; }
    bool is_object() const { return kind == Kind::Object; }

    // What a reader says it found: "integer `5`", "string \"x\"", "boolean `true`",
    // "floating point `1.5`", "null", "sequence", "map", "date-time `1979-05-27`".
    std::string unexpected() const;
};

struct Member {
    std::string key;
    Position key_pos;
    Value value;
};

// A reader's failure: the message and where it happened.
struct ReadError {
    std::string message;
    Position pos;

    // "message at line L column C" (just the message when the position is unknown).
    std::string to_string() const;
    Error to_error() const { return Error(to_string()); }
    bool operator==(const ReadError&) const = default;
};

using ReadStatus = Result<void, ReadError>;

// The reader's fixed message texts.
namespace errors {
ReadError invalid_type(const Value& found, std::string_view expected);   // "invalid type: {}, expected {}"
ReadError invalid_value(const Value& found, std::string_view expected);  // "invalid value: {}, expected {}"
ReadError invalid_length(std::size_t len, std::string_view expected, Position pos);  // "invalid length {}, expected {}"
ReadError missing_field(std::string_view name, Position pos);            // "missing field `{}`"
ReadError duplicate_field(std::string_view name, Position pos);          // "duplicate field `{}`"
// "unknown variant `{}`, expected {}" with "`A`", "`A` or `B`", "one of `A`, `B`, `C`"
// ("unknown variant `{}`, there are no variants" for an empty list).
ReadError unknown_variant(std::string_view name, std::span<const std::string_view> variants, Position pos);
ReadError trailing_characters(Position pos);                             // "trailing characters"
ReadError expected_value(Position pos);                                  // "expected value"
ReadError custom(std::string message, Position pos);
// A string that no path can be (it holds a NUL), read for `key` (may be empty):
// "`{key}` is no path the system can take: {found} holds a NUL character" ("{found} is no
// path the system can take: it holds a NUL character" without a key).
ReadError not_a_path(const Value& found, std::string_view key);
}  // namespace errors

// Parses one JSON document (only whitespace may follow the value: "trailing characters").
Result<Value, ReadError> parse_json(std::string_view text);
// Parses one TOML document; the root is an Object.
Result<Value, ReadError> parse_toml(std::string_view text);

// Writes JSON. indent < 0: compact, no whitespace anywhere. indent >= 0: one member or
// element per line, that many spaces per level, "key": value.
class JsonWriter {
public:
    explicit JsonWriter(int indent = -1) : indent_(indent) {}

    void null();
    void boolean(bool b);
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    void f64(double v);  // shortest text that reads back to the same double; non-finite: null
    void string(std::string_view s);
    void begin_object();
    void key(std::string_view k);
    void end_object();
    void begin_array();
    void end_array();

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();
    void newline();

    struct Level {
        bool object;
        bool empty = true;
    };
    std::string out_;
    std::vector<Level> levels_;
    bool after_key_ = false;
    int indent_;
};

}  // namespace nolt::record
