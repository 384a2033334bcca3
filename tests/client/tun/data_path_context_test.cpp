// The data path's own context: a task handed to it runs on its one thread, its result or
// exception comes back to the caller's executor, and cancelling the caller reaches it.
#include "client/tun/data_path_context.hpp"

#include "common/result.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace nolt::client {
namespace {

awaitable<std::thread::id> current_thread() { co_return std::this_thread::get_id(); }

awaitable<Result<std::string>> fails_with(std::string text) {
    co_return fail(Error(std::move(text)));
}

awaitable<int> throws() {
    throw std::runtime_error("thrown on the data path");
    co_return 0;
}

// Waits until cancelled, then records that the cancellation reached it.
awaitable<void> waits_until_cancelled(std::shared_ptr<Notify> never, std::shared_ptr<std::atomic<bool>> cancelled) {
    try {
        co_await never->notified();
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) cancelled->store(true);
        throw;
    }
}

TEST(DataPathContext, RunsTheTaskOnItsThreadAndResumesTheCallerOnItsOwn) {
    Runtime rt(2, 1);
    DataPathContext data;
    struct Seen {
        std::thread::id task, before, after;
    };
    auto probe = [](Executor ex) -> awaitable<Seen> {
        Seen s;
        s.before = std::this_thread::get_id();
        s.task = co_await run_on(ex, current_thread());
        s.after = std::this_thread::get_id();
        co_return s;
    };
    const Seen first = rt.block_on(probe(data.executor()));
    const Seen second = rt.block_on(probe(data.executor()));
    const Seen device = rt.block_on(probe(data.device_executor()));
    const Seen downlink = rt.block_on(probe(data.downlink_executor()));
    // One thread serves every task of the context, another the adapter's uplink, a third
    // its downlink, and none is one of the runtime's.
    EXPECT_EQ(first.task, second.task);
    EXPECT_NE(first.task, device.task);
    EXPECT_NE(first.task, downlink.task);
    EXPECT_NE(device.task, downlink.task);
    for (const Seen& s : {first, second, device, downlink}) {
        EXPECT_NE(s.task, s.before);
        EXPECT_NE(s.task, s.after);
    }
}

TEST(DataPathContext, ResultsAndExceptionsComeBack) {
    Runtime rt(1, 1);
    DataPathContext data;
    auto r = rt.block_on(run_on(data.executor(), fails_with("refused")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "refused");
    EXPECT_THROW(rt.block_on(run_on(data.executor(), throws())), std::runtime_error);
}

TEST(DataPathContext, CancellingTheCallerCancelsTheTask) {
    Runtime rt(1, 1);
    DataPathContext data;
    auto never = std::make_shared<Notify>();
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto now = std::make_shared<Notify>();
    now->notify_one();  // the other side of the race is ready at once
    auto race_it = [](Executor ex, std::shared_ptr<Notify> never, std::shared_ptr<std::atomic<bool>> cancelled,
                      std::shared_ptr<Notify> now) -> awaitable<std::size_t> {
        using namespace asio::experimental::awaitable_operators;
        auto r = co_await (run_on(ex, waits_until_cancelled(never, cancelled)) || now->notified());
        co_return r.index();
    };
    // The race waits for the losing side to unwind, so the task has seen its cancellation.
    EXPECT_EQ(rt.block_on(race_it(data.executor(), never, cancelled, now)), 1u);
    EXPECT_TRUE(cancelled->load());
}

awaitable<int> answer() { co_return 42; }

TEST(DataPathContext, ACancellationCrossingTheTasksEndIsHarmless) {
    // Both sides of each race are ready at once, so the task on the other thread often
    // ends while the cancellation aimed at it is on its way (the sanitizers watch).
    Runtime rt(2, 1);
    DataPathContext data;
    auto many = [](Executor ex) -> awaitable<int> {
        using namespace asio::experimental::awaitable_operators;
        int finished = 0;
        for (int i = 0; i < 300; ++i) {
            auto now = std::make_shared<Notify>();
            now->notify_one();
            auto r = co_await (run_on(ex, answer()) || now->notified());
            if (r.index() == 0) {
                EXPECT_EQ(std::get<0>(r), 42);
                ++finished;
            }
        }
        co_return finished;
    };
    const int finished = rt.block_on(many(data.executor()));
    EXPECT_GE(finished, 0);
}

}  // namespace
}  // namespace nolt::client
