#include "common/async.hpp"

#include <boost/asio/multiple_exceptions.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace nolt {

namespace detail {

enum class NodeState { waiting, woken, closed };

struct WaitQueue::Node {
    explicit Node(Executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    NodeState state = NodeState::waiting;
};

WaitQueue::WaitQueue() : core_(std::make_shared<Core>()) { core_->owner = this; }

WaitQueue::~WaitQueue() {
    std::lock_guard lock(core_->mu);
    core_->owner = nullptr;
    for (auto& weak : core_->waiters) {
        if (auto node = weak.lock()) {
            node->state = NodeState::closed;
            node->timer.cancel();
        }
    }
    core_->waiters.clear();
}

bool WaitQueue::wake_one_locked() {
    auto& list = core_->waiters;
    while (!list.empty()) {
        auto node = list.front().lock();  // expired: its task was destroyed with its context
        list.pop_front();
        if (!node) continue;
        node->state = NodeState::woken;
        node->timer.cancel();
        return true;
    }
    return false;
}

void WaitQueue::wake_all_locked() {
    while (wake_one_locked()) {
    }
}

std::size_t WaitQueue::waiting_locked() const {
    std::size_t n = 0;
    for (const auto& weak : core_->waiters) n += weak.expired() ? 0 : 1;
    return n;
}

awaitable<bool> WaitQueue::wait(std::function<bool()> ready, std::optional<Clock::time_point> deadline) {
    auto core = core_;
    auto node = std::make_shared<Node>(co_await asio::this_coro::executor);
    node->timer.expires_at(deadline ? *deadline : Clock::time_point::max());
    auto state = co_await asio::this_coro::cancellation_state;
    // Already cancelled: do not register a wait that would only be abandoned.
    if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
    {
        std::lock_guard lock(core->mu);
        if (ready()) co_return true;
        core->waiters.push_back(node);
    }

    // Called under the lock once the wait is over, however it ended: true when it ended by
    // a wake-up this task may keep.
    auto settle = [&](bool cancelled) {
        switch (node->state) {
            case NodeState::woken:
                if (!cancelled) return true;
                // Cancelled after the wake-up was handed to us: pass it on.
                if (core->owner) core->owner->on_wake_discarded_locked();
                return false;
            case NodeState::waiting:
                core->waiters.remove_if([&](const std::weak_ptr<Node>& w) { return w.lock() == node; });
                return false;
            case NodeState::closed:
                return false;
        }
        return false;
    };

    ErrorCode ec;
    try {
        // The timer wait starts under the lock, so a wake (which cancels the timer under
        // the same lock) can never fall between registering and waiting.
        auto token = asio::as_tuple(use_awaitable);
        std::tie(ec) = co_await asio::async_initiate<decltype(token), void(ErrorCode)>(
            [&core, &node](auto handler) {
                std::lock_guard lock(core->mu);
                if (node->state != NodeState::waiting) {
                    auto ex = asio::get_associated_executor(handler, node->timer.get_executor());
                    asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(ErrorCode{}); });
                    return;
                }
                node->timer.async_wait(std::move(handler));
            },
            token);
    } catch (...) {
        std::lock_guard lock(core->mu);
        settle(true);
        throw;
    }

    const bool cancelled = state.cancelled() != asio::cancellation_type::none;
    {
        std::lock_guard lock(core->mu);
        const bool timed_out = node->state == NodeState::waiting && !cancelled && !ec;
        if (settle(cancelled)) co_return true;
        if (timed_out) co_return false;
    }
    throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------

namespace detail {

void Signal::notify_one() {
    std::lock_guard lock(mutex());
    if (!wake_one_locked()) permit_ = true;
}

void Signal::close() {
    std::lock_guard lock(mutex());
    closed_ = true;
    wake_all_locked();
}

void Signal::on_wake_discarded_locked() {
    if (!wake_one_locked()) permit_ = true;
}

awaitable<bool> Signal::wait(std::optional<Clock::time_point> deadline) {
    return WaitQueue::wait(
        [this] {
            if (closed_) return true;
            if (!permit_) return false;
            permit_ = false;
            return true;
        },
        deadline);
}

bool Signal::has_permit() const {
    std::lock_guard lock(mutex());
    return permit_;
}

}  // namespace detail

awaitable<void> Notify::notified() { co_await signal_.wait(); }

awaitable<bool> Notify::notified_for(std::chrono::steady_clock::duration limit) {
    return signal_.wait(detail::Signal::Clock::now() + limit);
}

std::size_t Notify::waiting() const {
    std::lock_guard lock(signal_.mutex());
    return signal_.waiting_locked();
}

// ---------------------------------------------------------------------------------------

awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(use_awaitable);
}

namespace {

void report_end(const std::string& name, std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const asio::multiple_exceptions& err) {
        // Both sides of a `||` cancelled at once: judged by the first one.
        report_end(name, err.first_exception());
    } catch (const boost::system::system_error& err) {
        if (err.code() == asio::error::operation_aborted) return;  // cancelled: an ordinary end
        spdlog::error("{} ended with an error: {}", name, err.what());
    } catch (const std::exception& err) {
        spdlog::error("{} ended with an error: {}", name, err.what());
    } catch (...) {
        spdlog::error("{} ended with an unknown error", name);
    }
}

}  // namespace

Executor own_strand(Executor ex) {
    if (ex.target<asio::strand<Executor>>() != nullptr ||
        ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr)
        return ex;
    return asio::make_strand(std::move(ex));
}

Executor base_executor(Executor ex) {
    if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
    if (const auto* s = ex.target<asio::strand<Executor>>()) return s->get_inner_executor();
    return ex;
}

void spawn(Executor ex, awaitable<void> task, std::string name) {
    asio::co_spawn(own_strand(std::move(ex)), std::move(task),
                   [name = std::move(name)](std::exception_ptr e) { report_end(name, e); });
}

ScopedTask spawn_scoped(Executor ex, awaitable<void> task, std::string name) {
    auto state = std::make_shared<ScopedTask::State>(std::move(ex));
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(
                       state->signal.slot(), [state, name = std::move(name)](std::exception_ptr e) {
                           report_end(name, e);
                           state->done.set(true);
                       }));
    ScopedTask handle;
    handle.state_ = std::move(state);
    return handle;
}

ScopedTask& ScopedTask::operator=(ScopedTask&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

ScopedTask::~ScopedTask() { cancel(); }

void ScopedTask::cancel() {
    if (!state_) return;
    // The signal belongs to the task's strand; emit it there.
    asio::post(state_->strand, [s = state_] {
        if (!s->done.current()) s->signal.emit(asio::cancellation_type::terminal);
    });
}

bool ScopedTask::finished() const { return !state_ || state_->done.current(); }

awaitable<void> ScopedTask::joined() const {
    if (!state_) co_return;
    auto s = state_;
    co_await s->done.wait_until([](bool d) { return d; });
}

// ---------------------------------------------------------------------------------------

Runtime::Runtime(std::size_t io_threads, std::size_t blocking_threads)
    : blocking_(blocking_threads ? blocking_threads : 4) {
    if (io_threads == 0) io_threads = std::max(1u, std::thread::hardware_concurrency());
    guard_.emplace(io_.get_executor());
    threads_.reserve(io_threads);
    try {
        for (std::size_t i = 0; i < io_threads; ++i) threads_.emplace_back([this] { io_.run(); });
    } catch (...) {
        stop();  // the threads already started must be joined before the members go
        throw;
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    blocking_.stop();
    blocking_.join();
}

}  // namespace nolt
