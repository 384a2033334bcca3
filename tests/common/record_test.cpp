#include "common/record.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace rt {

using nolt::record::type_tag;

enum class Mode : std::uint8_t { Direct, Pooled, Auto };
inline auto describe_record(type_tag<Mode>) {
    return nolt::record::define_enum<Mode>("Mode",
                                           {{"Direct", Mode::Direct}, {"Pooled", Mode::Pooled}, {"Auto", Mode::Auto}});
}

// Whole-record default (member initializers) differs from the per-key defaults of
// `servers` and `routes`.
struct Section {
    bool enabled = false;
    std::optional<std::string> label;
    std::vector<std::string> servers{"1.1.1.1", "8.8.8.8"};
    std::vector<std::string> routes{"0.0.0.0/0"};
    std::uint16_t mtu = 1420;
    bool strict = true;
};
inline auto describe_record(type_tag<Section>) {
    using T = Section;
    using namespace nolt::record;
    return define_record<T>("Section", field("enabled", &T::enabled), field("label", &T::label),
                            field("servers", &T::servers, [] { return std::vector<std::string>{"1.1.1.1"}; }),
                            field("routes", &T::routes, [] { return std::vector<std::string>{}; }),
                            field("mtu", &T::mtu), field("reject_mismatch", &T::strict).alias("strict"));
}

struct Entry {
    std::string name;
    std::string address;
    std::optional<std::string> sni;
    std::filesystem::path bundle;
    std::optional<std::string> pin;
};
inline auto describe_record(type_tag<Entry>) {
    using T = Entry;
    using namespace nolt::record;
    return define_record<T>("Entry", field("name", &T::name, required), field("address", &T::address, required),
                            field("sni", &T::sni), field("bundle", &T::bundle, required), field("pin", &T::pin));
}

struct Rule {
    std::vector<std::string> domains;
    std::vector<std::string> ips;
};
inline auto describe_record(type_tag<Rule>) {
    using T = Rule;
    using namespace nolt::record;
    return define_record<T>("Rule", field("domains", &T::domains), field("ips", &T::ips));
}

inline std::string default_address() { return "wss://localhost:443/api/v1/ws"; }

struct Top {
    std::string address = default_address();
    std::optional<std::string> sni;
    std::uint64_t counter = 7;
    Section section;
    Mode mode = Mode::Direct;
    std::vector<Entry> server;
    std::map<std::string, Rule> routing;
    double ratio = 0.5;
};
inline auto describe_record(type_tag<Top>) {
    using T = Top;
    using namespace nolt::record;
    return define_record<T>("Top", field("address", &T::address, default_address), field("sni", &T::sni),
                            field("counter", &T::counter), field("section", &T::section),
                            field("mode", &T::mode), field("server", &T::server), field("routing", &T::routing),
                            field("ratio", &T::ratio));
}

// Externally tagged union of struct variants.
struct Ping {
    std::uint32_t seq = 0;
    std::optional<std::string> note;  // key required, value may be null
    std::optional<std::uint32_t> caps;
};
inline auto describe_record(type_tag<Ping>) {
    using T = Ping;
    using namespace nolt::record;
    return define_variant<T>("Message", "Ping", field("seq", &T::seq, required), field("note", &T::note, required),
                             field("caps", &T::caps));
}
struct Pong {
    std::uint64_t time = 0;
};
inline auto describe_record(type_tag<Pong>) {
    using namespace nolt::record;
    return define_variant<Pong>("Message", "Pong", field("time", &Pong::time, required));
}
using Message = std::variant<Ping, Pong>;
// A variant described without fields is a unit variant.
struct Stop {};
inline auto describe_record(type_tag<Stop>) { return nolt::record::define_variant<Stop>("Command", "Stop"); }
using Command = std::variant<Stop, Pong>;

}  // namespace rt

namespace {

using nolt::record::Format;
using nolt::record::from_json;
using nolt::record::from_toml;
using nolt::record::to_json;

template <typename T>
nolt::Result<T> read_as(Format f, std::string_view text) {
    return f == Format::Json ? from_json<T>(text) : from_toml<T>(text);
}

// What a read gives, as one comparable text: the record written back as compact JSON,
// or "error: " and the reader's message.
template <typename T>
std::string outcome(Format f, std::string_view text) {
    auto r = read_as<T>(f, text);
    if (!r) return "error: " + r.error().message();
    return to_json(r.value());
}

const std::string kDefaultSection =
    R"({"enabled":false,"label":null,"servers":["1.1.1.1","8.8.8.8"],"routes":["0.0.0.0/0"],"mtu":1420,"reject_mismatch":true})";
const std::string kPerKeySection =
    R"({"enabled":false,"label":null,"servers":["1.1.1.1"],"routes":[],"mtu":1420,"reject_mismatch":true})";

std::string top_json(const std::string& section, const std::string& rest = R"("mode":"Direct","server":[],"routing":{},"ratio":0.5)") {
    return R"({"address":"wss://localhost:443/api/v1/ws","sni":null,"counter":7,"section":)" + section + "," + rest + "}";
}

struct Case {
    const char* what;
    Format format;
    const char* input;
    std::string expected;  // compact JSON of the record, or "error: ..."
};

// Without it the test's names are the case's raw bytes, addresses included, so they change
// with every build and say nothing of the case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class RecordSectionRead : public ::testing::TestWithParam<Case> {};

TEST_P(RecordSectionRead, Cases) {
    const Case& c = GetParam();
    EXPECT_EQ(outcome<rt::Section>(c.format, c.input), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Record, RecordSectionRead,
    ::testing::Values(
        Case{"empty object: per-key defaults", Format::Json, "{}", kPerKeySection},
        Case{"empty array: per-key defaults", Format::Json, "[]", kPerKeySection},
        Case{"empty TOML document: per-key defaults", Format::Toml, "", kPerKeySection},
        Case{"unknown keys of any shape are skipped", Format::Json,
             R"({"MTU":1,"x":{"y":[1,{"z":null}]},"mtu":9})",
             R"({"enabled":false,"label":null,"servers":["1.1.1.1"],"routes":[],"mtu":9,"reject_mismatch":true})"},
        Case{"alias accepted", Format::Toml, "strict = false",
             R"({"enabled":false,"label":null,"servers":["1.1.1.1"],"routes":[],"mtu":1420,"reject_mismatch":false})"},
        Case{"alias then primary: duplicate under the primary name", Format::Toml,
             "strict = false\nreject_mismatch = true", "error: duplicate field `reject_mismatch` at line 2 column 1"},
        Case{"primary then alias", Format::Json, R"({"reject_mismatch":true,"strict":true})",
             "error: duplicate field `reject_mismatch` at line 1 column 32"},
        Case{"repeated JSON key, equal values", Format::Json, "{\"mtu\":1,\n\"mtu\":1}",
             "error: duplicate field `mtu` at line 2 column 5"},
        Case{"repeat refused before its value is read", Format::Json, R"({"mtu":1,"mtu":"bad"})",
             "error: duplicate field `mtu` at line 1 column 14"},
        Case{"null for an optional key is none", Format::Json, R"({"label":null})", kPerKeySection},
        Case{"empty text is a value, not none", Format::Json, R"({"label":""})",
             R"({"enabled":false,"label":"","servers":["1.1.1.1"],"routes":[],"mtu":1420,"reject_mismatch":true})"},
        Case{"null for a non-optional key", Format::Json, R"({"enabled":null})",
             "error: invalid type: null, expected a boolean at line 1 column 15"},
        Case{"u16 upper bound", Format::Json, R"({"mtu":65535})",
             R"({"enabled":false,"label":null,"servers":["1.1.1.1"],"routes":[],"mtu":65535,"reject_mismatch":true})"},
        Case{"u16 out of range", Format::Toml, "mtu = 65536",
             "error: invalid value: integer `65536`, expected u16 at line 1 column 7"},
        Case{"negative for unsigned", Format::Json, R"({"mtu":-1})",
             "error: invalid value: integer `-1`, expected u16 at line 1 column 9"},
        Case{"fraction for integer", Format::Toml, "mtu = 1400.0",
             "error: invalid type: floating point `1400.0`, expected u16 at line 1 column 7"},
        Case{"text for a list", Format::Json, R"({"servers":"1.1.1.1"})",
             R"(error: invalid type: string "1.1.1.1", expected a sequence at line 1 column 20)"},
        Case{"a text found is quoted as a debug print", Format::Json, R"({"mtu":"a\"\u0001\n\u007f"})",
             R"(error: invalid type: string "a\"\u{1}\n\u{7f}", expected u16 at line 1 column 26)"},
        Case{"wrong element inside a list", Format::Toml, "servers = [\"a\", 5]",
             "error: invalid type: integer `5`, expected a string at line 1 column 17"},
        Case{"positional: short array takes per-key defaults", Format::Json, "[true]",
             R"({"enabled":true,"label":null,"servers":["1.1.1.1"],"routes":[],"mtu":1420,"reject_mismatch":true})"},
        Case{"positional: full array", Format::Json, R"([true,"L",["s"],["r"],1,false])",
             R"({"enabled":true,"label":"L","servers":["s"],"routes":["r"],"mtu":1,"reject_mismatch":false})"},
        Case{"positional: surplus refused in JSON", Format::Json, R"([true,null,[],[],1,false,"x"])",
             "error: trailing characters at line 1 column 28"},
        Case{"positional: element of the wrong type", Format::Json, R"([true,null,[],[],"x"])",
             R"(error: invalid type: string "x", expected u16 at line 1 column 20)"},
        Case{"scalar where the record belongs", Format::Json, "5",
             "error: invalid type: integer `5`, expected struct Section at line 1 column 1"},
        Case{"only whitespace may follow the value", Format::Json, "{} \n ",  kPerKeySection},
        Case{"text after the value", Format::Json, "{}\n{}", "error: trailing characters at line 2 column 1"},
        Case{"trailing comma in an array", Format::Json, R"({"servers":["a",]})",
             "error: trailing comma at line 1 column 17"},
        Case{"trailing comma in an object", Format::Json, R"({"mtu":1,})", "error: trailing comma at line 1 column 10"},
        Case{"empty input", Format::Json, "", "error: EOF while parsing a value at line 1 column 1"},
        Case{"TOML syntax error keeps the parser's position", Format::Toml, "mtu = 1\nmtu = 2",
             "error: Error while parsing key-value pair: cannot redefine existing integer 'mtu' at line 2 column 7"}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(RecordRead, WholeSectionDefaultWhenAbsentPerKeyWhenEmpty) {
    // Absent: the record's whole default. Present but empty: every key at its per-key default.
    EXPECT_EQ(outcome<rt::Top>(Format::Toml, ""), top_json(kDefaultSection));
    EXPECT_EQ(outcome<rt::Top>(Format::Json, "{}"), top_json(kDefaultSection));
    EXPECT_EQ(outcome<rt::Top>(Format::Toml, "[section]"), top_json(kPerKeySection));
    EXPECT_EQ(outcome<rt::Top>(Format::Json, R"({"section":[]})"), top_json(kPerKeySection));
    // A TOML date-time where a table belongs is a scalar of the wrong type, not an empty table.
    EXPECT_EQ(outcome<rt::Top>(Format::Toml, "section = 1979-05-27T07:32:00Z"),
              "error: invalid type: date-time `1979-05-27T07:32:00Z`, expected struct Section at line 1 column 11");
}

// A unit variant's long form: {"Name": null} in JSON; in TOML, which has no null, a
// table holding only the name with an empty table or array.
TEST(RecordRead, UnitEnumLongForms) {
    const std::string pooled = top_json(kDefaultSection, R"("mode":"Pooled","server":[],"routing":{},"ratio":0.5)");
    const Case cases[] = {
        {"JSON: null payload", Format::Json, R"({"mode":{"Pooled":null}})", pooled},
        {"TOML: empty table payload", Format::Toml, "mode = { Pooled = {} }", pooled},
        {"TOML: empty array payload", Format::Toml, "mode = { Pooled = [] }", pooled},
        {"TOML: dotted-key form", Format::Toml, "[mode.Pooled]", pooled},
        {"JSON: an empty object is not null", Format::Json, R"({"mode":{"Pooled":{}}})",
         "error: invalid type: map, expected unit at line 1 column 19"},
        {"TOML: a non-empty payload", Format::Toml, "mode = { Pooled = [1] }",
         "error: invalid type: sequence, expected unit at line 1 column 19"},
        {"TOML: unknown name in the long form", Format::Toml, "mode = { pooled = {} }",
         "error: unknown variant `pooled`, expected one of `Direct`, `Pooled`, `Auto` at line 1 column 10"},
        {"TOML: two names", Format::Toml, "mode = { Pooled = {}, Auto = {} }",
         "error: wanted exactly 1 element, found 2 elements at line 1 column 8"},
        {"TOML: date-time for a name", Format::Toml, "mode = 1979-05-27",
         "error: invalid type: date-time `1979-05-27`, expected variant identifier at line 1 column 8"},
        {"TOML: date-time for a text", Format::Toml, "address = 07:32:00",
         "error: invalid type: date-time `07:32:00`, expected a string at line 1 column 11"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome<rt::Top>(c.format, c.input), c.expected) << c.what;
}

TEST(RecordRead, TopLevelErrors) {
    const Case cases[] = {
        {"null for a section", Format::Json, R"({"section":null})",
         "error: invalid type: null, expected struct Section at line 1 column 15"},
        {"number for a section", Format::Toml, "section = 5",
         "error: invalid type: integer `5`, expected struct Section at line 1 column 11"},
        {"unit enum: wrong case", Format::Toml, "mode = \"direct\"",
         "error: unknown variant `direct`, expected one of `Direct`, `Pooled`, `Auto` at line 1 column 8"},
        {"unit enum: number in JSON", Format::Json, R"({"mode":2})", "error: expected value at line 1 column 9"},
        {"unit enum: object with a non-null value", Format::Json, R"({"mode":{"Auto":1}})",
         "error: invalid type: integer `1`, expected unit at line 1 column 17"},
        {"unit enum: second key", Format::Json, R"({"mode":{"Auto":null,"Direct":null}})",
         "error: expected value at line 1 column 29"},
        {"entry without a required key", Format::Toml, "[[server]]\nname = \"a\"\nbundle = \"b\"",
         "error: missing field `address` at line 1 column 1"},
        {"first missing key in declaration order", Format::Json, R"({"server":[{"bundle":"b"}]})",
         "error: missing field `name` at line 1 column 25"},
        {"positional entry stops before a required key: its position", Format::Json,
         R"({"server":[["n","a"]]})", "error: invalid length 3, expected struct Entry with 5 elements at line 1 column 20"},
        {"positional entry with one element", Format::Json, R"({"server":[["n"]]})",
         "error: invalid length 1, expected struct Entry with 5 elements at line 1 column 16"},
        {"rule inside the routing map", Format::Toml, "[routing.a]\ndomains = 5",
         "error: invalid type: integer `5`, expected a sequence at line 2 column 11"},
        {"map given as a list", Format::Json, R"({"routing":[]})",
         "error: invalid type: sequence, expected a map at line 1 column 12"},
        {"u64 beyond range is floating point", Format::Json, R"({"counter":18446744073709551616})",
         "error: invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 31"},
        {"f64 refuses text", Format::Json, R"({"ratio":"1"})",
         R"(error: invalid type: string "1", expected f64 at line 1 column 12)"},
        {"positional top level: too many elements", Format::Json, R"(["a",null,1,[],"Auto",[],{},1.0,9])",
         "error: trailing characters at line 1 column 33"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome<rt::Top>(c.format, c.input), c.expected) << c.what;
    }
}

TEST(RecordRead, NestedRecordsListsAndMaps) {
    const char* toml = R"(
address = "wss://example.test/ws"
counter = 18446744073709551615
mode = "Pooled"
ratio = 3
unknown_table = { a = 1 }

[section]
servers = ["9.9.9.9"]
tun = [1, 2]

[[server]]
name = "one"
address = "a1"
bundle = "b1.json"

[[server]]
name = "two"
address = "a2"
sni = "s2"
bundle = "b2.json"
pin = "p"

[routing.one]
domains = ["*.example"]

[routing.two]
ips = ["10.0.0.0/8"]
)";
    auto r = from_toml<rt::Top>(toml);
    // u64 beyond TOML's signed range cannot be written in TOML; the JSON form carries it.
    ASSERT_FALSE(r.ok());
    std::string fixed = toml;
    fixed.replace(fixed.find("18446744073709551615"), 20, "42");
    r = from_toml<rt::Top>(fixed);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const std::string expected =
        R"({"address":"wss://example.test/ws","sni":null,"counter":42,)"
        R"("section":{"enabled":false,"label":null,"servers":["9.9.9.9"],"routes":[],"mtu":1420,"reject_mismatch":true},)"
        R"("mode":"Pooled","server":[{"name":"one","address":"a1","sni":null,"bundle":"b1.json","pin":null},)"
        R"({"name":"two","address":"a2","sni":"s2","bundle":"b2.json","pin":"p"}],)"
        R"("routing":{"one":{"domains":["*.example"],"ips":[]},"two":{"domains":[],"ips":["10.0.0.0/8"]}},"ratio":3.0})";
    EXPECT_EQ(to_json(*r), expected);

    // Written JSON reads back to the same record (and the same text).
    auto back = from_json<rt::Top>(expected);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(to_json(*back), expected);

    auto big = from_json<rt::Top>(R"({"counter":18446744073709551615})");
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(big->counter, std::numeric_limits<std::uint64_t>::max());
    EXPECT_NE(to_json(*big).find(R"("counter":18446744073709551615,)"), std::string::npos);
}

TEST(RecordRead, TomlSurplusPositionalElementsIgnored) {
    auto r = from_toml<rt::Top>("section = [true, \"L\", [], [], 1, false, \"extra\", 99]");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->section.enabled);
    EXPECT_EQ(r->section.mtu, 1);
}

TEST(RecordVariant, ReadsAndWrites) {
    const Case cases[] = {
        {"object form", Format::Json, R"({"Ping":{"seq":1,"note":null}})", R"({"Ping":{"seq":1,"note":null,"caps":null}})"},
        {"positional form, optional tail cut off", Format::Json, R"({"Ping":[1,"n"]})",
         R"({"Ping":{"seq":1,"note":"n","caps":null}})"},
        {"positional form, full", Format::Json, R"({"Ping":[1,null,3]})", R"({"Ping":{"seq":1,"note":null,"caps":3}})"},
        {"second variant", Format::Json, R"({"Pong":{"time":18446744073709551615}})",
         R"({"Pong":{"time":18446744073709551615}})"},
        {"key must be present even when its value may be null", Format::Json, R"({"Ping":{"seq":1}})",
         "error: missing field `note` at line 1 column 17"},
        {"positional form stops before a required optional", Format::Json, R"({"Ping":[1]})",
         "error: invalid length 1, expected struct variant Message::Ping with 3 elements at line 1 column 11"},
        {"positional form, too many", Format::Json, R"({"Ping":[1,null,3,4]})",
         "error: trailing characters at line 1 column 19"},
        {"unknown variant", Format::Json, R"({"Pang":{}})",
         "error: unknown variant `Pang`, expected `Ping` or `Pong` at line 1 column 7"},
        {"bare name of a struct variant", Format::Json, R"("Pong")",
         "error: invalid type: unit variant, expected struct variant Message::Pong at line 1 column 6"},
        {"second member after the variant", Format::Json, R"({"Pong":{"time":1},"x":1})",
         "error: expected value at line 1 column 22"},
        {"empty object", Format::Json, "{}", "error: expected value at line 1 column 2"},
        {"number", Format::Json, "5", "error: expected value at line 1 column 1"},
        {"variant value of the wrong type", Format::Json, R"({"Pong":true})",
         "error: invalid type: boolean `true`, expected struct variant Message::Pong at line 1 column 12"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome<rt::Message>(c.format, c.input), c.expected) << c.what;
}

TEST(RecordVariant, UnitVariants) {
    const Case cases[] = {
        {"bare name", Format::Json, R"("Stop")", R"("Stop")"},
        {"long form", Format::Json, R"({"Stop":null})", R"("Stop")"},
        {"fields given to a unit variant", Format::Json, R"({"Stop":{}})",
         "error: invalid type: map, expected unit variant at line 1 column 9"},
        {"beside a struct variant", Format::Json, R"({"Pong":{"time":2}})", R"({"Pong":{"time":2}})"},
        {"bare name of the struct variant", Format::Json, R"("Pong")",
         "error: invalid type: unit variant, expected struct variant Message::Pong at line 1 column 6"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome<rt::Command>(c.format, c.input), c.expected) << c.what;
}

TEST(RecordValue, JsonTreeKeepsOrderRepeatsAndPositions) {
    auto v = nolt::record::parse_json("{\"b\": 1,\n \"a\": [true, -5],\n \"b\": \"x\"}");
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v->members.size(), 3u);
    EXPECT_EQ(v->members[0].key, "b");
    EXPECT_EQ(v->members[1].key, "a");
    EXPECT_EQ(v->members[2].key, "b");
    EXPECT_EQ(v->members[2].value.text, "x");
    EXPECT_EQ(v->members[1].value.items[1].unexpected(), "integer `-5`");
    EXPECT_EQ(v->members[1].key_pos, (nolt::record::Position{2, 4}));
    EXPECT_EQ(v->members[1].value.items[1].pos, (nolt::record::Position{2, 15}));
    EXPECT_EQ(v->end, (nolt::record::Position{3, 10}));

    // TOML: document order, not toml++'s sorted order.
    auto t = nolt::record::parse_toml("zeta = 1\nalpha = 2\n");
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->members[0].key, "zeta");
    EXPECT_EQ(t->members[1].key, "alpha");
}

TEST(RecordValue, ParserRefusesBadInput) {
    using namespace std::string_view_literals;
    const std::pair<std::string_view, const char*> cases[] = {
        {"[1, 2", "EOF while parsing a value"},
        {"{\"a\" 1}", "syntax error"},
        {"\"\xff\"", "invalid string"},
        {"[01]", "syntax error"},
        {"{\"a\":1} x", "trailing characters"},
        // A NUL ends the text for nlohmann's lexer: what follows must not be ignored.
        {"{\"a\":1}\0"sv, "trailing characters"},
        {"{\"a\":1} \0\x01\x02"sv, "trailing characters"},
        {"\0{\"a\":1}"sv, "EOF while parsing a value"},
        {"{\"a\":\"x\0\"}"sv, "invalid string"},
    };
    for (const auto& [text, needle] : cases) {
        auto v = nolt::record::parse_json(text);
        ASSERT_FALSE(v.ok()) << text;
        EXPECT_NE(v.error().message.find(needle), std::string::npos) << text << " -> " << v.error().message;
    }
}

// `levels` tables or arrays, each inside the one before, in the reader's own syntax.
std::string nested(nolt::record::Format f, std::size_t levels, bool arrays) {
    using nolt::record::Format;
    if (f == Format::Json) {
        if (arrays) return std::string(levels, '[') + std::string(levels, ']');
        std::string s;
        for (std::size_t i = 0; i < levels; ++i) s += "{\"a\":";
        return s + "1" + std::string(levels, '}');
    }
    // TOML: the root table holds the rest.
    if (arrays) return "a = " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "\n";
    std::string s = "a";
    for (std::size_t i = 1; i < levels; ++i) s += ".a";
    return s + " = 1\n";
}

TEST(RecordValue, BothReadersStopAtTheSameNestingDepth) {
    using nolt::record::Format;
    struct Case {
        Format format;
        bool arrays;
        std::size_t levels;
        bool accepted;
    };
    const Case cases[] = {
        {Format::Json, true, 128, true},    {Format::Json, true, 129, false},
        {Format::Json, false, 128, true},   {Format::Json, false, 129, false},
        {Format::Json, true, 100000, false},
        {Format::Toml, false, 128, true},   {Format::Toml, false, 129, false},
        {Format::Toml, true, 128, true},    {Format::Toml, true, 129, false},
        {Format::Toml, false, 3000, false},  // a 6 KB file of dotted keys
        {Format::Toml, false, 60000, false},  // deeper than the TOML library itself can go
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.format == Format::Json ? "JSON " : "TOML ")
                                          << (c.arrays ? "arrays " : "tables ") << c.levels);
        const std::string text = nested(c.format, c.levels, c.arrays);
        auto v = c.format == Format::Json ? nolt::record::parse_json(text) : nolt::record::parse_toml(text);
        if (c.accepted) {
            EXPECT_TRUE(v.ok()) << v.error().message;
        } else {
            ASSERT_FALSE(v.ok());
            EXPECT_EQ(v.error().message, "recursion limit exceeded");
        }
    }
    // The same for a table header; and dots, brackets and braces inside strings, comments
    // and values do not count as depth.
    std::string deep_header = "[a";
    for (int i = 0; i < 60000; ++i) deep_header += ".a";
    auto h = nolt::record::parse_toml(deep_header + "]\nx = 1\n");
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().message, "recursion limit exceeded");
    const std::string braces(2000, '{');
    std::string wide = "# " + braces + "\nlist = [\n";
    for (int i = 0; i < 5000; ++i) wide += "  \"a.b.c.d\\\"{[\", 'x.y{', 1.5, 1979-05-27T07:32:00.5,\n";
    wide += "]\ntext = \"\"\"\n" + braces + "\"\"\"\nliteral = '''" + braces + "'''\nsingle = '" + braces + "'\n";
    auto w = nolt::record::parse_toml(wide);
    ASSERT_TRUE(w.ok()) << w.error().message;
    EXPECT_EQ(w->members[0].value.items.size(), 20000u);
}

template <typename I>
std::string read_int(const char* json) {
    auto v = nolt::record::parse_json(json);
    if (!v) return "parse error";
    auto r = nolt::record::read_tree<I>(*v);
    if (!r) return r.error().message;
    return std::to_string(r.value());
}

TEST(RecordValue, IntegerRanges) {
    EXPECT_EQ(read_int<std::uint8_t>("255"), "255");
    EXPECT_EQ(read_int<std::uint8_t>("256"), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(read_int<std::uint32_t>("4294967296"), "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(read_int<std::uint64_t>("0"), "0");
    EXPECT_EQ(read_int<std::uint64_t>("-0"), "0");
    EXPECT_EQ(read_int<std::uint64_t>("1e2"), "invalid type: floating point `100.0`, expected u64");
    EXPECT_EQ(read_int<std::int64_t>("-9223372036854775808"), "-9223372036854775808");
    EXPECT_EQ(read_int<std::int64_t>("9223372036854775807"), "9223372036854775807");
    EXPECT_EQ(read_int<std::int64_t>("9223372036854775808"),
              "invalid value: integer `9223372036854775808`, expected i64");
    EXPECT_EQ(read_int<std::int32_t>("-2147483649"), "invalid value: integer `-2147483649`, expected i32");
    EXPECT_EQ(read_int<std::int32_t>("-2147483648"), "-2147483648");
    EXPECT_EQ(read_int<std::uint16_t>("true"), "invalid type: boolean `true`, expected u16");
}

TEST(RecordValue, UnknownVariantListsTheNames) {
    using nolt::record::errors::unknown_variant;
    const std::string_view names[] = {"A", "B", "C"};
    EXPECT_EQ(unknown_variant("x", std::span(names, 0), {}).message, "unknown variant `x`, there are no variants");
    EXPECT_EQ(unknown_variant("x", std::span(names, 1), {}).message, "unknown variant `x`, expected `A`");
    EXPECT_EQ(unknown_variant("x", std::span(names, 2), {}).message, "unknown variant `x`, expected `A` or `B`");
    EXPECT_EQ(unknown_variant("x", names, {}).message, "unknown variant `x`, expected one of `A`, `B`, `C`");
}

TEST(RecordWriter, CompactAndIndented) {
    rt::Section s;
    s.label = "a\"b\\c\n\x01";
    s.servers = {};
    EXPECT_EQ(to_json(s),
              R"({"enabled":false,"label":"a\"b\\c\n\u0001","servers":[],"routes":["0.0.0.0/0"],"mtu":1420,"reject_mismatch":true})");
    EXPECT_EQ(nolt::record::to_json_pretty(rt::Rule{{"d"}, {}}), "{\n  \"domains\": [\n    \"d\"\n  ],\n  \"ips\": []\n}");

    nolt::record::JsonWriter w;
    w.begin_array();
    for (double d : {0.1, 3.0, -2.5e-300, 1e21, std::numeric_limits<double>::infinity()}) w.f64(d);
    w.end_array();
    EXPECT_EQ(w.str(), "[0.1,3.0,-2.5e-300,1e+21,null]");
}

}  // namespace
