#pragma once
// The codecs that the record tables drive. Included by common/record.hpp only.

namespace nolt::record {

namespace detail {

// Calls f(integral_constant<I>) for I = 0..N-1 while it returns true.
template <std::size_t N, typename F>
constexpr bool for_each_index(F&& f) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (f(std::integral_constant<std::size_t, I>{}) && ...);
    }(std::make_index_sequence<N>{});
}

// Calls f(integral_constant<I>) for the one I == i (i < N).
template <std::size_t N, typename F>
void with_index(std::size_t i, F&& f) {
    for_each_index<N>([&](auto ic) {
        if (decltype(ic)::value != i) return true;
        f(ic);
        return false;
    });
}

// `key`: as the document wrote it, for a codec whose errors name it (KeyedCodec).
template <typename F, typename T>
ReadStatus read_field(const F& f, const Value& v, T& out, std::string_view key) {
    if constexpr (KeyedCodec<typename F::codec, typename F::member_type>)
        return F::codec::read(v, out.*(f.member), key);
    else return F::codec::read(v, out.*(f.member));
}

// Fills a field whose key (or positional element) is absent.
template <typename F, typename T>
void apply_default(const F& f, T& out) {
    if constexpr (F::has_default_fn) out.*(f.member) = f.default_fn();
}

template <typename Def, typename T>
ReadStatus read_record_object(const Def& def, const Value& v, T& out) {
    constexpr std::size_t N = Def::size;
    std::array<bool, N> seen{};
    ReadStatus st;
    for (const auto& mem : v.members) {
        for_each_index<N>([&](auto ic) {
            constexpr std::size_t I = decltype(ic)::value;
            const auto& f = std::get<I>(def.fields);
            if (!f.matches(mem.key)) return true;
            // A repeat is refused before its value is looked at, under the primary name.
            if (seen[I]) st = fail(errors::duplicate_field(f.name, mem.key_pos));
            else {
                seen[I] = true;
                st = read_field(f, mem.value, out, mem.key);
            }
            return false;
        });
        if (!st) return st;
    }
    for_each_index<N>([&](auto ic) {
        constexpr std::size_t I = decltype(ic)::value;
        const auto& f = std::get<I>(def.fields);
        using F = std::decay_t<decltype(f)>;
        if (seen[I]) return true;
        if constexpr (F::is_required) {
            st = fail(errors::missing_field(f.name, v.end));
            return false;
        } else {
            apply_default(f, out);
            return true;
        }
    });
    return st;
}

template <typename Def, typename T>
ReadStatus read_record_array(const Def& def, const Value& v, T& out) {
    constexpr std::size_t N = Def::size;
    const std::size_t n = v.items.size();
    ReadStatus st;
    for_each_index<N>([&](auto ic) {
        constexpr std::size_t I = decltype(ic)::value;
        const auto& f = std::get<I>(def.fields);
        using F = std::decay_t<decltype(f)>;
        if (I < n) {
            st = read_field(f, v.items[I], out, f.name);
            return st.ok();
        }
        if constexpr (F::is_required) {
            st = fail(errors::invalid_length(I, def.expected_positional(), v.end));
            return false;
        } else {
            apply_default(f, out);
            return true;
        }
    });
    if (!st) return st;
    // TOML passes over surplus elements; JSON refuses them.
    if (n > N && v.format == Format::Json) return fail(errors::trailing_characters(v.items[N].pos));
    return {};
}

template <typename Def, typename T>
ReadStatus read_record(const Def& def, const Value& v, T& out) {
    T rec{};
    ReadStatus st;
    switch (v.kind) {
        case Value::Kind::Object: st = read_record_object(def, v, rec); break;
        case Value::Kind::Array: st = read_record_array(def, v, rec); break;
        // A TOML date-time is a scalar like any other: not a record, whatever a
        // serializer might present it as.
        default: return fail(errors::invalid_type(v, def.expected()));
    }
    if (!st) return st;
    out = std::move(rec);
    return {};
}

template <typename Def, typename T>
void write_record(const Def& def, JsonWriter& w, const T& v) {
    w.begin_object();
    std::apply(
        [&](const auto&... f) {
            ((w.key(f.name), std::decay_t<decltype(f)>::codec::write(w, v.*(f.member))), ...);
        },
        def.fields);
    w.end_object();
}

ReadError unit_variant_error(Position pos, std::string_view expected);
// The long form {"Name": payload} of an enumeration value: its member. TOML wants exactly
// one; JSON refuses an empty object here and a second member only after the payload has
// been read (`no_second_member`), in the order a streaming reader meets them.
Result<const Member*, ReadError> tagged_member(const Value& v);
ReadStatus no_second_member(const Value& v);
// Neither a name nor a tagged object where an enumeration value belongs.
ReadError not_a_variant(const Value& v);

}  // namespace detail

template <typename T>
    requires DescribedRecord<T>
struct Codec<T, void> {
    static std::string expected() { return definition_of<T>().expected(); }
    static ReadStatus read(const Value& v, T& out) { return detail::read_record(definition_of<T>(), v, out); }
    static void write(JsonWriter& w, const T& v) { detail::write_record(definition_of<T>(), w, v); }
};

// The name of an enumeration value in its table; none for a value the table lacks.
template <typename E>
    requires DescribedEnum<E>
std::optional<std::string_view> enum_name(E e) {
    for (const auto& c : definition_of<E>().cases)
        if (c.value == e) return c.name;
    return std::nullopt;
}

template <typename E>
    requires DescribedEnum<E>
struct Codec<E, void> {
    static std::string expected() { return "variant identifier"; }

    // The payload of a variant's long form ({"Name": null}). TOML has no null, so there
    // an empty table or an empty array stands for it (`mode = { pooled = {} }`).
    static bool is_unit(const Value& v) {
        if (v.is_null()) return true;
        if (v.format != Format::Toml) return false;
        return (v.is_object() && v.members.empty()) || (v.is_array() && v.items.empty());
    }

    static ReadStatus read(const Value& v, E& out) {
        const auto& def = definition_of<E>();
        auto by_name = [&](std::string_view name, Position pos) -> ReadStatus {
            for (const auto& c : def.cases)
                if (c.name == name) {
                    out = c.value;
                    return {};
                }
            std::array<std::string_view, std::tuple_size_v<decltype(def.cases)>> names{};
            for (std::size_t i = 0; i < names.size(); ++i) names[i] = def.cases[i].name;
            return fail(errors::unknown_variant(name, names, pos));
        };
        if (v.is_string()) return by_name(v.text, v.pos);
        if (!v.is_object()) return fail(detail::not_a_variant(v));
        auto tagged = detail::tagged_member(v);
        if (!tagged) return fail(std::move(tagged).error());
        const Member& m = **tagged;
        auto st = by_name(m.key, m.key_pos);
        if (!st) return st;
        if (!is_unit(m.value)) return fail(errors::invalid_type(m.value, "unit"));
        return detail::no_second_member(v);
    }

    static void write(JsonWriter& w, E e) {
        if (auto name = enum_name(e)) w.string(*name);
        else w.null();
    }
};

// Externally tagged union of struct variants, alternatives in variant order. A variant
// described with no fields is a unit variant: written as its bare name, read from the name
// or from the long form {"Name": null}.
template <typename... Ts>
    requires(DescribedRecord<Ts> && ...)
struct Codec<std::variant<Ts...>, void> {
    using V = std::variant<Ts...>;
    static constexpr std::size_t N = sizeof...(Ts);
    template <typename A>
    static constexpr bool is_unit() {
        return std::decay_t<decltype(definition_of<A>())>::size == 0;
    }

    static std::array<std::string_view, N> names() { return {definition_of<Ts>().variant...}; }
    static std::string expected() {
        return "enum " + std::string(definition_of<std::variant_alternative_t<0, V>>().name);
    }

    static ReadStatus read(const Value& v, V& out) {
        const auto all = names();
        auto find = [&](std::string_view name) -> std::size_t {
            for (std::size_t i = 0; i < N; ++i)
                if (all[i] == name) return i;
            return N;
        };
        if (v.is_string()) {
            std::size_t i = find(v.text);
            if (i == N) return fail(errors::unknown_variant(v.text, all, v.pos));
            ReadStatus st;
            detail::with_index<N>(i, [&](auto ic) {
                constexpr std::size_t I = decltype(ic)::value;
                using A = std::variant_alternative_t<I, V>;
                if constexpr (is_unit<A>()) out.template emplace<I>();
                else st = fail(detail::unit_variant_error(v.pos, definition_of<A>().expected()));
            });
            return st;
        }
        if (!v.is_object()) return fail(detail::not_a_variant(v));
        auto tagged = detail::tagged_member(v);
        if (!tagged) return fail(std::move(tagged).error());
        const Member& m = **tagged;
        std::size_t i = find(m.key);
        if (i == N) return fail(errors::unknown_variant(m.key, all, m.key_pos));
        ReadStatus st;
        detail::with_index<N>(i, [&](auto ic) {
            constexpr std::size_t I = decltype(ic)::value;
            using A = std::variant_alternative_t<I, V>;
            if constexpr (is_unit<A>()) {
                if (!m.value.is_null()) st = fail(errors::invalid_type(m.value, "unit variant"));
                else out.template emplace<I>();
            } else {
                A alt{};
                st = Codec<A>::read(m.value, alt);
                if (st) out.template emplace<I>(std::move(alt));
            }
        });
        if (!st) return st;
        return detail::no_second_member(v);
    }

    static void write(JsonWriter& w, const V& v) {
        std::visit(
            [&](const auto& alt) {
                using A = std::decay_t<decltype(alt)>;
                if constexpr (is_unit<A>()) {
                    w.string(definition_of<A>().variant);
                    return;
                }
                w.begin_object();
                w.key(definition_of<A>().variant);
                Codec<A>::write(w, alt);
                w.end_object();
            },
            v);
    }
};

}  // namespace nolt::record
