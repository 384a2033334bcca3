#pragma once
// Result<T, E>: a value or an error, never both. E defaults to the chained Error.
#include "common/error.hpp"

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace nolt {

template <typename E>
struct Unexpected {
    E error;
};
template <typename E>
Unexpected<std::decay_t<E>> fail(E&& e) {
    return {std::forward<E>(e)};
}

template <typename T, typename E = Error>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <typename U,
              typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                          !std::is_same_v<std::decay_t<U>, Result> &&
                                          !std::is_same_v<std::decay_t<U>, T>>>
    Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
    template <typename F>
    Result(Unexpected<F> u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { assert(!ok()); return std::get<1>(v_); }
    const E& error() const& { assert(!ok()); return std::get<1>(v_); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

    // Adds a context line to the error, if any.
    template <typename S>
    Result context(S&& message) && {
        if (!ok()) return Unexpected<E>{std::move(error()).context(std::string(std::forward<S>(message)))};
        return std::move(*this);
    }

private:
    std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <typename F>
    Result(Unexpected<F> u) : err_(E(std::move(u.error))), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    void value() const { assert(ok()); }
    E& error() & { assert(failed_); return err_; }
    const E& error() const& { assert(failed_); return err_; }
    E&& error() && { assert(failed_); return std::move(err_); }

    template <typename S>
    Result context(S&& message) && {
        if (failed_) return Unexpected<E>{std::move(err_).context(std::string(std::forward<S>(message)))};
        return {};
    }

private:
    E err_{};
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace nolt

// NOLT_TRY(var, expr): evaluates expr (a Result); on error returns it from the enclosing
// function, converted to that function's Result type.
#define NOLT_CONCAT_INNER(a, b) a##b
#define NOLT_CONCAT(a, b) NOLT_CONCAT_INNER(a, b)
#define NOLT_TRY(var, expr)                                            \
    auto NOLT_CONCAT(nolt_try_, __LINE__) = (expr);                    \
    if (!NOLT_CONCAT(nolt_try_, __LINE__).ok())                        \
        return ::nolt::fail(std::move(NOLT_CONCAT(nolt_try_, __LINE__)).error()); \
    var = std::move(NOLT_CONCAT(nolt_try_, __LINE__)).value()
#define NOLT_TRY_VOID(expr)                                            \
    do {                                                               \
        auto nolt_try_v = (expr);                                      \
        if (!nolt_try_v.ok()) return ::nolt::fail(std::move(nolt_try_v).error()); \
    } while (0)
// Same inside a coroutine.
#define NOLT_CO_TRY(var, expr)                                         \
    auto NOLT_CONCAT(nolt_try_, __LINE__) = (expr);                    \
    if (!NOLT_CONCAT(nolt_try_, __LINE__).ok())                        \
        co_return ::nolt::fail(std::move(NOLT_CONCAT(nolt_try_, __LINE__)).error()); \
    var = std::move(NOLT_CONCAT(nolt_try_, __LINE__)).value()
