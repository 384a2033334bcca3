#include "platform/stop_request.hpp"

#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <windows.h>

namespace nolt::platform {

namespace {

constexpr StopRequestKind kKinds[] = {
    {CTRL_C_EVENT, "Ctrl+C"},
    {CTRL_BREAK_EVENT, "Ctrl+Break"},
    {CTRL_CLOSE_EVENT, "console close"},
};

// A request reaches each listener through a channel of one: the system's thread never
// waits for a loop, and a request made before anyone waits is kept.
using RequestChannel = asio::experimental::concurrent_channel<void(ErrorCode, const StopRequestKind*)>;

// What the console handler, on a thread the system starts for each event, shares with the loops.
struct HandlerState {
    std::mutex lock;
    bool installed = false;
    bool holding = false;  // from the hold until the first listener
    bool ignoring = false;
    const StopRequestKind* held = nullptr;  // the first request made while holding
    std::vector<std::shared_ptr<RequestChannel>> listeners;
};

// Never destroyed: the system may call the handler while the process ends, after static
// destructors ran.
HandlerState& state() {
    static auto* s = new HandlerState;
    return *s;
}

const StopRequestKind* kind_of(DWORD event) {
    for (const auto& kind : kKinds)
        if (static_cast<DWORD>(kind.code) == event) return &kind;
    return nullptr;
}

// Hands the request to every listener, or keeps it for the first one while holding: false
// when nobody listens (the system's own action then, as before anyone listened).
bool deliver(const StopRequestKind& kind) {
    HandlerState& s = state();
    std::lock_guard guard(s.lock);
    if (s.ignoring) return true;
    if (s.listeners.empty()) {
        if (!s.holding) return false;
        if (s.held == nullptr) s.held = &kind;
        return true;
    }
    for (const auto& channel : s.listeners) channel->try_send(ErrorCode{}, &kind);
    return true;
}

BOOL WINAPI console_handler(DWORD event) {
    const StopRequestKind* kind = kind_of(event);
    if (kind == nullptr || !deliver(*kind)) return FALSE;
    // Returning from a close ends the process at once; it ends by itself once the run has
    // undone its changes (or when the system's patience runs out).
    if (event == CTRL_CLOSE_EVENT) ::Sleep(INFINITE);
    return TRUE;
}

// Under the state's lock.
std::optional<DWORD> install_handler(HandlerState& s) {
    if (!s.installed) {
        if (!::SetConsoleCtrlHandler(console_handler, TRUE)) return ::GetLastError();
        s.installed = true;
    }
    return std::nullopt;
}

class ConsoleListener final : public StopRequestListener {
public:
    explicit ConsoleListener(const Executor& ex) : channel_(std::make_shared<RequestChannel>(ex, 1)) {}
    ~ConsoleListener() override {
        HandlerState& s = state();
        std::lock_guard guard(s.lock);
        std::erase(s.listeners, channel_);
    }

    std::optional<DWORD> start() {
        HandlerState& s = state();
        std::lock_guard guard(s.lock);
        if (const auto error = install_handler(s)) return error;
        s.listeners.push_back(channel_);
        s.holding = false;
        if (s.held != nullptr) channel_->try_send(ErrorCode{}, std::exchange(s.held, nullptr));
        return std::nullopt;
    }

    awaitable<std::pair<ErrorCode, const StopRequestKind*>> wait() override {
        auto [ec, kind] = co_await channel_->async_receive(asio::as_tuple(use_awaitable));
        if (ec == asio::experimental::error::channel_cancelled) ec = asio::error::operation_aborted;
        co_return std::pair{ec, ec ? nullptr : kind};
    }

    void cancel() override { channel_->cancel(); }

private:
    std::shared_ptr<RequestChannel> channel_;
};

}  // namespace

std::span<const StopRequestKind> stop_request_kinds() { return kKinds; }

Result<std::shared_ptr<StopRequestListener>> StopRequestListener::install(const Executor& ex) {
    auto listener = std::make_shared<ConsoleListener>(ex);
    if (const auto error = listener->start())
        return fail(Error(ErrorCode(static_cast<int>(*error), boost::system::system_category()).message()));
    return std::shared_ptr<StopRequestListener>(std::move(listener));
}

void hold_stop_requests() {
    HandlerState& s = state();
    std::lock_guard guard(s.lock);
    // A handler that cannot be installed leaves the system's action; the listener's own
    // install reports the error.
    if (!install_handler(s)) s.holding = true;
}

void release_stop_requests() {
    const StopRequestKind* held = nullptr;
    {
        HandlerState& s = state();
        std::lock_guard guard(s.lock);
        if (!s.holding) return;
        s.holding = false;
        held = std::exchange(s.held, nullptr);
    }
    // Kept installed, the handler answers FALSE with nobody listening: the system's action.
    // What the system's own handler does with each of these events.
    if (held != nullptr) ::ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

void take_back_ctrl_c() { ::SetConsoleCtrlHandler(nullptr, FALSE); }

void ignore_stop_requests() {
    HandlerState& s = state();
    std::lock_guard guard(s.lock);
    s.ignoring = true;
}

// The handler's answer without the system's thread: nothing here waits for the process to end.
bool send_stop_request(const StopRequestKind& kind) { return deliver(kind); }

void restore_stop_request_defaults() {
    HandlerState& s = state();
    std::lock_guard guard(s.lock);
    s.ignoring = false;
    s.holding = false;
    s.held = nullptr;
}

}  // namespace nolt::platform
