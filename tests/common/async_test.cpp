#include "common/async.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

using namespace boost::asio::experimental::awaitable_operators;

#include <atomic>
#include <set>
#include <stdexcept>

namespace nolt {
namespace {

using namespace std::chrono_literals;

// Runs a coroutine on a single-threaded io_context until everything has finished.
template <typename T>
T run_one(asio::io_context& io, awaitable<T> task) {
    std::optional<std::conditional_t<std::is_void_v<T>, int, T>> out;
    std::exception_ptr err;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, auto... v) {
        err = e;
        if constexpr (sizeof...(v) == 1) out.emplace(std::move(v)...);
        else out.emplace(0);
    });
    io.run();
    io.restart();
    if (err) std::rethrow_exception(err);
    EXPECT_TRUE(out.has_value());
    if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// --- Notify -------------------------------------------------------------------------

TEST(Notify, StoresAtMostOnePermit) {
    struct Case {
        int notifications_before;
        bool first_wait_notified;
        bool second_wait_notified;
    };
    const Case cases[] = {{0, false, false}, {1, true, false}, {3, true, false}};
    for (const auto& c : cases) {
        asio::io_context io;
        Notify n;
        for (int i = 0; i < c.notifications_before; ++i) n.notify_one();
        auto [first, second] = run_one(io, [&]() -> awaitable<std::pair<bool, bool>> {
            bool a = co_await n.notified_for(20ms);
            bool b = co_await n.notified_for(20ms);
            co_return std::pair{a, b};
        }());
        EXPECT_EQ(first, c.first_wait_notified) << c.notifications_before;
        EXPECT_EQ(second, c.second_wait_notified) << c.notifications_before;
        EXPECT_FALSE(n.has_permit());
    }
}

TEST(Notify, WakesWaitersFirstComeFirstServed) {
    asio::io_context io;
    Notify n;
    std::vector<int> order;
    for (int id : {1, 2, 3}) {
        asio::co_spawn(io, [&, id]() -> awaitable<void> {
            co_await n.notified();
            order.push_back(id);
        }, asio::detached);
    }
    io.poll();
    ASSERT_EQ(n.waiting(), 3u);
    n.notify_one();
    io.poll();
    EXPECT_EQ(order, std::vector<int>{1});
    n.notify_one();
    n.notify_one();
    io.poll();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(n.has_permit());
}

// Both sides of a race are woken in the same poll: the winner consumes its wake-up, the
// loser's is handed back as a permit instead of vanishing with the cancelled wait.
TEST(Notify, RaceLoserGivesItsWakeUpBack) {
    for (int winner : {0, 1}) {
        asio::io_context io;
        Notify a, b;
        std::optional<std::size_t> index;
        asio::co_spawn(io, [&]() -> awaitable<void> {
            auto r = co_await race(a.notified(), b.notified());
            index = r.index();
        }, asio::detached);
        io.poll();
        ASSERT_EQ(a.waiting() + b.waiting(), 2u);
        if (winner == 0) {
            a.notify_one();
            b.notify_one();
        } else {
            b.notify_one();
            a.notify_one();
        }
        io.run();
        ASSERT_TRUE(index.has_value());
        EXPECT_EQ(*index, static_cast<std::size_t>(winner));
        EXPECT_EQ(a.has_permit(), winner == 1);
        EXPECT_EQ(b.has_permit(), winner == 0);
    }
}

TEST(Notify, CancelledWaitLeavesNoWaiterAndTakesNoPermit) {
    asio::io_context io;
    Notify n;
    bool notified = run_one(io, n.notified_for(5ms));
    EXPECT_FALSE(notified);
    EXPECT_EQ(n.waiting(), 0u);
    n.notify_one();  // nobody waits any more: stored
    EXPECT_TRUE(n.has_permit());
}

// The pattern of a credit window: a state change followed by a notification must never
// be missed by a waiter that checks the state and then waits, across threads.
TEST(Notify, NoLostWakeUpAcrossThreads) {
    Notify n;
    std::atomic<int> counter{0};
    constexpr int total = 20000;
    Runtime rt(4, 1);  // stops before the state above goes away
    rt.spawn([](Notify& n, std::atomic<int>& counter) -> awaitable<void> {
        for (int i = 0; i < total; ++i) {
            counter.fetch_add(1, std::memory_order_acq_rel);
            n.notify_one();
            if (i % 64 == 0) co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
        }
    }(n, counter));
    int timeouts = rt.block_on([&]() -> awaitable<int> {
        int missed = 0;
        while (counter.load(std::memory_order_acquire) < total) {
            if (!co_await n.notified_for(2s)) ++missed;
        }
        co_return missed;
    }());
    EXPECT_EQ(timeouts, 0);
}

// A context that shuts down with tasks still waiting destroys them like any pending
// operation (the sanitizer's leak check sees a cycle otherwise: the task owns the
// notifier that holds the task), and a notifier that outlives the context stays usable.
TEST(Notify, WaitsDieWithTheirContextAndEndWithTheirNotifier) {
    // With a deadline the wait parks a timer beside its handler; both go with the context.
    for (bool deadline : {false, true}) {
        auto outliving = std::make_shared<Notify>();
        {
            asio::io_context io;
            auto owned = std::make_shared<Notify>();
            for (auto n : {owned, outliving}) {
                asio::co_spawn(io, [](std::shared_ptr<Notify> n, bool deadline) -> awaitable<void> {
                    if (deadline) (void)co_await n->notified_for(1h);
                    else co_await n->notified();
                }(n, deadline), asio::detached);
            }
            io.poll();
            EXPECT_EQ(outliving->waiting(), 1u);
        }
        EXPECT_EQ(outliving->waiting(), 0u);
        outliving->notify_one();
        EXPECT_TRUE(outliving->has_permit());
    }

    asio::io_context io;
    auto doomed = std::make_unique<Notify>();
    std::optional<bool> aborted;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        try {
            co_await doomed->notified();
            aborted = false;
        } catch (const boost::system::system_error& e) {
            aborted = e.code() == asio::error::operation_aborted;
        }
    }, asio::detached);
    io.poll();
    doomed.reset();
    io.run();
    EXPECT_EQ(aborted, std::optional<bool>(true));
}

// time_limit is the losing side of races on every connection: cancelled, it ends without
// an exception, where sleep_for throws.
TEST(TimeLimit, EndsQuietlyWhenCancelledAndOnTime) {
    for (bool cancel : {true, false}) {
        asio::io_context io;
        asio::cancellation_signal signal;
        std::optional<std::exception_ptr> ended;
        asio::co_spawn(io, time_limit(cancel ? 1h : 1ms),
                       asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { ended = e; }));
        io.poll();
        if (cancel) signal.emit(asio::cancellation_type::terminal);
        io.run();
        ASSERT_TRUE(ended.has_value()) << cancel;
        EXPECT_EQ(*ended, nullptr) << cancel;
    }
}

// --- Watch and Broadcast --------------------------------------------------------------

TEST(Watch, EveryReceiverSeesTheLatestValue) {
    asio::io_context io;
    Watch<int> w(0);
    std::vector<int> seen;
    for (int i = 0; i < 2; ++i) {
        asio::co_spawn(io, [&]() -> awaitable<void> {
            auto rx = w.subscribe();
            while (co_await rx.changed()) seen.push_back(rx.get());
        }, asio::detached);
    }
    io.poll();
    w.set(1);
    w.set(2);  // before anyone ran: 1 is skipped
    io.poll();
    w.set(3);
    io.poll();
    w.close();
    io.run();
    EXPECT_EQ(seen, (std::vector<int>{2, 2, 3, 3}));
    EXPECT_EQ(w.current(), 3);
}

TEST(Watch, WaitUntilChecksAtOnceThenOnEveryChange) {
    asio::io_context io;
    Watch<bool> shutdown(false);
    EXPECT_EQ(run_one(io, shutdown.wait_until([](bool s) { return !s; })), std::optional<bool>(false));

    std::optional<std::optional<bool>> result;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        result = co_await shutdown.wait_until([](bool s) { return s; });
    }, asio::detached);
    io.poll();
    EXPECT_FALSE(result.has_value());
    shutdown.set(true);
    io.run();
    EXPECT_EQ(result, std::optional<std::optional<bool>>(true));
}

TEST(Broadcast, ReceiversGetLatestAndThenTheEnd) {
    asio::io_context io;
    Broadcast<std::string> b;
    auto early = b.subscribe();
    b.send("one");
    auto late = b.subscribe();  // subscribed after "one": does not get it
    b.send("two");
    b.close();
    auto drain = [](Broadcast<std::string>::Receiver& rx) -> awaitable<std::vector<std::string>> {
        std::vector<std::string> got;
        while (auto v = co_await rx.recv()) got.push_back(*v);
        co_return got;
    };
    EXPECT_EQ(run_one(io, drain(early)), std::vector<std::string>{"two"});
    EXPECT_EQ(run_one(io, drain(late)), std::vector<std::string>{"two"});
    auto after = b.subscribe();
    EXPECT_TRUE(run_one(io, drain(after)).empty());
}

// --- Queue ----------------------------------------------------------------------------

TEST(Queue, FinishDeliversEverythingBeforeTheEnd) {
    asio::io_context io;
    Queue<int> q(io.get_executor(), 2);
    std::vector<int> got;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        for (int i = 1; i <= 5; ++i) EXPECT_TRUE(co_await q.send(i));
        EXPECT_TRUE(co_await q.finish());
    }, asio::detached);
    asio::co_spawn(io, [&]() -> awaitable<void> {
        while (auto v = co_await q.receive()) got.push_back(*v);
    }, asio::detached);
    io.run();
    io.restart();
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_FALSE(q.is_open());
    EXPECT_FALSE(run_one(io, q.send(6)));
}

TEST(Queue, CloseDropsWhatIsBuffered) {
    asio::io_context io;
    Queue<int> q(io.get_executor(), 4);
    EXPECT_TRUE(q.try_send(1));
    EXPECT_TRUE(q.try_send(2));
    q.close();
    EXPECT_EQ(run_one(io, q.receive()), std::nullopt);
    EXPECT_FALSE(q.try_send(3));
}

TEST(Queue, TryOperationsRespectCapacity) {
    asio::io_context io;
    Queue<int> q(io.get_executor(), 1);
    EXPECT_EQ(q.try_receive(), std::nullopt);
    EXPECT_TRUE(q.try_send(7));
    EXPECT_FALSE(q.try_send(8));
    EXPECT_EQ(q.try_receive(), std::optional<int>(7));
    EXPECT_TRUE(q.is_open());
}

TEST(Queue, CancelledReceiveIsAnErrorNotAnEnd) {
    asio::io_context io;
    Queue<int> q(io.get_executor(), 1);
    auto r = run_one(io, race(q.receive(), sleep_for(5ms)));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_TRUE(q.is_open());
    EXPECT_TRUE(q.try_send(1));
    EXPECT_EQ(q.try_receive(), std::optional<int>(1));
}

TEST(Queue, CloseEndsWaitingSendersAndReceivers) {
    asio::io_context io;
    Queue<int> full(io.get_executor(), 1), empty(io.get_executor(), 1);
    ASSERT_TRUE(full.try_send(1));
    std::optional<bool> sent;
    std::optional<std::optional<int>> received;
    asio::co_spawn(io, [&]() -> awaitable<void> { sent = co_await full.send(2); }, asio::detached);
    asio::co_spawn(io, [&]() -> awaitable<void> { received = co_await empty.receive(); }, asio::detached);
    io.poll();
    EXPECT_FALSE(sent.has_value());
    EXPECT_FALSE(received.has_value());
    full.close();
    empty.close();
    io.run();
    EXPECT_EQ(sent, std::optional<bool>(false));
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(*received, std::nullopt);
}

// Producers and consumers on several threads, through a small buffer: every item arrives
// exactly once and the end marker comes after all of them.
TEST(Queue, ManyProducersAndConsumersAcrossThreads) {
    constexpr int producers = 4, per_producer = 2000, consumers = 3;
    Runtime rt(4, 1);
    Queue<int> q(rt.executor(), 8);
    std::vector<std::atomic<int>> seen(producers * per_producer);
    std::atomic<int> ended{0};
    for (int c = 0; c < consumers; ++c) {
        rt.spawn([](Queue<int>& q, std::vector<std::atomic<int>>& seen, std::atomic<int>& ended) -> awaitable<void> {
            while (auto v = co_await q.receive()) seen[*v]++;
            ended++;
        }(q, seen, ended));
    }
    rt.block_on([](Queue<int>& q) -> awaitable<void> {
        auto produce = [](Queue<int>& q, int base) -> awaitable<void> {
            for (int i = 0; i < per_producer; ++i) EXPECT_TRUE(co_await q.send(base + i));
        };
        co_await (produce(q, 0) && produce(q, per_producer));
        co_await (produce(q, 2 * per_producer) && produce(q, 3 * per_producer));
        EXPECT_TRUE(co_await q.finish());
    }(q));
    for (int i = 0; i < 500 && ended < consumers; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ended.load(), consumers);
    int wrong = 0;
    for (auto& n : seen) wrong += n.load() != 1;
    EXPECT_EQ(wrong, 0);
}

// --- AsyncMutex ---------------------------------------------------------------------

// Tasks on several threads each hold the lock across an await: nobody else is ever
// inside, and every task gets its turn.
TEST(AsyncMutex, OneHolderAtATimeAcrossThreads) {
    Runtime rt(4, 1);
    AsyncMutex m;
    std::atomic<int> inside{0}, overlaps{0}, done{0};
    constexpr int tasks = 8, rounds = 200;
    for (int t = 0; t < tasks; ++t) {
        rt.spawn([](AsyncMutex& m, std::atomic<int>& inside, std::atomic<int>& overlaps,
                    std::atomic<int>& done) -> awaitable<void> {
            for (int i = 0; i < rounds; ++i) {
                auto g = co_await m.lock();
                if (!g) co_return;
                if (inside.fetch_add(1) != 0) overlaps++;
                co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
                inside.fetch_sub(1);
            }
            done++;
        }(m, inside, overlaps, done));
    }
    for (int i = 0; i < 2000 && done < tasks; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(done.load(), tasks);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_FALSE(m.is_locked());
}

// Releasing a guard wakes the next waiter; a close refuses the lock
// instead of pretending to hold it, while a guard already held stays valid.
TEST(AsyncMutex, GuardPassesTheTurnAndCloseRefuses) {
    asio::io_context io;
    AsyncMutex m;
    auto held = m.try_lock();
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(m.try_lock().has_value());
    std::optional<bool> raced_got_lock, later_got_lock;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        Notify never;
        auto r = co_await race(m.lock(), never.notified());
        raced_got_lock = r.index() == 0;
    }, asio::detached);
    asio::co_spawn(io, [&]() -> awaitable<void> {
        auto g = co_await m.lock();
        later_got_lock = g.has_value();
    }, asio::detached);
    io.poll();
    held->unlock();  // wakes the first waiter ...
    io.poll();
    // ... which takes the lock and releases it at once as its race ends.
    EXPECT_EQ(raced_got_lock, std::optional<bool>(true));
    EXPECT_EQ(later_got_lock, std::optional<bool>(true));
    EXPECT_FALSE(m.is_locked());

    auto g = m.try_lock();
    ASSERT_TRUE(g.has_value());
    io.restart();  // it ran out of work above
    std::optional<bool> after_close;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        auto w = co_await m.lock();
        after_close = w.has_value();
    }, asio::detached);
    io.poll();
    m.close();
    io.poll();
    EXPECT_EQ(after_close, std::optional<bool>(false));
    EXPECT_TRUE(m.is_locked()) << "the guard held before the close is still held";
    g.reset();
    EXPECT_FALSE(m.try_lock().has_value());
    io.restart();
    EXPECT_FALSE(run_one(io, m.lock()).has_value());
}

// --- Runtime and tasks ----------------------------------------------------------------

// Each loop is a thread of its own that knows its runtime and number; placed work goes
// round the loops, the control loop last, and stays where it is outside any runtime.
TEST(Runtime, LoopsAreThreadsOfTheirOwnAndTakeTurns) {
    Runtime rt(3, 1);
    ASSERT_EQ(rt.loop_count(), 3u);
    struct Seen {
        std::thread::id thread;
        Runtime* runtime = nullptr;
        std::size_t index = 0;
    };
    auto probe = []() -> awaitable<Seen> {
        co_return Seen{std::this_thread::get_id(), Runtime::of_this_thread(), Runtime::this_loop_index()};
    };
    std::set<std::thread::id> threads;
    for (std::size_t i = 0; i < rt.loop_count(); ++i) {
        const Seen s = rt.block_on(run_on(rt.loop(i), probe()));
        EXPECT_EQ(s.runtime, &rt) << i;
        EXPECT_EQ(s.index, i);
        threads.insert(s.thread);
    }
    EXPECT_EQ(threads.size(), 3u);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
    EXPECT_EQ(Runtime::of_this_thread(), nullptr);

    auto index_of = [&rt](const Executor& ex) {
        for (std::size_t i = 0; i < rt.loop_count(); ++i)
            if (ex == rt.loop(i)) return i;
        return std::size_t{99};
    };
    std::vector<std::size_t> turns;
    for (int k = 0; k < 4; ++k) turns.push_back(index_of(rt.next_loop()));
    EXPECT_EQ(turns, (std::vector<std::size_t>{1, 2, 0, 1}));
    // From a loop, placed work goes to the runtime's next loop; elsewhere it stays put.
    auto placed = []() -> awaitable<Executor> { co_return next_loop_or(co_await asio::this_coro::executor); };
    EXPECT_EQ(index_of(rt.block_on(placed())), 2u);
    asio::io_context other;
    EXPECT_EQ(next_loop_or(other.get_executor()), Executor(other.get_executor()));
}

// The loser of a race per message: each wait with an answer, cancelled, gives its
// "nothing" answer and returns instead of throwing.
TEST(Cancellation, CancelledWaitsAnswerNothingWithoutThrowing) {
    asio::io_context io;
    Queue<int> empty(io.get_executor(), 1);
    Queue<int> full(io.get_executor(), 1);
    ASSERT_TRUE(full.try_send(1));
    Watch<int> watch(0);
    auto watch_rx = watch.subscribe();
    Broadcast<int> broadcast;
    auto broadcast_rx = broadcast.subscribe();
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held.has_value());
    Notify notify;
    struct Case {
        const char* name;
        std::function<awaitable<bool>()> nothing;  // true: the wait answered "nothing"
    };
    const std::vector<Case> cases = {
        {"queue receive", [&]() -> awaitable<bool> {
             auto item = co_await empty.receive();
             co_return !item.has_value();
         }},
        {"queue send", [&]() -> awaitable<bool> {
             const bool sent = co_await full.send(2);
             co_return !sent;
         }},
        {"watch change", [&]() -> awaitable<bool> {
             const bool changed = co_await watch_rx.changed();
             co_return !changed;
         }},
        {"watch wait_until", [&]() -> awaitable<bool> {
             auto v = co_await watch.wait_until([](int x) { return x > 0; });
             co_return !v.has_value();
         }},
        {"broadcast receive", [&]() -> awaitable<bool> {
             auto v = co_await broadcast_rx.recv();
             co_return !v.has_value();
         }},
        {"mutex lock", [&]() -> awaitable<bool> {
             auto guard = co_await mutex.lock();
             co_return !guard.has_value();
         }},
        {"notify with a time limit", [&]() -> awaitable<bool> {
             const bool notified = co_await notify.notified_for(1h);
             co_return !notified;
         }},
    };
    for (const Case& c : cases) {
        bool returned = false;
        bool nothing = false;
        auto loser = [&c, &returned, &nothing]() -> awaitable<void> {
            nothing = co_await c.nothing();
            returned = true;
        };
        auto r = run_one(io, race(loser(), time_limit(5ms)));
        EXPECT_EQ(r.index(), 1u) << c.name;
        EXPECT_TRUE(returned) << c.name << ": the cancelled wait threw";
        EXPECT_TRUE(nothing) << c.name;
    }
    // Nothing was taken or left behind by the cancelled waits.
    EXPECT_EQ(full.try_receive(), std::optional<int>(1));
    EXPECT_TRUE(empty.is_open());
    EXPECT_EQ(notify.waiting(), 0u);
    EXPECT_TRUE(mutex.is_locked());
}

TEST(Runtime, BlockOnReturnsValuesAndRethrows) {
    Runtime rt(2, 1);
    EXPECT_EQ(rt.block_on([]() -> awaitable<int> { co_return 42; }()), 42);
    EXPECT_THROW(rt.block_on([]() -> awaitable<void> {
                     throw std::runtime_error("boom");
                     co_return;
                 }()),
                 std::runtime_error);
}

TEST(Runtime, BlockingWorkLeavesTheIoThreads) {
    Runtime rt(2, 2);
    auto [io_thread, worker_thread, back_thread] =
        rt.block_on([&]() -> awaitable<std::tuple<std::thread::id, std::thread::id, std::thread::id>> {
            auto before = std::this_thread::get_id();
            auto worker = co_await rt.run_blocking([] { return std::this_thread::get_id(); });
            co_return std::tuple{before, worker, std::this_thread::get_id()};
        }());
    EXPECT_NE(worker_thread, io_thread);
    EXPECT_NE(worker_thread, back_thread);
    EXPECT_NE(worker_thread, std::this_thread::get_id());

    EXPECT_THROW(rt.block_on([&]() -> awaitable<void> {
                     co_await rt.run_blocking([] { throw std::runtime_error("disk"); });
                 }()),
                 std::runtime_error);
    // A result type without a default constructor.
    struct NoDefault {
        explicit NoDefault(int v) : v(v) {}
        int v;
    };
    EXPECT_EQ(rt.block_on(rt.run_blocking([] { return NoDefault(5); })).v, 5);
}

// A caller that races blocking work and loses often has its cancellation on the way while
// the work completes (both sides are ready at once here); the sanitizers watch that the
// crossing touches nothing already freed, and every finished result is whole.
TEST(Runtime, BlockingWorkRacedByItsCallerIsHarmless) {
    Runtime rt(2, 2);
    auto many = [&rt]() -> awaitable<int> {
        using namespace asio::experimental::awaitable_operators;
        int finished = 0;
        for (int i = 0; i < 300; ++i) {
            auto now = std::make_shared<Notify>();
            now->notify_one();
            auto r = co_await (rt.run_blocking([] { return std::string(64, 'x'); }) || now->notified());
            if (r.index() == 0) {
                EXPECT_EQ(std::get<0>(r), std::string(64, 'x'));
                ++finished;
            }
        }
        co_return finished;
    };
    EXPECT_GE(rt.block_on(many()), 0);
}

// A runtime that stops while a task waits on blocking work (a client that ends at start-up
// while its statistics are being written) tears both pools down without touching freed
// memory.
TEST(Runtime, StoppingWithBlockingWorkInFlightIsSafe) {
    std::atomic<bool> started{false};
    {
        Runtime rt(1, 1);
        rt.spawn([](Runtime& rt, std::atomic<bool>& started) -> awaitable<void> {
            co_await rt.run_blocking([&started] {
                started = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            });
        }(rt, started));
        while (!started) std::this_thread::yield();
    }
    SUCCEED();
}

TEST(ScopedTask, DroppingTheHandleCancelsTheTask) {
    std::atomic<bool> unwound{false};
    Runtime rt(2, 1);
    {
        auto task = rt.spawn_scoped([](std::atomic<bool>& unwound) -> awaitable<void> {
            struct OnExit {
                std::atomic<bool>& flag;
                ~OnExit() { flag = true; }
            } on_exit{unwound};
            co_await sleep_for(1h);
        }(unwound));
        EXPECT_FALSE(task.finished());
    }
    for (int i = 0; i < 200 && !unwound; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(unwound);

    auto task = rt.spawn_scoped(sleep_for(1h));
    task.cancel();
    rt.block_on(task.joined());
    EXPECT_TRUE(task.finished());
}

// Cancelling a task that waits on both sides of a race is an ordinary end, not an error
// (both sides end aborted, which the race reports as several exceptions).
TEST(ScopedTask, CancellingARaceLogsNoError) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
    {
        Runtime rt(1, 1);
        Notify a, b;
        auto task = rt.spawn_scoped(
            [](Notify& a, Notify& b) -> awaitable<void> { co_await race(a.notified(), b.notified()); }(a, b),
            "racer");
        for (int i = 0; i < 200 && a.waiting() + b.waiting() < 2; ++i) std::this_thread::sleep_for(5ms);
        task.cancel();
        rt.block_on(task.joined());
    }
    spdlog::set_default_logger(previous);
    EXPECT_TRUE(sink->last_formatted().empty()) << sink->last_formatted().front();
}

}  // namespace
}  // namespace nolt
