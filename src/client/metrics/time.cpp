/*
 * Turns a date-time text with an offset into UTC seconds since the Unix epoch plus nanoseconds, or
 * fails with one of four fixed messages. A single cursor moves left to right over the text without
 * backing up, and the first step that fails decides which message the caller gets. Each field's
 * range is checked as soon as it is read, but the day is held against its month's real length only
 * after the whole text is consumed, so trailing input is reported ahead of a 30 February.
 */
#include "client/metrics/snapshot.hpp"

#include <fmt/format.h>

#include <cctype>
#include <chrono>

namespace nolt::metrics {

namespace {

constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTooLong = "trailing input";

// A small scanner over the text; each step reports the date-time parser's texts.
class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}
    bool at_end() const { return pos_ >= s_.size(); }
    // Needs at_end() to be false, since the index is not checked.
    char peek() const { return s_[pos_]; }
    void skip_spaces() {
        while (!at_end() && std::isspace(static_cast<unsigned char>(peek()))) ++pos_;
    }
    // Exactly `digits` decimal digits.
    const char* number(int digits, int& out) {
        out = 0;
        for (int i = 0; i < digits; ++i) {
            if (at_end()) return kTooShort;
            const char c = peek();
            if (c < '0' || c > '9') return kInvalid;
            out = out * 10 + (c - '0');
            ++pos_;
        }
        return nullptr;
    }
    const char* literal(char c) {
        if (at_end()) return kTooShort;
        if (peek() != c) return kInvalid;
        ++pos_;
        return nullptr;
    }
    std::string_view rest() const { return s_.substr(pos_); }
    // Unchecked: callers step only over characters they have already seen, which keeps pos_ within
    // the text and rest() from throwing.
    void advance(std::size_t n) { pos_ += n; }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

Result<UtcTime> parse_rfc3339(std::string_view text) {
    Scanner sc(text);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    auto step = [&](const char* e) -> bool { return e == nullptr; };
// The return leaves parse_rfc3339 itself, so a failed step ends the parse there; a null result
// falls through to the next line.
#define NOLT_SCAN(expr)                                   \
    do {                                                  \
        if (const char* e_ = (expr); !step(e_)) return fail(Error(e_)); \
    } while (0)
    NOLT_SCAN(sc.number(4, year));
    // Spaces are allowed before a separator but not after it: "2024 -01" passes, while "2024- 01"
    // fails in number().
    sc.skip_spaces();
    NOLT_SCAN(sc.literal('-'));
    NOLT_SCAN(sc.number(2, month));
    if (month < 1 || month > 12) return fail(Error(kOutOfRange));
    sc.skip_spaces();
    NOLT_SCAN(sc.literal('-'));
    NOLT_SCAN(sc.number(2, day));
    if (day < 1 || day > 31) return fail(Error(kOutOfRange));
    if (sc.at_end()) return fail(Error(kTooShort));
    if (sc.peek() != 'T' && sc.peek() != 't' && sc.peek() != ' ') return fail(Error(kInvalid));
    sc.advance(1);
    NOLT_SCAN(sc.number(2, hour));
    if (hour > 23) return fail(Error(kOutOfRange));
    sc.skip_spaces();
    NOLT_SCAN(sc.literal(':'));
    NOLT_SCAN(sc.number(2, minute));
    if (minute > 59) return fail(Error(kOutOfRange));
    sc.skip_spaces();
    NOLT_SCAN(sc.literal(':'));
    NOLT_SCAN(sc.number(2, second));
    // 60 admits a leap second in any minute; 23:59:60 gives the same seconds as 00:00:00 of the
    // next day.
    if (second > 60) return fail(Error(kOutOfRange));
    std::uint32_t nanos = 0;
    if (!sc.at_end() && sc.peek() == '.') {
        sc.advance(1);
        if (sc.at_end()) return fail(Error(kTooShort));
        if (!std::isdigit(static_cast<unsigned char>(sc.peek()))) return fail(Error(kInvalid));
        int digits = 0;
        while (!sc.at_end() && std::isdigit(static_cast<unsigned char>(sc.peek()))) {
            // Digits past the ninth are consumed but dropped, so nanos stays at or below 999999999
            // and cannot overflow.
            if (digits < 9) {
                nanos = nanos * 10 + static_cast<std::uint32_t>(sc.peek() - '0');
                ++digits;
            }
            sc.advance(1);
        }
        // Scales a short fraction up to nanoseconds: ".25" leaves 25 after two digits, and seven
        // more tens make 250000000.
        for (; digits < 9; ++digits) nanos *= 10;
    }
    sc.skip_spaces();
    // Offset: Z, UTC (any case), or +hh:mm / -hh:mm.
    std::int64_t offset = 0;
    if (sc.at_end()) return fail(Error(kTooShort));
    const std::string_view rest = sc.rest();
    if (rest.size() >= 3 && std::tolower(static_cast<unsigned char>(rest[0])) == 'u' &&
        std::tolower(static_cast<unsigned char>(rest[1])) == 't' &&
        std::tolower(static_cast<unsigned char>(rest[2])) == 'c') {
        sc.advance(3);
    } else if (rest[0] == 'Z' || rest[0] == 'z') {
        sc.advance(1);
    } else if (rest[0] == '+' || rest[0] == '-') {
        const int sign = rest[0] == '-' ? -1 : 1;
        sc.advance(1);
        int oh = 0, om = 0;
        NOLT_SCAN(sc.number(2, oh));
        // The separator is optional, so +05:30, +05 30 and +0530 all give 19800 seconds.
        if (!sc.at_end() && (sc.peek() == ':' || sc.peek() == ' ')) sc.advance(1);
        NOLT_SCAN(sc.number(2, om));
        if (oh > 23 || om > 59) return fail(Error(kOutOfRange));
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return fail(Error(kInvalid));
    }
#undef NOLT_SCAN
    sc.skip_spaces();
    if (!sc.at_end()) return fail(Error(kTooLong));

    static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int dim = kDaysIn[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
    // Must come before the conversion below, where sys_days would silently roll 2023-02-29 over to
    // 1 March.
    if (day > dim) return fail(Error(kOutOfRange));

    using namespace std::chrono;
    const sys_days date{std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
                        std::chrono::day{static_cast<unsigned>(day)}};
    // The offset is subtracted because the fields are local time: 1970-01-01T05:30:00+05:30 gives
    // 19800 - 19800 = 0. Before 1970 the seconds are negative while nanos still counts forward, so
    // 1969-12-31T23:59:59.5Z is -1 and 500000000.
    const std::int64_t secs = static_cast<std::int64_t>(date.time_since_epoch().count()) * 86400 + hour * 3600 +
                              minute * 60 + second - offset;
    return UtcTime{secs, nanos};
}

}  // namespace nolt::metrics
