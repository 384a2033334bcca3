#pragma once
// When the test server's multiplexed endpoint hands a flow's send credit back to the
// client. A real server returns credit as soon as it takes the client's bytes off the
// tunnel, not after the target has them: a client that waits for the target's writes
// finds its window empty after every burst, and the window, not the path, sets its pace.
// So credit goes back on receipt, in grants large enough that the client never runs dry
// while the server keeps up, and few enough to cost little (one message per grant).
// Credit is held back only while the bytes waiting for the target pile up past a limit:
// a target that stops reading still stalls the flow, and the server's memory per flow
// stays bounded (the limit plus one window).
#include <cstddef>

namespace nolt::testserver {

class CreditGrants {
public:
    // Smallest grant: a quarter of the client's 256 KiB window, so its credit stays above
    // three quarters of the window while the target keeps up. What is owed below this at
    // the flow's end is never sent: the client has no use for it.
    static constexpr std::size_t kMinGrant = 65536;
    // Bytes waiting for the target beyond which credit is held back.
    static constexpr std::size_t kBacklogLimit = 262144;

    // n bytes of the flow taken off the tunnel, now waiting for the target. Returns the
    // credit to grant now (0: none yet).
    std::size_t received(std::size_t n) {
        owed_ += n;
        backlog_ += n;
        return due();
    }
    // n of those bytes written to the target. Returns the credit to grant now.
    std::size_t written(std::size_t n) {
        backlog_ -= n < backlog_ ? n : backlog_;
        return due();
    }
    std::size_t owed() const { return owed_; }
    std::size_t backlog() const { return backlog_; }

private:
    std::size_t due() {
        if (owed_ < kMinGrant || backlog_ > kBacklogLimit) return 0;
        const std::size_t grant = owed_;
        owed_ = 0;
        return grant;
    }

    std::size_t owed_ = 0;     // received and not yet granted back
    std::size_t backlog_ = 0;  // received and not yet written to the target
};

}  // namespace nolt::testserver
