#pragma once
// The token model reads the calling thread's own credentials, and CAP_CHOWN stands for the
// privileges that name another owner (taking ownership, restoring one): a thread that drops
// it is a token without them. Linux only.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace nolt::testing {

inline bool has_cap_chown() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    return ::syscall(SYS_capget, &header, data) == 0 && (data[0].effective & (1u << CAP_CHOWN)) != 0;
}

// Runs `body` on a thread of its own that has dropped CAP_CHOWN, and waits for it.
inline void without_cap_chown(const std::function<void()>& body) {
    std::thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
        data[0].effective &= ~(1u << CAP_CHOWN);
        ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
        body();
    }).join();
}

}  // namespace nolt::testing
