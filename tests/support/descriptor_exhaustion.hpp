#pragma once
// Runs this process out of file descriptors for real, so an accept on a listener fails
// with EMFILE: the soft RLIMIT_NOFILE is lowered just above the lowest free descriptor
// and every descriptor left below it is taken. Descriptors already open above the new
// limit keep working. release() (or the destructor) gives them back and restores the limit.
//
// Everything the test needs afterwards (client sockets, the listener) must be opened
// before; nothing else in the process may need a descriptor meanwhile.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace nolt::testing {

class DescriptorExhaustion {
public:
    DescriptorExhaustion() {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        const int probe = ::dup(0);
        if (probe < 0) return;
        ::close(probe);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(probe) + 16;
        if (lowered.rlim_cur > saved_.rlim_cur) return;
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
        lowered_ = true;
        for (;;) {
            const int fd = ::dup(0);
            if (fd < 0) {
                exhausted_ = errno == EMFILE;
                break;
            }
            taken_.push_back(fd);
        }
    }
    ~DescriptorExhaustion() { release(); }
    DescriptorExhaustion(const DescriptorExhaustion&) = delete;
    DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

    // True once the table is full (the next descriptor fails with EMFILE).
    bool exhausted() const { return exhausted_; }

    void release() {
        for (int fd : taken_) ::close(fd);
        taken_.clear();
        exhausted_ = false;
        if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
        lowered_ = false;
    }

private:
    rlimit saved_{};
    bool lowered_ = false;
    bool exhausted_ = false;
    std::vector<int> taken_;
};

}  // namespace nolt::testing
