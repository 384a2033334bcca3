// The test server's credit returns, played against a model of the client's window: a
// client pushing a flow as fast as its credit allows, a target that keeps up, lags or
// stops reading. The benchmarks measure the client through this server, so the server
// must never be what keeps the client's window empty.
#include "../../../tools/nolt-testserver/credit_grants.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

namespace nolt::testserver {
namespace {

constexpr std::size_t kWindow = 262144;  // the client's credit on a new flow
constexpr std::size_t kChunk = 8190;     // the client's largest read from its connection

struct Outcome {
    std::size_t sent = 0;          // bytes the client sent
    std::size_t grants = 0;        // WindowUpdates the server sent
    std::size_t smallest_grant = SIZE_MAX;
    std::size_t lowest_credit = kWindow;  // the client's credit just before each send
    std::size_t peak_backlog = 0;
};

// The client sends `total` bytes in chunks of `chunk` (less when its credit is short),
// stopping when it has no credit. Each chunk reaches the server at once; the target takes
// a chunk once `lag` later chunks have arrived (SIZE_MAX: never).
Outcome push(std::size_t total, std::size_t chunk, std::size_t lag) {
    CreditGrants server;
    Outcome out;
    std::size_t credit = kWindow;
    std::deque<std::size_t> waiting;  // chunks not yet written to the target
    auto take = [&](std::size_t grant) {
        if (grant == 0) return;
        ++out.grants;
        out.smallest_grant = std::min(out.smallest_grant, grant);
        credit += grant;
    };
    while (out.sent < total && credit > 0) {
        out.lowest_credit = std::min(out.lowest_credit, credit);
        const std::size_t n = std::min({chunk, credit, total - out.sent});
        credit -= n;
        out.sent += n;
        take(server.received(n));
        waiting.push_back(n);
        out.peak_backlog = std::max(out.peak_backlog, server.backlog());
        while (lag != SIZE_MAX && waiting.size() > lag) {
            take(server.written(waiting.front()));
            waiting.pop_front();
        }
    }
    return out;
}

TEST(TestServerCreditGrants, AFlowThatTheTargetKeepsUpWithNeverRunsDryAndCostsFewUpdates) {
    struct Case {
        const char* what;
        std::size_t chunk, lag;
    };
    constexpr std::size_t kTotal = 64u << 20;
    for (const Case& c : {Case{"full chunks, target at once", kChunk, 0},
                          Case{"full chunks, target a window behind", kChunk, kWindow / kChunk - 1},
                          Case{"small frames, target at once", 100, 0}}) {
        SCOPED_TRACE(c.what);
        const Outcome o = push(kTotal, c.chunk, c.lag);
        EXPECT_EQ(o.sent, kTotal);
        // Credit comes back on receipt: the window never drops by more than a grant and a chunk.
        EXPECT_GE(o.lowest_credit, kWindow - CreditGrants::kMinGrant - c.chunk);
        // At most one WindowUpdate per 64 KiB moved, whatever the frame size.
        EXPECT_GE(o.smallest_grant, CreditGrants::kMinGrant);
        EXPECT_LE(o.grants, kTotal / CreditGrants::kMinGrant);
    }
}

TEST(TestServerCreditGrants, ATargetThatStopsReadingStallsTheFlowWithinBoundsAndTheDrainResumesIt) {
    CreditGrants server;
    std::size_t credit = kWindow, sent = 0;
    while (credit > 0 && sent < (64u << 20)) {
        const std::size_t n = std::min(kChunk, credit);
        credit -= n;
        sent += n;
        credit += server.received(n);
    }
    EXPECT_EQ(credit, 0u) << "the client never ran out of credit: the server's memory would grow without end";
    // The server holds at most its backlog limit, a grant's worth and one window.
    EXPECT_LE(server.backlog(), CreditGrants::kBacklogLimit + CreditGrants::kMinGrant + kWindow);
    // The target drains what waits: everything owed goes back, in one grant.
    const std::size_t owed = server.owed();
    ASSERT_GT(owed, 0u);
    std::size_t granted = 0;
    for (std::size_t left = server.backlog(); left > 0;) {
        const std::size_t n = std::min(kChunk, left);
        left -= n;
        granted += server.written(n);
    }
    EXPECT_EQ(granted, owed);
    EXPECT_EQ(server.backlog(), 0u);
}

TEST(TestServerCreditGrants, LeftoverCreditBelowAGrantIsNotReturned) {
    CreditGrants server;
    EXPECT_EQ(server.received(CreditGrants::kMinGrant - 1), 0u);
    EXPECT_EQ(server.written(CreditGrants::kMinGrant - 1), 0u);
    EXPECT_EQ(server.owed(), CreditGrants::kMinGrant - 1);
    EXPECT_EQ(server.received(1), CreditGrants::kMinGrant);
    EXPECT_EQ(server.owed(), 0u);
}

}  // namespace
}  // namespace nolt::testserver
