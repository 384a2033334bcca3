#include "common/log.hpp"

#include "common/time.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace nolt::log {

namespace {

// Source paths come from __FILE__, absolute in a plain build but relative to the build folder
// when a compiler cache rewrites them; either way they are shown relative to the source tree's
// root, which is where this file's own path says it is (and, for absolute paths, the root the
// build names).
constexpr std::string_view source_root() {
    constexpr std::string_view self = __FILE__;
    constexpr std::string_view tail = "src/common/log.cpp";
    if (self.size() >= tail.size() && self.substr(self.size() - tail.size()) == tail)
        return self.substr(0, self.size() - tail.size());
    return {};
}

#ifdef NOLT_SOURCE_ROOT
constexpr std::string_view absolute_source_root = NOLT_SOURCE_ROOT;
#else
constexpr std::string_view absolute_source_root = {};
#endif

std::string_view shown_path(const char* file) {
    std::string_view path = file ? file : "";
    for (std::string_view root : {source_root(), absolute_source_root}) {
        if (!root.empty() && path.substr(0, root.size()) == root) {
            path.remove_prefix(root.size());
            break;
        }
    }
    return path;
}

std::string_view level_text(Level lvl) {
    switch (lvl) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        case Level::info: return " INFO";
        case Level::warn: return " WARN";
        default: return "ERROR";
    }
}

std::string_view level_colour(Level lvl) {
    switch (lvl) {
        case Level::trace: return "\x1b[35m";
        case Level::debug: return "\x1b[34m";
        case Level::info: return "\x1b[32m";
        case Level::warn: return "\x1b[33m";
        default: return "\x1b[31m";
    }
}

constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view italic = "\x1b[3m";
constexpr std::string_view reset = "\x1b[0m";

void append(spdlog::memory_buf_t& dest, std::string_view s) { dest.append(s.data(), s.data() + s.size()); }

void append_time(spdlog::memory_buf_t& dest, spdlog::log_clock::time_point t) {
    using namespace std::chrono;
    const auto since_epoch = t.time_since_epoch();
    auto secs = duration_cast<seconds>(since_epoch);
    auto micros = duration_cast<microseconds>(since_epoch - secs).count();
    if (micros < 0) {  // before 1970: floor, not truncate
        secs -= seconds(1);
        micros += 1000000;
    }
    append(dest, format_date_time(civil_time(secs.count()), 'T'));
    fmt::format_to(std::back_inserter(dest), ".{:06}Z", micros);
}

std::optional<Level> parse_level(std::string_view word) {
    std::string w(word);
    std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
    if (w == "trace") return Level::trace;
    if (w == "debug") return Level::debug;
    if (w == "info") return Level::info;
    if (w == "warn") return Level::warn;
    if (w == "error") return Level::err;
    if (w == "off") return Level::off;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Set once, by whichever install runs first; never freed (loggers outlive every task).
std::atomic<bool> installed{false};
std::atomic<const Filter*> active_filter{nullptr};

void install(const Filter* filter, Style style, std::string name) {
    if (installed.exchange(true)) {
        std::fputs("Failed to install the logger: a process-wide logger is already installed\n", stderr);
        std::abort();
    }
    // Standard error: standard output carries what a command prints (the status report,
    // the filter count), and a log line inside it would break both the report and any
    // script that reads it.
    auto logger = make_console_logger(std::make_shared<spdlog::sinks::stderr_sink_mt>(), style,
                                      filter->most_verbose(), std::move(name));
    logger->flush_on(Level::trace);
    spdlog::set_default_logger(std::move(logger));
    active_filter.store(filter, std::memory_order_release);
}

}  // namespace

void ConsoleFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    const bool c = style_.colour;
    if (c) append(dest, dim);
    append_time(dest, msg.time);
    if (c) append(dest, reset);
    dest.push_back(' ');
    if (c) append(dest, level_colour(msg.level));
    append(dest, level_text(msg.level));
    if (c) append(dest, reset);
    dest.push_back(' ');
    if (style_.show_target && msg.logger_name.size() > 0) {
        if (c) append(dest, dim);
        append(dest, std::string_view(msg.logger_name.data(), msg.logger_name.size()));
        dest.push_back(':');
        if (c) append(dest, reset);
        dest.push_back(' ');
    }
    if (style_.show_source && !msg.source.empty()) {
        if (c) append(dest, dim);
        fmt::format_to(std::back_inserter(dest), "{}:{}:", shown_path(msg.source.filename), msg.source.line);
        if (c) append(dest, reset);
        dest.push_back(' ');
    }

    // The payload: the message, then each field, all separated by field_separator.
    std::string_view rest(msg.payload.data(), msg.payload.size());
    bool first = true;
    bool need_space = false;
    for (;;) {
        const auto sep = rest.find(detail::field_separator);
        const std::string_view part = rest.substr(0, sep);
        if (first) {
            append(dest, part);
            need_space = !part.empty();
            first = false;
        } else {
            if (need_space) dest.push_back(' ');
            need_space = true;
            const auto eq = part.find('=');
            if (c && eq != std::string_view::npos) {
                append(dest, italic);
                append(dest, part.substr(0, eq));
                append(dest, reset);
                append(dest, dim);
                dest.push_back('=');
                append(dest, reset);
                append(dest, part.substr(eq + 1));
            } else {
                append(dest, part);
            }
        }
        if (sep == std::string_view::npos) break;
        rest.remove_prefix(sep + 1);
    }
    append(dest, "\n");
}

std::unique_ptr<spdlog::formatter> ConsoleFormatter::clone() const { return std::make_unique<ConsoleFormatter>(style_); }

Level level_from_verbose(unsigned count) {
    if (count == 0) return Level::info;
    if (count == 1) return Level::debug;
    return Level::trace;
}

bool colour_wanted(bool to_terminal) {
    const char* v = std::getenv("NO_COLOR");
    return to_terminal && (v == nullptr || *v == '\0');
}

Level Filter::level_for(std::string_view target) const {
    Level lvl = default_level;
    std::size_t best = 0;
    for (const auto& [name, l] : targets) {
        const bool covers = target == name || (target.size() > name.size() + 1 &&
                                               target.substr(0, name.size()) == name &&
                                               target.substr(name.size(), 2) == "::");
        if (covers && name.size() >= best) {
            best = name.size();
            lvl = l;
        }
    }
    return lvl;
}

Level Filter::most_verbose() const {
    Level lvl = default_level;
    for (const auto& t : targets) lvl = std::min(lvl, t.second);
    return lvl;
}

std::optional<Filter> parse_filter(std::string_view directives) {
    Filter f;
    while (!directives.empty()) {
        const auto comma = directives.find(',');
        std::string_view item = trim(directives.substr(0, comma));
        directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        if (item.empty()) continue;
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            auto lvl = parse_level(item);
            if (!lvl) return std::nullopt;
            f.default_level = *lvl;
            continue;
        }
        std::string_view target = trim(item.substr(0, eq));
        auto lvl = parse_level(trim(item.substr(eq + 1)));
        if (target.empty() || !lvl) return std::nullopt;
        f.targets.emplace_back(std::string(target), *lvl);
    }
    return f;
}

Filter filter_from_env() {
    const char* v = std::getenv("SPDLOG_LEVEL");
    if (v && *v) {
        if (auto f = parse_filter(v)) return *f;
    }
    return Filter{};
}

std::shared_ptr<spdlog::logger> make_console_logger(spdlog::sink_ptr sink, Style style, Level level,
                                                    std::string name) {
    sink->set_formatter(std::make_unique<ConsoleFormatter>(style));
    auto logger = std::make_shared<spdlog::logger>(std::move(name), std::move(sink));
    logger->set_level(level);
    return logger;
}

void install_client_logger(unsigned verbose, bool to_terminal) {
    static const Filter filter{level_from_verbose(verbose), {}};
    install(&filter, Style{colour_wanted(to_terminal), true, false}, "nolt");
}

void install_service_logger(bool to_terminal) {
    static const Filter filter = filter_from_env();
    install(&filter, Style{colour_wanted(to_terminal), false, true}, "nolt_service");
}

bool enabled(Level lvl, std::string_view target) {
    if (const Filter* f = active_filter.load(std::memory_order_acquire)) return lvl >= f->level_for(target);
    return spdlog::default_logger_raw()->should_log(lvl);
}

void emit(Level lvl, std::string_view target, spdlog::source_loc loc, std::string_view payload) {
    spdlog::logger* logger = spdlog::default_logger_raw();
    const spdlog::details::log_msg msg(loc, spdlog::string_view_t(target.data(), target.size()), lvl,
                                       spdlog::string_view_t(payload.data(), payload.size()));
    for (const auto& sink : logger->sinks()) {
        if (!sink->should_log(lvl)) continue;
        sink->log(msg);
        sink->flush();
    }
}

}  // namespace nolt::log
