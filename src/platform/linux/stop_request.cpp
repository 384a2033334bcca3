#include "platform/stop_request.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <array>
#include <atomic>
#include <csignal>
#include <memory>
#include <mutex>

#include <unistd.h>

namespace nolt::platform {

namespace {

// SIGTERM is how a service manager (or `kill`) asks a program to stop, and SIGHUP comes
// when the terminal goes away, as a console window's close does on Windows.
constexpr StopRequestKind kKinds[] = {
    {SIGINT, "Ctrl+C"},
    {SIGTERM, "SIGTERM"},
    {SIGHUP, "SIGHUP (terminal closed)"},
};
constexpr std::size_t kKindCount = std::size(kKinds);

// The first request caught while held (its signal number), 0 for none. Written by the
// handler, so nothing but a lock-free atomic.
std::atomic<int> held_request{0};
static_assert(std::atomic<int>::is_always_lock_free);

void hold_request(int signal) {
    int none = 0;
    held_request.compare_exchange_strong(none, signal);
}

// The hold's own state: touched by the program's main thread only, before any other
// thread exists (hold, release), and by the tests.
struct Hold {
    bool active = false;
    std::array<struct sigaction, kKindCount> before{};  // given back on release
};
Hold& hold_state() {
    static Hold hold;
    return hold;
}

// Hands a request held before the listener to it. A process-wide signal, not one to this
// thread: the caller may be a thread that blocks it.
void pass_on_held_request() {
    if (const int signal = held_request.exchange(0)) ::kill(::getpid(), signal);
}

class SignalListener final : public StopRequestListener {
public:
    explicit SignalListener(const Executor& ex) : signals_(ex) {}

    ErrorCode add_all() {
        ErrorCode ec;
        for (const auto& kind : kKinds) {
            signals_.add(kind.code, ec);
            if (ec) break;
        }
        return ec;
    }

    awaitable<std::pair<ErrorCode, const StopRequestKind*>> wait() override {
        auto [ec, signal] = co_await signals_.async_wait(asio::as_tuple(use_awaitable));
        if (ec) co_return std::pair{ec, nullptr};
        for (const auto& kind : kKinds)
            if (kind.code == signal) co_return std::pair{ec, &kind};
        co_return std::pair{ErrorCode(asio::error::invalid_argument), nullptr};
    }

    void cancel() override { signals_.cancel(); }

private:
    asio::signal_set signals_;
};

// Once requests are ignored, a registration of each signal for the rest of the process:
// asio gives a signal its default action back when the last set registered for it goes,
// so a listener dropped after the ignore would otherwise undo it. Its context is never
// run; nothing waits on the set.
struct IgnoreKeeper {
    asio::io_context io{1};
    asio::signal_set signals{io};
};
struct Keeping {
    std::mutex lock;
    std::unique_ptr<IgnoreKeeper> keeper;
};
// Never destroyed: a request may come while the process ends, after static destructors ran.
Keeping& keeping() {
    static auto* k = new Keeping;
    return *k;
}

void set_action(int signal, void (*action)(int)) {
    struct sigaction sa {};
    sa.sa_handler = action;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(signal, &sa, nullptr);
}

}  // namespace

std::span<const StopRequestKind> stop_request_kinds() { return kKinds; }

Result<std::shared_ptr<StopRequestListener>> StopRequestListener::install(const Executor& ex) {
    auto listener = std::make_shared<SignalListener>(ex);
    if (const ErrorCode ec = listener->add_all()) return fail(Error(ec.message()));
    // The set's handler has replaced the hold's: nothing more is held from here on.
    hold_state().active = false;
    pass_on_held_request();
    return std::shared_ptr<StopRequestListener>(std::move(listener));
}

void hold_stop_requests() {
    Hold& hold = hold_state();
    if (hold.active) return;
    for (std::size_t i = 0; i < kKindCount; ++i) {
        struct sigaction sa {};
        sa.sa_handler = hold_request;
        ::sigfillset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(kKinds[i].code, &sa, &hold.before[i]);
    }
    hold.active = true;
}

void release_stop_requests() {
    Hold& hold = hold_state();
    if (!hold.active) return;
    for (std::size_t i = 0; i < kKindCount; ++i) ::sigaction(kKinds[i].code, &hold.before[i], nullptr);
    hold.active = false;
    // As it would have come without the hold: its default action, or nothing if ignored.
    pass_on_held_request();
}

void take_back_ctrl_c() {}

void ignore_stop_requests() {
    Keeping& k = keeping();
    std::lock_guard guard(k.lock);
    if (!k.keeper) {
        k.keeper = std::make_unique<IgnoreKeeper>();
        ErrorCode ignored;
        for (const auto& kind : kKinds) k.keeper->signals.add(kind.code, ignored);
    }
    // The listeners' handler goes straight to ignoring: no default action in between.
    for (const auto& kind : kKinds) set_action(kind.code, SIG_IGN);
}

bool send_stop_request(const StopRequestKind& kind) { return ::kill(::getpid(), kind.code) == 0; }

void restore_stop_request_defaults() {
    {
        Keeping& k = keeping();
        std::lock_guard guard(k.lock);
        k.keeper.reset();
    }
    hold_state().active = false;
    held_request.store(0);
    for (const auto& kind : kKinds) set_action(kind.code, SIG_DFL);
}

}  // namespace nolt::platform
