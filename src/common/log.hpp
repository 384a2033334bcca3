#pragma once
// Structured console logging on spdlog.
//
// Events have a level, a target (the module path, e.g. "nolt::tunnel_pool") and named
// fields. Write them with the NOLT_* macros:
//
//     NOLT_INFO("Loading configuration from {}", path);
//     NOLT_DEBUG("Flow opened", nolt::log::field("flow_id", id), NOLT_FIELD(host));
//
// Fields may appear anywhere among the arguments; the format string is checked at compile
// time against the other arguments. A file sets its target once, inside its namespace:
//
//     namespace nolt::client { NOLT_LOG_TARGET("nolt::tunnel_pool"); }
//
// Files that share a target name it by its constant (NOLT_LOG_TARGET(kPoolTarget)); a
// level chosen at run time goes through NOLT_LOG(level, ...), and a target chosen at run
// time through NOLT_LOG_AT(target, level, ...). An error in a log line is its whole chain,
// e.error().one_line(), so the cause the outer message names is never lost.
//
// Plain SPDLOG_* macros work too (their target is the logger's name).
//
// Two set-ups: the client's (level from the -v count, source file and line, no target)
// and the service's (filter directives from SPDLOG_LEVEL, default "info", target shown).
// Both colour their output only on a terminal, and not even there when NO_COLOR is set to
// a non-empty value: in a file or a pipe the escape sequences are noise.
#ifndef SPDLOG_ACTIVE_LEVEL
#define SPDLOG_ACTIVE_LEVEL SPDLOG_LEVEL_TRACE
#endif
#include <fmt/format.h>
#include <spdlog/formatter.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace nolt::log {

// A source file's own type, told apart by its path, so that files compiled together in one
// unit (a unity build) each keep the target they set.
template <std::uint64_t PathHash>
struct SourceFile {};

constexpr std::uint64_t path_hash(std::string_view path) {
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (const char c : path) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h;
}

// The target of events logged from a file that set none; found by argument-dependent
// lookup, and beaten by a file's own non-template overload.
template <std::uint64_t PathHash>
constexpr std::string_view nolt_log_target_of(SourceFile<PathHash>) {
    return "nolt";
}

using Level = spdlog::level::level_enum;

// A named field of an event, shown after the message as name=value.
template <typename T>
struct Field {
    std::string_view name;
    const T& value;
};
template <typename T>
Field<T> field(std::string_view name, const T& value) {
    return {name, value};
}

// How a console line looks.
struct Style {
    bool colour = false;
    bool show_source = true;   // "file:line: " (the client)
    bool show_target = false;  // "target: " (the service)
};

// Formats one event per line:
//   2026-01-02T03:04:05.123456Z  INFO src/client/main/main.cpp:42: message name=value
// The time is UTC with six fractional digits; the level is right-aligned in five columns;
// source paths inside the source tree are shown relative to its root.
class ConsoleFormatter final : public spdlog::formatter {
public:
    explicit ConsoleFormatter(Style style) : style_(style) {}
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;

private:
    Style style_;
};

// The level for a count of -v: 0 INFO, 1 DEBUG, 2 or more TRACE.
Level level_from_verbose(unsigned count);
// Colour for a stream: only when it is a terminal (platform::is_terminal, which this layer
// cannot ask itself) and NO_COLOR is unset or empty.
bool colour_wanted(bool to_terminal);

// Level filter: a default level and per-target levels. A directive for "a::b" also covers
// "a::b::c"; the longest matching directive wins.
struct Filter {
    Level default_level = Level::info;
    std::vector<std::pair<std::string, Level>> targets;

    Level level_for(std::string_view target) const;
    Level most_verbose() const;
};
// Parses spdlog's SPDLOG_LEVEL syntax: comma-separated "level" or "target=level" items
// (trace, debug, info, warn, error, off). nullopt when any item does not parse.
std::optional<Filter> parse_filter(std::string_view directives);
// From SPDLOG_LEVEL; "info" when it is absent, empty or does not parse.
Filter filter_from_env();

// The client's console logger on standard error; `to_terminal`: whether standard error is
// a terminal. A second installation stops the process with a message that installing the
// logger failed.
void install_client_logger(unsigned verbose, bool to_terminal);
// The service's console logger on standard error, filtered by filter_from_env().
void install_service_logger(bool to_terminal);

// A console logger on any sink, not installed anywhere (for tests and tools).
// The logger's name is the target of events logged through it directly (SPDLOG_* macros).
std::shared_ptr<spdlog::logger> make_console_logger(spdlog::sink_ptr sink, Style style, Level level,
                                                    std::string name = "nolt");

// Whether an event at lvl for target passes the installed filter (or, with none installed,
// the default spdlog logger's level).
bool enabled(Level lvl, std::string_view target);
// Hands a finished event to the default logger's sinks, under the given target.
void emit(Level lvl, std::string_view target, spdlog::source_loc loc, std::string_view payload);

namespace detail {

// Separates the message from each field inside an event's payload; the formatter splits
// on it, so colour can set field names apart.
inline constexpr char field_separator = '\x1f';

template <typename T>
struct is_field : std::false_type {};
template <typename T>
struct is_field<Field<T>> : std::true_type {};
template <typename T>
inline constexpr bool is_field_v = is_field<std::remove_cvref_t<T>>::value;

template <typename... T>
struct type_list {};
template <typename Kept, typename... Rest>
struct message_format_of;
template <typename... Kept>
struct message_format_of<type_list<Kept...>> {
    using type = fmt::format_string<Kept...>;
};
template <typename... Kept, typename Head, typename... Rest>
struct message_format_of<type_list<Kept...>, Head, Rest...>
    : std::conditional_t<is_field_v<Head>, message_format_of<type_list<Kept...>, Rest...>,
                         message_format_of<type_list<Kept..., Head>, Rest...>> {};
// The format string type for the non-field arguments among Args.
template <typename... Args>
using message_format = typename message_format_of<type_list<>, Args...>::type;

template <typename A>
auto message_arg(A& a) {
    if constexpr (is_field_v<A>) return std::tuple<>();
    else return std::tuple<A&>(a);
}

template <typename... Args>
void render(fmt::memory_buffer& out, message_format<Args...> format, Args&... args) {
    auto message_args = std::tuple_cat(message_arg(args)...);
    std::apply([&](auto&... a) { fmt::vformat_to(std::back_inserter(out), fmt::string_view(format), fmt::make_format_args(a...)); },
               message_args);
    [[maybe_unused]] auto add_field = [&](auto& a) {
        if constexpr (is_field_v<decltype(a)>) {
            out.push_back(field_separator);
            out.append(a.name);
            out.push_back('=');
            fmt::format_to(std::back_inserter(out), "{}", a.value);
        }
    };
    (add_field(args), ...);
}

template <typename... Args>
void log(Level lvl, std::string_view target, spdlog::source_loc loc, message_format<Args...> format,
         Args&&... args) {
    if (!enabled(lvl, target)) return;
    fmt::memory_buffer out;
    render<Args...>(out, format, args...);
    emit(lvl, target, loc, std::string_view(out.data(), out.size()));
}

}  // namespace detail
}  // namespace nolt::log

#define NOLT_LOG_TARGET(name)                                                                      \
    namespace {                                                                                    \
    constexpr std::string_view nolt_log_target_of(::nolt::log::SourceFile<::nolt::log::path_hash(__FILE__)>) { \
        return name;                                                                               \
    }                                                                                              \
    }

// The target this file's events go to.
#define NOLT_THIS_LOG_TARGET nolt_log_target_of(::nolt::log::SourceFile<::nolt::log::path_hash(__FILE__)>{})

#define NOLT_FIELD(x) ::nolt::log::field(#x, x)

#define NOLT_LOG_AT(target, lvl, ...) \
    ::nolt::log::detail::log(lvl, target, ::spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, __VA_ARGS__)
#define NOLT_LOG(lvl, ...) NOLT_LOG_AT(NOLT_THIS_LOG_TARGET, lvl, __VA_ARGS__)
#define NOLT_TRACE(...) NOLT_LOG_AT(NOLT_THIS_LOG_TARGET, ::spdlog::level::trace, __VA_ARGS__)
#define NOLT_DEBUG(...) NOLT_LOG_AT(NOLT_THIS_LOG_TARGET, ::spdlog::level::debug, __VA_ARGS__)
#define NOLT_INFO(...) NOLT_LOG_AT(NOLT_THIS_LOG_TARGET, ::spdlog::level::info, __VA_ARGS__)
#define NOLT_WARN(...) NOLT_LOG_AT(NOLT_THIS_LOG_TARGET, ::spdlog::level::warn, __VA_ARGS__)
#define NOLT_ERROR(...) NOLT_LOG_AT(NOLT_THIS_LOG_TARGET, ::spdlog::level::err, __VA_ARGS__)
