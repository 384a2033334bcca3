#pragma once
// Record codecs for the configuration sections: the shared record reader, except that
// a TOML date-time standing where a section belongs is refused as a wrong type.
#include "common/record.hpp"

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

namespace nolt::client {

template <typename S>
struct SectionCodec {
    static std::string expected() { return record::Codec<S>::expected(); }
    static record::ReadStatus read(const record::Value& v, S& out) {
        if (v.kind == record::Value::Kind::DateTime) {
            return fail(record::errors::custom(
                fmt::format("invalid type: date-time `{}`, expected {}", v.text, expected()), v.pos));
        }
        return record::Codec<S>::read(v, out);
    }
    static void write(record::JsonWriter& w, const S& s) { record::Codec<S>::write(w, s); }
};

// An enumeration word, also in TOML's long form: a table with the word as its one key
// and an empty table or empty array as its value (`mode = { pooled = {} }`).
template <typename E>
struct UnitEnumCodec {
    static std::string expected() { return record::Codec<E>::expected(); }
    static record::ReadStatus read(const record::Value& v, E& out) {
        if (v.format == record::Format::Toml && v.is_object() && v.members.size() == 1) {
            const auto& inner = v.members.front().value;
            if ((inner.is_object() && inner.members.empty()) || (inner.is_array() && inner.items.empty())) {
                record::Value word;
                word.kind = record::Value::Kind::String;
                word.format = v.format;
                word.text = v.members.front().key;
                word.pos = v.members.front().key_pos;
                return record::Codec<E>::read(word, out);
            }
        }
        return record::Codec<E>::read(v, out);
    }
    static void write(record::JsonWriter& w, const E& e) { record::Codec<E>::write(w, e); }
};

// A list of sections ([[server]]).
template <typename S>
struct SectionListCodec {
    static std::string expected() { return record::Codec<std::vector<S>>::expected(); }
    static record::ReadStatus read(const record::Value& v, std::vector<S>& out) {
        if (!v.is_array()) return fail(record::errors::invalid_type(v, expected()));
        std::vector<S> items(v.items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            auto st = SectionCodec<S>::read(v.items[i], items[i]);
            if (!st) return st;
        }
        out = std::move(items);
        return {};
    }
    static void write(record::JsonWriter& w, const std::vector<S>& s) { record::Codec<std::vector<S>>::write(w, s); }
};

// A map of named sections ([routing.<name>]).
template <typename S>
struct SectionMapCodec {
    using Map = std::map<std::string, S>;
    static std::string expected() { return record::Codec<Map>::expected(); }
    static record::ReadStatus read(const record::Value& v, Map& out) {
        if (!v.is_object()) return fail(record::errors::invalid_type(v, expected()));
        Map m;
        for (const auto& mem : v.members) {
            S s{};
            auto st = SectionCodec<S>::read(mem.value, s);
            if (!st) return st;
            m.insert_or_assign(mem.key, std::move(s));
        }
        out = std::move(m);
        return {};
    }
    static void write(record::JsonWriter& w, const Map& m) { record::Codec<Map>::write(w, m); }
};

}  // namespace nolt::client
