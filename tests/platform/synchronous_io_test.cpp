// A blocking call ended at its deadline by a watcher: the deadline logic with calls and
// cancels of the test's own, then the pipe's real blocking calls (the system's on
// Windows, the model's on Linux) ended by the real cancel.
#include "platform/synchronous_io.hpp"

#include "platform/named_pipe.hpp"
#include "platform/token.hpp"
#include "support/env_var.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace nolt::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Blocks, as a synchronous pipe call does, until a cancel finds it; a cancel that comes
// while it is not blocked finds nothing, and so do the first `misses` that come while it
// is (as if they had come just before it blocked).
class BlockingCallStandIn {
public:
    explicit BlockingCallStandIn(int misses) : misses_(misses) {}
    // ERROR_OPERATION_ABORTED once cancelled; 0 when no cancel came within 10 s.
    std::uint32_t block() {
        std::unique_lock lock(mutex_);
        blocked_ = true;
        const bool cancelled = woken_.wait_for(lock, 10s, [&] { return cancelled_; });
        blocked_ = cancelled_ = false;
        return cancelled ? kErrorOperationAborted : 0;
    }
    std::uint32_t cancel() {
        std::lock_guard lock(mutex_);
        // Not blocked, or cancelled already and not yet returned: nothing to cancel.
        if (!blocked_ || cancelled_) return kErrorNoCallToCancel;
        ++tries_;
        if (misses_ > 0) {
            --misses_;
            return kErrorNoCallToCancel;
        }
        cancelled_ = true;
        woken_.notify_all();
        return 0;
    }
    // The cancels that came while it was blocked and not yet cancelled. (How many come
    // while it is not, before it first blocks, between two blocks or before a cancelled
    // call returns, depends on how the threads are scheduled.)
    int tries() {
        std::lock_guard lock(mutex_);
        return tries_;
    }

private:
    std::mutex mutex_;
    std::condition_variable woken_;
    bool blocked_ = false, cancelled_ = false;
    int misses_, tries_ = 0;
};

TEST(RunWithDeadline, CancelsOnlyPastTheDeadlineAndUntilTheCallReturns) {
    struct Case {
        const char* what;
        int blocks;  // how many times the call blocks in a row
        int misses;
        std::chrono::milliseconds deadline;  // from the start
        bool reached;
        int tries;  // cancels that find the call blocked and not yet cancelled
    };
    const Case cases[] = {
        {"returns before the deadline", 0, 0, 10s, false, 0},
        {"blocks past the deadline", 1, 0, 100ms, true, 1},
        {"cancels that find nothing are tried again", 1, 3, 100ms, true, 4},
        {"a deadline already past", 1, 0, -1s, true, 1},
        {"blocks again after a cancel", 2, 0, 100ms, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BlockingCallStandIn call(c.misses);
        CallCanceller canceller;
        canceller.cancel = [&] { return call.cancel(); };
        canceller.retry = 1ms;
        std::vector<std::uint32_t> codes;
        const auto start = Clock::now();
        const bool reached = run_with_deadline(
            [&] {
                for (int i = 0; i < c.blocks; ++i) codes.push_back(call.block());
            },
            start + c.deadline, canceller);
        const auto took = Clock::now() - start;
        EXPECT_EQ(reached, c.reached);
        EXPECT_EQ(call.tries(), c.tries);
        EXPECT_EQ(codes, std::vector<std::uint32_t>(c.blocks, kErrorOperationAborted));
        if (c.blocks > 0) {
            EXPECT_GE(took, c.deadline);
        } else {
            EXPECT_LT(took, c.deadline);
        }
    }
}

TEST(RunWithDeadline, AThreadInNoCallHasNothingToCancel) {
    auto self = open_current_thread();
    ASSERT_TRUE(self.ok()) << self.error().text();
    EXPECT_EQ(cancel_synchronous_io(**self), kErrorNoCallToCancel);
}

// The service's control pipe, set up as the service sets it up, with a client.
class BlockingPipeCall : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = nolt::testing::make_scratch_dir("nolt-sio");
        nolt::testing::set_env("NOLT_PIPE_DIR", (dir_ / "pipe").string().c_str());
    }
    void TearDown() override {
        nolt::testing::set_env("NOLT_PIPE_DIR", nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // A server end with its client connected.
    std::optional<std::pair<PipeHandle, PipeClient>> connected_pair() {
        static std::atomic<int> next{0};
        const auto name = fmt::format(R"(\\.\pipe\nolt-sio-{}-{})", current_process_id(), next++);
        auto sd = convert_string_security_descriptor("O:SYD:(A;;GA;;;SY)(A;;GA;;;BA)", 1);
        if (!sd) return std::nullopt;
        auto pipe = create_named_pipe(name, kPipeAccessDuplex | kFileFlagFirstPipeInstance,
                                      kPipeTypeMessage | kPipeReadmodeMessage | kPipeRejectRemoteClients, 1, 4096,
                                      4096, 0, *sd);
        if (!pipe) {
            ADD_FAILURE() << "CreateNamedPipeW: " << pipe.error().text();
            return std::nullopt;
        }
        auto connected = std::make_shared<std::atomic<std::uint32_t>>(1);
        std::thread server([connected, server_end = *pipe] { *connected = connect_named_pipe(*server_end); });
        auto client = open_pipe_client(name);
        if (!client) {
            // The server thread waits, with its own share of the pipe, for a client that
            // will not come: leave it to the end of the process.
            server.detach();
            ADD_FAILURE() << "open: " << client.error().text();
            return std::nullopt;
        }
        server.join();
        EXPECT_TRUE(*connected == 0 || *connected == kErrorPipeConnected) << *connected;
        return std::pair{*pipe, std::move(*client)};
    }
    std::filesystem::path dir_;
};

// The flush, and a write that with what the client has not read is more than the 4096
// bytes of the out buffer, wait for a client that does not read; the cancel ends them.
TEST_F(BlockingPipeCall, BlocksWhereTheClientMustReadFirstUntilCancelled) {
    struct Case {
        const char* what;
        std::vector<std::size_t> before;  // written first, none of it read
        std::optional<std::size_t> write;  // the call: this write, or else a flush
        bool blocks;
    };
    const Case cases[] = {
        {"a flush with nothing unread", {}, std::nullopt, false},
        {"a flush with bytes unread", {4}, std::nullopt, true},
        {"a write the buffer holds", {}, 4096, false},
        {"a write one byte beyond the buffer", {}, 4097, true},
        {"a write that fills what is left", {4}, 4092, false},
        {"a write one byte beyond what is left", {4}, 4093, true},
    };
    auto canceller = canceller_for_current_thread();
    ASSERT_TRUE(canceller.ok()) << canceller.error().text();
    const std::vector<std::uint8_t> bytes(8192, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto pair = connected_pair();
        ASSERT_TRUE(pair);
        const PipeHandle& pipe = pair->first;
        std::uint32_t written = 0;
        for (const auto n : c.before) ASSERT_EQ(write_file(*pipe, std::span(bytes).first(n), written), 0u);
        std::uint32_t code = 1;
        const auto start = Clock::now();
        const std::chrono::milliseconds limit = c.blocks ? 200ms : 10000ms;
        const bool cancelled = run_with_deadline(
            [&] {
                code = c.write ? write_file(*pipe, std::span(bytes).first(*c.write), written) : flush_file_buffers(*pipe);
            },
            start + limit, *canceller);
        EXPECT_EQ(cancelled, c.blocks);
        EXPECT_EQ(code, c.blocks ? kErrorOperationAborted : 0u);
        if (c.blocks) {
            EXPECT_GE(Clock::now() - start, limit);
        }
        EXPECT_EQ(disconnect_named_pipe(*pipe), 0u);
    }
}

}  // namespace
}  // namespace nolt::platform
