#include "platform/named_pipe.hpp"

#include "platform/linux/cancellable_wait.hpp"
#include "platform/state_file.hpp"
#include "platform/synchronous_io.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace nolt::platform {

namespace {

constexpr char kAccepted = 'A';
constexpr char kBusy = 'B';
constexpr char kDenied = 'D';

std::filesystem::path pipe_dir() {
    if (const char* dir = std::getenv("NOLT_PIPE_DIR"); dir && *dir) return dir;
    return "/run/nolt-pipe";
}

bool socket_address(const std::filesystem::path& path, sockaddr_un& addr) {
    addr = {};
    addr.sun_family = AF_UNIX;
    const std::string p = path.string();
    if (p.size() >= sizeof addr.sun_path) return false;
    p.copy(addr.sun_path, p.size());
    return true;
}

void answer(int fd, char what) {
    (void)::send(fd, &what, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

class NamedPipe {
public:
    ~NamedPipe() {
        if (client_fd >= 0) ::close(client_fd);
        if (listen_fd >= 0) ::close(listen_fd);
        if (lock_fd >= 0) ::close(lock_fd);
    }
    int listen_fd = -1;
    int lock_fd = -1;
    int client_fd = -1;
    std::uint32_t client_pid = 0;
    SecurityDescriptor sd;
    std::uint32_t out_buffer = 0;
    // Bytes written to the client since it was last seen to have read everything.
    std::size_t unread = 0;

    // Turns away every client waiting to open while this instance is taken.
    void refuse_waiting() {
        for (;;) {
            pollfd p{listen_fd, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return;
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            answer(fd, kBusy);
            ::close(fd);
        }
    }
};

std::filesystem::path pipe_socket_path(std::string_view name) {
    constexpr std::string_view prefix = R"(\\.\pipe\)";
    if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
    return pipe_dir() / std::string(name);
}

Result<PipeHandle, SystemError> create_named_pipe(std::string_view name, std::uint32_t open_mode, std::uint32_t,
                                                  std::uint32_t max_instances, std::uint32_t out_buffer, std::uint32_t,
                                                  std::uint32_t, const SecurityDescriptor& sd) {
    if (max_instances != 1) return fail(SystemError{kErrorInvalidParameter});  // only one instance is modelled
    const auto path = pipe_socket_path(name);
    auto dir = ensure_private_dir(path.parent_path());
    if (!dir) return fail(dir.error());
    auto pipe = std::make_shared<NamedPipe>();
    pipe->sd = sd;
    pipe->out_buffer = out_buffer;
    const std::string lock_path = path.string() + ".lock";
    pipe->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (pipe->lock_fd < 0) return fail(SystemError{win32_from_errno(errno)});
    if (::flock(pipe->lock_fd, LOCK_EX | LOCK_NB) != 0) {
        // Another process serves the name: as the first instance, this one cannot exist.
        if (open_mode & kFileFlagFirstPipeInstance) return fail(SystemError{kErrorAccessDenied});
        return fail(SystemError{kErrorPipeBusy});
    }
    sockaddr_un addr{};
    if (!socket_address(path, addr)) return fail(SystemError{kErrorInvalidParameter});
    ::unlink(path.c_str());  // left by a server that ended; the lock says none runs
    pipe->listen_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (pipe->listen_fd < 0) return fail(SystemError{win32_from_errno(errno)});
    const mode_t old = ::umask(0177);
    const int bound = ::bind(pipe->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (bound != 0 || ::listen(pipe->listen_fd, 16) != 0) return fail(SystemError{win32_from_errno(errno)});
    return pipe;
}

std::uint32_t connect_named_pipe(NamedPipe& pipe) {
    if (pipe.client_fd >= 0) return kErrorPipeConnected;
    for (;;) {
        const int fd = ::accept4(pipe.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return win32_from_errno(errno);
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !allows_uid(pipe.sd, cred.uid)) {
            answer(fd, kDenied);
            ::close(fd);
            continue;
        }
        answer(fd, kAccepted);
        pipe.client_fd = fd;
        pipe.client_pid = static_cast<std::uint32_t>(cred.pid);
        pipe.unread = 0;
        return 0;
    }
}

std::uint32_t disconnect_named_pipe(NamedPipe& pipe) {
    if (pipe.client_fd < 0) return kErrorPipeNotConnected;
    ::close(pipe.client_fd);
    pipe.client_fd = -1;
    pipe.client_pid = 0;
    return 0;
}

std::uint32_t get_named_pipe_client_process_id(NamedPipe& pipe, std::uint32_t& pid) {
    if (pipe.client_fd < 0) return kErrorPipeNotConnected;
    pid = pipe.client_pid;
    return 0;
}

std::uint32_t peek_named_pipe(NamedPipe& pipe, std::uint32_t& available) {
    available = 0;
    pipe.refuse_waiting();
    if (pipe.client_fd < 0) return kErrorPipeNotConnected;
    int n = 0;
    if (::ioctl(pipe.client_fd, FIONREAD, &n) != 0) return kErrorBrokenPipe;
    if (n > 0) {
        available = static_cast<std::uint32_t>(n);
        return 0;
    }
    pollfd p{pipe.client_fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR))) return kErrorBrokenPipe;
    return 0;
}

std::uint32_t read_file(NamedPipe& pipe, std::span<std::uint8_t> buffer, std::uint32_t& read) {
    read = 0;
    if (pipe.client_fd < 0) return kErrorPipeNotConnected;
    ssize_t n;
    do n = ::recv(pipe.client_fd, buffer.data(), buffer.size(), MSG_TRUNC);
    while (n < 0 && errno == EINTR);
    if (n < 0) return errno == ECONNRESET ? kErrorBrokenPipe : win32_from_errno(errno);
    if (n == 0) return kErrorBrokenPipe;
    if (static_cast<std::size_t>(n) > buffer.size()) {
        read = static_cast<std::uint32_t>(buffer.size());
        return kErrorMoreData;
    }
    read = static_cast<std::uint32_t>(n);
    return 0;
}

namespace {

// Until the client has read everything written to it, as a synchronous FlushFileBuffers
// waits, or a write the out buffer cannot hold. A message the client has not read counts
// in this end's send queue (SIOCOUTQ, in the kernel's allocation units, not bytes) until
// the client reads it or closes and drops it. Clients that try to open meanwhile are
// turned away busy, as the one instance turns them away while it serves.
std::uint32_t wait_until_read(NamedPipe& pipe) {
    model::CancellableWait wait;
    auto pause = std::chrono::microseconds(50);
    for (;;) {
        int queued = 0;
        if (::ioctl(pipe.client_fd, SIOCOUTQ, &queued) != 0) return win32_from_errno(errno);
        if (queued == 0) {
            pipe.unread = 0;
            return 0;
        }
        if (wait.cancelled()) return kErrorOperationAborted;
        pipe.refuse_waiting();
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
    }
}

}  // namespace

std::uint32_t write_file(NamedPipe& pipe, std::span<const std::uint8_t> bytes, std::uint32_t& written) {
    written = 0;
    if (pipe.client_fd < 0) return kErrorPipeNotConnected;
    if (int queued = 0; ::ioctl(pipe.client_fd, SIOCOUTQ, &queued) == 0 && queued == 0) pipe.unread = 0;
    ssize_t n;
    do n = ::send(pipe.client_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EPIPE || errno == ECONNRESET ? kErrorNoData : win32_from_errno(errno);
    pipe.unread += static_cast<std::size_t>(n);
    if (pipe.unread > pipe.out_buffer)
        if (const auto code = wait_until_read(pipe); code != 0) return code;
    written = static_cast<std::uint32_t>(n);
    return 0;
}

std::uint32_t flush_file_buffers(NamedPipe& pipe) {
    if (pipe.client_fd < 0) return kErrorPipeNotConnected;
    return wait_until_read(pipe);
}

PipeClient::~PipeClient() {
    if (fd_ >= 0) ::close(fd_);
}

PipeClient& PipeClient::operator=(PipeClient&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        socket_ = std::move(o.socket_);
        o.fd_ = -1;
    }
    return *this;
}

Result<void, SystemError> PipeClient::write(std::span<const std::uint8_t> bytes) {
    ssize_t n;
    do n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail(SystemError{errno == EPIPE || errno == ECONNRESET ? kErrorNoData : win32_from_errno(errno)});
    return {};
}

Result<std::size_t, SystemError> PipeClient::read(std::span<std::uint8_t> buffer) {
    ssize_t n;
    do n = ::recv(fd_, buffer.data(), buffer.size(), MSG_TRUNC);
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail(SystemError{errno == ECONNRESET ? kErrorBrokenPipe : win32_from_errno(errno)});
    if (static_cast<std::size_t>(n) > buffer.size()) return fail(SystemError{kErrorMoreData});
    return static_cast<std::size_t>(n);
}

Result<PipeClient, SystemError> open_pipe_client(std::string_view name) {
    sockaddr_un addr{};
    if (!socket_address(pipe_socket_path(name), addr)) return fail(SystemError{kErrorInvalidParameter});
    const int sock = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (sock < 0) return fail(SystemError{win32_from_errno(errno)});
    PipeClient conn(sock, pipe_socket_path(name));
    if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == EACCES || errno == EPERM) return fail(SystemError{kErrorAccessDenied});
        return fail(SystemError{kErrorFileNotFound});
    }
    std::uint8_t status = 0;
    auto got = conn.read(std::span<std::uint8_t>(&status, 1));
    if (!got || *got != 1) return fail(SystemError{kErrorFileNotFound});
    if (status == kBusy) return fail(SystemError{kErrorPipeBusy});
    if (status == kDenied) return fail(SystemError{kErrorAccessDenied});
    return conn;
}

std::uint32_t wait_named_pipe(std::string_view name, std::uint32_t timeout_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::uint32_t>(timeout_ms, 10)));
    struct stat st{};
    return ::stat(pipe_socket_path(name).c_str(), &st) == 0 ? 0 : kErrorFileNotFound;
}

std::uint32_t get_named_pipe_server_process_id(const PipeClient& pipe, std::uint32_t& pid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(pipe.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return kErrorInvalidHandle;
    pid = static_cast<std::uint32_t>(cred.pid);
    return 0;
}

std::uint32_t get_pipe_security_info(const PipeClient& pipe, std::uint32_t info, ObjectSecurity& out) {
    if (pipe.socket().empty()) return kErrorInvalidHandle;
    return get_named_security_info(widen_path(pipe.socket().native()), info, out);
}

}  // namespace nolt::platform
