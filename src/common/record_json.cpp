// JSON text into the record tree. nlohmann's SAX parser does the lexing; the tree keeps
// what nlohmann's own document type would lose: member order, repeated keys and the
// position of every value.
#include "common/record.hpp"

#include "common/untrusted.hpp"

#include <nlohmann/json.hpp>

#include <iterator>

namespace nolt::record {

namespace {

// Follows the parser through the text: the iterator reports each character it hands out,
// so at every SAX event we know how far the lexer has read.
struct Cursor {
    std::string_view text;
    std::size_t last = 0;      // index of the last character handed to the lexer
    bool any = false;
    // line/column of `counted`, advanced lazily and only forward
    std::size_t counted = 0;
    std::uint32_t line = 1;
    std::uint32_t column = 1;

    Position at(std::size_t index) {
        if (index < counted) {  // never needed in practice; recount from the start
            counted = 0;
            line = column = 1;
        }
        while (counted < index && counted < text.size()) {
            if (text[counted] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
            ++counted;
        }
        return {line, column};
    }
};

class TrackingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator() = default;
    TrackingIterator(const char* p, Cursor* c) : p_(p), c_(c) {}
    reference operator*() const {
        c_->last = static_cast<std::size_t>(p_ - c_->text.data());
        c_->any = true;
        return *p_;
    }
    TrackingIterator& operator++() {
        ++p_;
        return *this;
    }
    TrackingIterator operator++(int) {
        auto t = *this;
        ++p_;
        return t;
    }
    bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }

private:
    const char* p_ = nullptr;
    Cursor* c_ = nullptr;
};

bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit TreeBuilder(Cursor& c) : cursor_(c) { root_.kind = Value::Kind::Null; }

    Value root_;
    std::optional<ReadError> error_;

    bool null() override { return scalar(Value::Kind::Null); }
    bool boolean(bool b) override {
        Value& v = add(Value::Kind::Bool, here());
        v.boolean = b;
        return true;
    }
    bool number_integer(number_integer_t n) override {
        Value& v = add(Value::Kind::Integer, number_end());
        v.negative = n < 0;
        v.magnitude = n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
        return true;
    }
    bool number_unsigned(number_unsigned_t n) override {
        Value& v = add(Value::Kind::Integer, number_end());
        v.magnitude = n;
        return true;
    }
    bool number_float(number_float_t d, const string_t&) override {
        Value& v = add(Value::Kind::Float, number_end());
        v.number = d;
        return true;
    }
    bool string(string_t& s) override {
        Value& v = add(Value::Kind::String, here());
        v.text = std::move(s);
        return true;
    }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return open(Value::Kind::Object); }
    bool key(string_t& k) override {
        Value& obj = *stack_.back();
        obj.members.push_back(Member{std::move(k), here(), Value{}});
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Value::Kind::Array); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t position, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& ex) override {
        std::size_t idx = position == 0 ? 0 : position - 1;
        std::string what = ex.what();
        std::string message;
        if (what.find("; expected end of input") != std::string::npos) {
            message = "trailing characters";
        } else if (idx < cursor_.text.size() && (cursor_.text[idx] == ']' || cursor_.text[idx] == '}') &&
                   preceded_by_comma(idx)) {
            message = "trailing comma";
        } else if (what.find("unexpected end of input") != std::string::npos || position > cursor_.text.size()) {
            message = "EOF while parsing a value";
        } else {
            // nlohmann's text after its "[json.exception...] parse error at line L, column C: " prefix.
            // It quotes what it last read, which is the file's own text: bounded and escaped.
            auto colon = what.find(": ");
            message = escape_untrusted(colon == std::string::npos ? what : what.substr(colon + 2), kUntrustedLineBytes);
        }
        if (!error_) error_ = ReadError{std::move(message), cursor_.at(std::min(idx, cursor_.text.size()))};
        return false;
    }

private:
    Position here() { return cursor_.at(cursor_.last); }
    Position number_end() {
        // The lexer reads one character past a number to see where it ends.
        std::size_t i = cursor_.last;
        if (i > 0 && !is_number_char(cursor_.text[i])) --i;
        return cursor_.at(i);
    }

    bool preceded_by_comma(std::size_t idx) const {
        while (idx > 0) {
            char c = cursor_.text[--idx];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
            return c == ',';
        }
        return false;
    }

    Value& slot() {
        if (stack_.empty()) return root_;
        Value& parent = *stack_.back();
        if (parent.kind == Value::Kind::Array) return parent.items.emplace_back();
        return parent.members.back().value;
    }
    Value& add(Value::Kind k, Position p) {
        Value& v = slot();
        v.kind = k;
        v.format = Format::Json;
        v.pos = p;
        return v;
    }
    bool scalar(Value::Kind k) {
        add(k, here());
        return true;
    }
    bool open(Value::Kind k) {
        if (stack_.size() >= kMaxNesting) {
            error_ = ReadError{"recursion limit exceeded", here()};
            return false;
        }
        Value& v = add(k, here());
        stack_.push_back(&v);
        return true;
    }
    bool close() {
        stack_.back()->end = here();
        stack_.pop_back();
        return true;
    }

    Cursor& cursor_;
    std::vector<Value*> stack_;
};

}  // namespace

Result<Value, ReadError> parse_json(std::string_view text) {
    Cursor cursor{text};
    TreeBuilder builder(cursor);
    TrackingIterator first(text.data(), &cursor), last(text.data() + text.size(), &cursor);
    bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
    if (!ok || builder.error_) {
        if (builder.error_) return fail(std::move(*builder.error_));
        return fail(ReadError{"invalid JSON", cursor.at(cursor.last)});
    }
    // nlohmann's lexer takes a NUL for the end of its input, so text after one was never
    // read; a NUL inside a string fails above, so one here follows the value.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return fail(errors::trailing_characters(cursor.at(nul)));
    return std::move(builder.root_);
}

}  // namespace nolt::record
