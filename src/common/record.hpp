#pragma once
// Declarative records: one table per record drives the TOML/JSON reader and the JSON
// writer. A record's file holds its table and nothing else.
//
// Usage:
//
//   struct TunConfig {
//       bool enabled = false;
//       std::optional<std::string> interface_name;
//       std::vector<std::string> dns_servers{"1.1.1.1", "8.8.8.8"};  // whole-section default
//       std::vector<std::string> routes{"0.0.0.0/0"};
//       std::uint16_t mtu = 1420;
//   };
//   inline std::vector<std::string> default_tun_dns_servers() { return {"1.1.1.1"}; }
//
//   inline auto describe_record(nolt::record::type_tag<TunConfig>) {   // found by ADL
//       using T = TunConfig;
//       using namespace nolt::record;
//       return define_record<T>("TunConfig",
//           field("enabled", &T::enabled),
//           field("interface_name", &T::interface_name),
//           field("dns_servers", &T::dns_servers, default_tun_dns_servers),
//           field("routes", &T::routes, [] { return std::vector<std::string>{}; }),
//           field("mtu", &T::mtu));
//   }
//
//   Result<TunConfig> c = nolt::record::from_toml<TunConfig>(text);
//   std::string json = nolt::record::to_json(c.value());
//
// Defaults:
//   * whole-record default: the value-initialized record `T{}` (its member initializers).
//     A record-typed field whose key is absent therefore takes the nested record's `T{}`.
//   * per-key default: `field(name, &T::m)` keeps the member's value in `T{}`;
//     `field(name, &T::m, fn)` takes `fn()` (called on every read); with
//     `field(name, &T::m, required)` an absent key is "missing field `name`" and, in the
//     positional form, an array ending before it is "invalid length {pos}, expected
//     struct T with N elements".
//   * `.alias("other")`: both names are accepted; both given is "duplicate field `name`".
//   * optional members (std::optional<X>): JSON null reads as none; null anywhere else
//     is a type error. Written as null when none.
//   * `field<MyCodec>(name, &T::m, ...)` reads/writes that member with a custom codec
//     (a struct with the three static functions of `Codec` below); `Optional<MyCodec>`
//     adds "null means none" to a codec of the bare type.
//
// Enumerations without payload:
//   inline constexpr auto describe_record(nolt::record::type_tag<TlsFingerprint>) {
//       using E = TlsFingerprint;
//       return nolt::record::define_enum<E>("TlsFingerprint",
//           {{"Chrome", E::Chrome}, {"Firefox", E::Firefox}, {"Safari", E::Safari}, {"None", E::None}});
//   }
//   Read from "Name" or the long form {"Name": null} (TOML: `{ Name = {} }` or
//   `{ Name = [] }`); written as "Name". An unknown name is "unknown
//   variant `x`, expected one of `Chrome`, ..."; any other payload beside the name is
//   "invalid type: ..., expected unit"; in JSON any other kind of value, or a second
//   member, is "expected value" (TOML: "invalid type: ..., expected variant identifier").
//
// Expected-type texts of the built-in codecs: "a boolean", "u8".."u64", "i8".."i64", "f64"
// (integers accepted), "a string", "path string", "a sequence", "a map". Integers out of
// range are "invalid value: integer `N`, expected u16"; a fraction, or an integer beyond
// u64 in JSON, is "invalid type: floating point `...`".
//
// Externally tagged unions of struct variants (written {"Hello":{...}}):
//   struct Hello {...};  // describe_record returns define_variant<Hello>("HandshakeMessage", "Hello", fields...)
//   using HandshakeMessage = std::variant<Hello, ServerHello, ...>;  // declaration order = variant order
//   Expected-type texts: "struct variant HandshakeMessage::Hello", "... with N elements".
//   A bare "Hello" is "invalid type: unit variant, expected struct variant ...", an unknown
//   tag "unknown variant `X`, expected one of ...", and in JSON a second member, an empty
//   object or any other kind of value is "expected value".
//
// Forms a record accepts: an object/table (keys in any order, unknown keys skipped, a repeat
// refused) or an array of its fields in declaration order (positional form; surplus
// elements are "trailing characters" in JSON and ignored in TOML). Anything else is
// "invalid type: <found>, expected struct <Name>" (a TOML date-time included).
//
// Errors: codecs return ReadStatus (message + position, see record_value.hpp). The
// top-level helpers turn it into nolt::Error "<message> at line L column C".
#include "common/record_value.hpp"

#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace nolt::record {

template <typename T>
struct type_tag {};

// ---------------------------------------------------------------------------------------
// Codecs: how one C++ type is read from a Value and written as JSON.
//   static std::string expected();                      // "u64", "a string", "struct X", ...
//   static ReadStatus read(const Value& v, T& out);
//   static void write(JsonWriter& w, const T& v);
template <typename T, typename Enable = void>
struct Codec;

template <typename T>
ReadStatus read_value(const Value& v, T& out) {
    return Codec<T>::read(v, out);
}
template <typename T>
void write_value(JsonWriter& w, const T& v) {
    Codec<T>::write(w, v);
}

template <>
struct Codec<bool> {
    static std::string expected() { return "a boolean"; }
    static ReadStatus read(const Value& v, bool& out) {
        if (v.kind != Value::Kind::Bool) return fail(errors::invalid_type(v, expected()));
        out = v.boolean;
        return {};
    }
    static void write(JsonWriter& w, bool b) { w.boolean(b); }
};

namespace detail {
template <typename I>
std::string int_name() {
    // Built in two steps: GCC 12 at -O3 warns falsely (-Wrestrict) on "x" + std::string.
    std::string name(1, std::is_signed_v<I> ? 'i' : 'u');
    name += std::to_string(sizeof(I) * 8);
    return name;
}
}  // namespace detail

template <typename I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>>> {
    static std::string expected() { return detail::int_name<I>(); }
    static ReadStatus read(const Value& v, I& out) {
        if (v.kind != Value::Kind::Integer) return fail(errors::invalid_type(v, expected()));
        if (v.negative) {
            if constexpr (std::is_signed_v<I>) {
                using U = std::make_unsigned_t<I>;
                if (v.magnitude <= U(std::numeric_limits<I>::max()) + 1u) {
                    out = I(-static_cast<std::int64_t>(v.magnitude - 1) - 1);
                    return {};
                }
            }
            return fail(errors::invalid_value(v, expected()));
        }
        if (v.magnitude > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
            return fail(errors::invalid_value(v, expected()));
        out = static_cast<I>(v.magnitude);
        return {};
    }
    static void write(JsonWriter& w, I v) {
        if constexpr (std::is_signed_v<I>) w.i64(v);
        else w.u64(v);
    }
};

template <>
struct Codec<double> {
    static std::string expected() { return "f64"; }
    static ReadStatus read(const Value& v, double& out) {
        if (v.kind == Value::Kind::Float) out = v.number;
        else if (v.kind == Value::Kind::Integer)
            out = v.negative ? -static_cast<double>(v.magnitude) : static_cast<double>(v.magnitude);
        else return fail(errors::invalid_type(v, expected()));
        return {};
    }
    static void write(JsonWriter& w, double v) { w.f64(v); }
};

template <>
struct Codec<std::string> {
    static std::string expected() { return "a string"; }
    static ReadStatus read(const Value& v, std::string& out) {
        if (!v.is_string()) return fail(errors::invalid_type(v, expected()));
        out = v.text;
        return {};
    }
    static void write(JsonWriter& w, const std::string& s) { w.string(s); }
};

// A codec whose reader can name the key its value was read from, for an error about what
// the value means rather than its type: a record's field reads through it with the key as
// the document wrote it (in the positional form, the field's name).
template <typename C, typename M>
concept KeyedCodec = requires(const Value& v, M& m, std::string_view key) {
    { C::read(v, m, key) } -> std::same_as<ReadStatus>;
};

// Paths are stored exactly as written, but never one holding a NUL: every call to the
// system would end the path there, and act on another one (errors::not_a_path).
template <>
struct Codec<std::filesystem::path> {
    static std::string expected() { return "path string"; }
    static ReadStatus read(const Value& v, std::filesystem::path& out) { return read(v, out, {}); }
    static ReadStatus read(const Value& v, std::filesystem::path& out, std::string_view key) {
        if (!v.is_string()) return fail(errors::invalid_type(v, expected()));
        if (v.text.find('\0') != std::string::npos) return fail(errors::not_a_path(v, key));
        out = std::filesystem::path(v.text);
        return {};
    }
    static void write(JsonWriter& w, const std::filesystem::path& p) { w.string(p.string()); }
};

// Wraps a codec of X into one of std::optional<X>: JSON null means none.
template <typename C>
struct Optional {
    static std::string expected() { return "option"; }
    template <typename X>
    static ReadStatus read(const Value& v, std::optional<X>& out) {
        return read_with(v, out, [](const Value& value, X& x) { return C::read(value, x); });
    }
    template <typename X>
        requires KeyedCodec<C, X>
    static ReadStatus read(const Value& v, std::optional<X>& out, std::string_view key) {
        return read_with(v, out, [key](const Value& value, X& x) { return C::read(value, x, key); });
    }
    template <typename X>
    static void write(JsonWriter& w, const std::optional<X>& v) {
        if (v) C::write(w, *v);
        else w.null();
    }

private:
    template <typename X, typename Read>
    static ReadStatus read_with(const Value& v, std::optional<X>& out, Read read_one) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        X x{};
        auto st = read_one(v, x);
        if (!st) return st;
        out = std::move(x);
        return {};
    }
};

template <typename X>
struct Codec<std::optional<X>> : Optional<Codec<X>> {};

template <typename X>
struct Codec<std::vector<X>, std::enable_if_t<!std::is_same_v<X, bool>>> {
    static std::string expected() { return "a sequence"; }
    static ReadStatus read(const Value& v, std::vector<X>& out) {
        if (!v.is_array()) return fail(errors::invalid_type(v, expected()));
        std::vector<X> items;
        items.reserve(v.items.size());
        for (const auto& e : v.items) {
            X x{};
            auto st = Codec<X>::read(e, x);
            if (!st) return st;
            items.push_back(std::move(x));
        }
        out = std::move(items);
        return {};
    }
    static void write(JsonWriter& w, const std::vector<X>& v) {
        w.begin_array();
        for (const auto& x : v) Codec<X>::write(w, x);
        w.end_array();
    }
};

// Maps from text keep no order of their own; a key repeated in JSON keeps its last value.
template <typename X>
struct Codec<std::map<std::string, X>> {
    static std::string expected() { return "a map"; }
    static ReadStatus read(const Value& v, std::map<std::string, X>& out) {
        if (!v.is_object()) return fail(errors::invalid_type(v, expected()));
        std::map<std::string, X> m;
        for (const auto& mem : v.members) {
            X x{};
            auto st = Codec<X>::read(mem.value, x);
            if (!st) return st;
            m.insert_or_assign(mem.key, std::move(x));
        }
        out = std::move(m);
        return {};
    }
    static void write(JsonWriter& w, const std::map<std::string, X>& m) {
        w.begin_object();
        for (const auto& [k, x] : m) {
            w.key(k);
            Codec<X>::write(w, x);
        }
        w.end_object();
    }
};

// ---------------------------------------------------------------------------------------
// Record tables.

struct Required {};
inline constexpr Required required{};
struct KeepDefault {};

template <typename T, typename M, typename C, typename D>
struct Field {
    using record_type = T;
    using member_type = M;
    using codec = C;
    static constexpr bool is_required = std::is_same_v<D, Required>;
    static constexpr bool has_default_fn = !is_required && !std::is_same_v<D, KeepDefault>;

    std::string_view name;
    M T::*member;
    D default_fn;
    std::string_view alias_name{};

    constexpr Field alias(std::string_view a) const {
        Field f = *this;
        f.alias_name = a;
        return f;
    }
    constexpr bool matches(std::string_view key) const {
        return key == name || (!alias_name.empty() && key == alias_name);
    }
};

// field(name, &T::m)            absent: the member's value in T{}
// field(name, &T::m, fn)        absent: fn()
// field(name, &T::m, required)  absent: "missing field `name`"
// field<C>(...)                 the member is read and written with codec C
template <typename C = void, typename T, typename M, typename D = KeepDefault>
constexpr auto field(std::string_view name, M T::*member, D d = {}) {
    using Co = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
    return Field<T, M, Co, D>{name, member, d, {}};
}

template <typename T, typename... Fs>
struct RecordDef {
    using record_type = T;
    static constexpr std::size_t size = sizeof...(Fs);

    std::string_view name;     // "ClientConfig"; for a variant, the enumeration's name
    std::string_view variant;  // the variant's tag ("Hello"); empty for a plain record
    std::tuple<Fs...> fields;

    // "struct ClientConfig" / "struct variant HandshakeMessage::Hello"
    std::string expected() const {
        if (variant.empty()) return "struct " + std::string(name);
        return "struct variant " + std::string(name) + "::" + std::string(variant);
    }
    // "struct ClientConfig with 18 elements"
    std::string expected_positional() const {
        return expected() + " with " + std::to_string(size) + " elements";
    }
};

template <typename T, typename... Fs>
constexpr RecordDef<T, Fs...> define_record(std::string_view name, Fs... fs) {
    return {name, {}, std::tuple<Fs...>(fs...)};
}
template <typename T, typename... Fs>
constexpr RecordDef<T, Fs...> define_variant(std::string_view enum_name, std::string_view variant, Fs... fs) {
    return {enum_name, variant, std::tuple<Fs...>(fs...)};
}

template <typename E>
struct EnumCase {
    std::string_view name;
    E value;
};
template <typename E, std::size_t N>
struct EnumDef {
    using enum_type = E;
    std::string_view name;
    std::array<EnumCase<E>, N> cases;
};
template <typename E, std::size_t N>
constexpr EnumDef<E, N> define_enum(std::string_view name, const EnumCase<E> (&cases)[N]) {
    EnumDef<E, N> d{name, {}};
    for (std::size_t i = 0; i < N; ++i) d.cases[i] = cases[i];
    return d;
}

namespace detail {
template <typename X>
struct is_record_def : std::false_type {};
template <typename T, typename... Fs>
struct is_record_def<RecordDef<T, Fs...>> : std::true_type {};
template <typename X>
struct is_enum_def : std::false_type {};
template <typename E, std::size_t N>
struct is_enum_def<EnumDef<E, N>> : std::true_type {};
}  // namespace detail

template <typename T>
concept DescribedRecord = requires {
    { describe_record(type_tag<T>{}) };
} && detail::is_record_def<std::decay_t<decltype(describe_record(type_tag<T>{}))>>::value;

template <typename T>
concept DescribedEnum = requires {
    { describe_record(type_tag<T>{}) };
} && detail::is_enum_def<std::decay_t<decltype(describe_record(type_tag<T>{}))>>::value;

template <typename T>
decltype(auto) definition_of() {
    return describe_record(type_tag<T>{});
}

// Calls f(name, member) for every field of the value's table, in table order.
template <typename T, typename F>
void for_each_field(T& value, F&& f) {
    std::apply([&](const auto&... fd) { (f(fd.name, value.*(fd.member)), ...); },
               definition_of<std::remove_const_t<T>>().fields);
}

// A field of record A and the field of record B with the same name.
template <typename A, typename MA, typename B, typename MB>
struct FieldLink {
    MA A::*from;
    MB B::*to;
};

namespace detail {
// f(FieldLink) for each field of B (in its table's order) that has a namesake in A, the
// one of type MA, the other of type MB. Both tables must be constexpr.
template <typename A, typename MA, typename B, typename MB, typename F>
constexpr void each_field_link(F&& f) {
    constexpr auto a = describe_record(type_tag<A>{});
    constexpr auto b = describe_record(type_tag<B>{});
    auto link_to = [&](const auto& fb) {
        auto link_from = [&](const auto& fa) {
            using FA = std::decay_t<decltype(fa)>;
            using FB = std::decay_t<decltype(fb)>;
            if constexpr (std::is_same_v<typename FA::member_type, MA> && std::is_same_v<typename FB::member_type, MB>)
                if (fa.name == fb.name) f(FieldLink<A, MA, B, MB>{fa.member, fb.member});
        };
        std::apply([&](const auto&... fa) { (link_from(fa), ...); }, a.fields);
    };
    std::apply([&](const auto&... fb) { (link_to(fb), ...); }, b.fields);
}
}  // namespace detail

// The fields two records share by name (MA in A, MB in B), in B's order: how one
// record's quantities map onto another's, stated by their tables instead of by hand.
template <typename A, typename MA, typename B, typename MB>
constexpr auto fields_by_name() {
    constexpr std::size_t n = [] {
        std::size_t k = 0;
        detail::each_field_link<A, MA, B, MB>([&](auto) { ++k; });
        return k;
    }();
    std::array<FieldLink<A, MA, B, MB>, n> out{};
    std::size_t i = 0;
    detail::each_field_link<A, MA, B, MB>([&](auto link) { out[i++] = link; });
    return out;
}

}  // namespace nolt::record

#include "common/record_impl.hpp"

namespace nolt::record {

// ---------------------------------------------------------------------------------------
// Top level.

// Reads T from a tree (the reader's own error, with its position).
template <typename T>
Result<T, ReadError> read_tree(const Value& v) {
    T out{};
    auto st = Codec<T>::read(v, out);
    if (!st) return fail(std::move(st).error());
    return out;
}

namespace detail {
template <typename T>
Result<T> read_document(const Result<Value, ReadError>& tree) {
    if (!tree) return fail(tree.error().to_error());
    auto r = read_tree<T>(tree.value());
    if (!r) return fail(r.error().to_error());
    return std::move(r).value();
}
}  // namespace detail

// One JSON value, only whitespace after it. Error text: "<message> at line L column C".
template <typename T>
Result<T> from_json(std::string_view text) {
    return detail::read_document<T>(parse_json(text));
}

// A TOML document whose root table is T.
template <typename T>
Result<T> from_toml(std::string_view text) {
    return detail::read_document<T>(parse_toml(text));
}

// Compact JSON: fields in declared order, absent optionals as null.
template <typename T>
std::string to_json(const T& v) {
    JsonWriter w;
    Codec<T>::write(w, v);
    return w.take();
}

// The same, one member per line, indented by `indent` spaces per level.
template <typename T>
std::string to_json_pretty(const T& v, int indent = 2) {
    JsonWriter w(indent);
    Codec<T>::write(w, v);
    return w.take();
}

}  // namespace nolt::record
