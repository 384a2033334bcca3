#include "platform/tun_adapter.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nolt::platform {

namespace {

Error os_error(std::string_view step, int err) {
    return Error(fmt::format("{}: {} (os error {})", step, std::generic_category().message(err), err));
}

// A descriptor closed when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

sockaddr_in inet_addr_of(std::uint32_t host_order) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(host_order);
    return sin;
}

Result<void> set_interface_ioctl(int sock, unsigned long request, ifreq& ifr, std::string_view step) {
    if (::ioctl(sock, request, &ifr) < 0) return fail(os_error(step, errno));
    return {};
}

// RTM_NEWLINK with IFLA_IFALIAS on the interface, waiting for the kernel's acknowledgement.
Result<void> set_alias(int index, const std::string& alias) {
    Fd nl(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (nl.get() < 0) return fail(os_error("routing socket", errno));
    alignas(nlmsghdr) char buf[512] = {};
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    h->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    h->nlmsg_type = RTM_NEWLINK;
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    h->nlmsg_seq = 1;
    auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
    info->ifi_family = AF_UNSPEC;
    info->ifi_index = index;
    const std::size_t alias_len = std::min<std::size_t>(alias.size(), 255);
    auto* attr = reinterpret_cast<rtattr*>(buf + NLMSG_ALIGN(h->nlmsg_len));
    attr->rta_type = IFLA_IFALIAS;
    attr->rta_len = static_cast<unsigned short>(RTA_LENGTH(alias_len + 1));
    std::memcpy(RTA_DATA(attr), alias.data(), alias_len);
    h->nlmsg_len = NLMSG_ALIGN(h->nlmsg_len) + RTA_ALIGN(attr->rta_len);
    if (::send(nl.get(), buf, h->nlmsg_len, 0) < 0) return fail(os_error("set interface alias", errno));
    alignas(nlmsghdr) char reply[1024];
    const ssize_t n = ::recv(nl.get(), reply, sizeof(reply), 0);
    if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) return fail(os_error("set interface alias", EIO));
    const auto* rh = reinterpret_cast<const nlmsghdr*>(reply);
    if (rh->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(rh));
        if (e->error != 0) return fail(os_error("set interface alias", -e->error));
    }
    return {};
}

class LinuxPacketDevice final : public PacketDevice {
public:
    LinuxPacketDevice(const Executor& ex, int fd, std::string name, std::uint32_t index)
        : sd_(ex, fd), name_(std::move(name)), index_(index) {}

    Result<std::optional<std::size_t>> try_read(std::span<std::uint8_t> buf) override {
        for (;;) {
            const ssize_t n = ::read(sd_.native_handle(), buf.data(), buf.size());
            if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
            return fail(os_error("read", errno));
        }
    }
    awaitable<void> readable() override {
        co_await sd_.async_wait(asio::posix::descriptor_base::wait_read, use_awaitable);
    }
    awaitable<Result<void>> write(std::span<const std::uint8_t> packet) override {
        for (;;) {
            const ssize_t n = ::write(sd_.native_handle(), packet.data(), packet.size());
            if (n >= 0) co_return Result<void>{};
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) co_return fail(os_error("write", errno));
            co_await sd_.async_wait(asio::posix::descriptor_base::wait_write, use_awaitable);
        }
    }
    Result<std::string> name() const override { return name_; }
    Result<std::uint32_t> index() const override { return index_; }

private:
    asio::posix::stream_descriptor sd_;
    std::string name_;
    std::uint32_t index_;
};

class LinuxTunAdapter final : public TunAdapter {
public:
    LinuxTunAdapter(Fd fd, std::string name, std::uint32_t index)
        : fd_(std::move(fd)), name_(std::move(name)), index_(index) {}

    Result<std::string> name() const override {
        if (fd_.get() < 0) return fail(Error("adapter handed over to asynchronous I/O"));
        return name_;
    }
    Result<std::uint32_t> index() const override {
        if (fd_.get() < 0) return fail(Error("adapter handed over to asynchronous I/O"));
        return index_;
    }
    Result<std::shared_ptr<PacketDevice>> open_async(const Executor& ex) override {
        if (fd_.get() < 0) return fail(Error("adapter handed over to asynchronous I/O"));
        try {
            auto dev = std::make_shared<LinuxPacketDevice>(ex, fd_.get(), name_, index_);
            (void)fd_.release();
            return std::shared_ptr<PacketDevice>(std::move(dev));
        } catch (const boost::system::system_error& e) {
            return fail(os_error("register with the runtime", e.code().value()));
        }
    }

private:
    Fd fd_;
    std::string name_;
    std::uint32_t index_;
};

}  // namespace

awaitable<Result<std::size_t>> read_packet(PacketDevice& dev, std::span<std::uint8_t> buf) {
    for (;;) {
        auto r = dev.try_read(buf);
        if (!r) co_return fail(std::move(r).error());
        if (*r) co_return **r;
        co_await dev.readable();
    }
}

Result<std::unique_ptr<TunAdapter>> create_tun_adapter(const TunAdapterSettings& s) {
    if (s.name && s.name->size() >= IFNAMSIZ)
        return fail(Error(fmt::format("interface name '{}' is longer than {} bytes", *s.name, IFNAMSIZ - 1)));
    if (s.prefix_len > 32) return fail(Error(fmt::format("invalid prefix length {}", s.prefix_len)));
    Fd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return fail(os_error("open /dev/net/tun", errno));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (s.name) std::memcpy(ifr.ifr_name, s.name->data(), s.name->size());
    if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) return fail(os_error("create tun interface", errno));
    const std::string name(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));

    Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return fail(os_error("configuration socket", errno));
    auto request = [&name] {
        ifreq r{};
        std::memcpy(r.ifr_name, name.data(), name.size());
        return r;
    };
    ifreq r = request();
    if (auto e = set_interface_ioctl(sock.get(), SIOCGIFINDEX, r, "interface index"); !e) return fail(std::move(e).error());
    const auto index = static_cast<std::uint32_t>(r.ifr_ifindex);

    r = request();
    r.ifr_mtu = s.mtu;
    if (auto e = set_interface_ioctl(sock.get(), SIOCSIFMTU, r, "set MTU"); !e) return fail(std::move(e).error());

    // Packets wait for the reader in the driver's ring, megabytes deep; a tun interface
    // queues only 500 by default and drops the rest of a TCP burst that arrives while the
    // reader is busy with the previous batch.
    r = request();
    r.ifr_qlen = static_cast<int>(tun_queue_packets(s.mtu));
    if (auto e = set_interface_ioctl(sock.get(), SIOCSIFTXQLEN, r, "set queue length"); !e)
        return fail(std::move(e).error());

    r = request();
    auto addr = inet_addr_of(s.address.to_uint());
    std::memcpy(&r.ifr_addr, &addr, sizeof(addr));
    if (auto e = set_interface_ioctl(sock.get(), SIOCSIFADDR, r, "set address"); !e) return fail(std::move(e).error());
    r = request();
    const std::uint32_t mask = s.prefix_len == 0 ? 0 : ~std::uint32_t{0} << (32 - s.prefix_len);
    auto netmask = inet_addr_of(mask);
    std::memcpy(&r.ifr_netmask, &netmask, sizeof(netmask));
    if (auto e = set_interface_ioctl(sock.get(), SIOCSIFNETMASK, r, "set netmask"); !e) return fail(std::move(e).error());

    if (auto e = set_alias(static_cast<int>(index), s.tunnel_type + " Tunnel"); !e) return fail(std::move(e).error());

    r = request();
    if (auto e = set_interface_ioctl(sock.get(), SIOCGIFFLAGS, r, "read link flags"); !e) return fail(std::move(e).error());
    r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
    if (auto e = set_interface_ioctl(sock.get(), SIOCSIFFLAGS, r, "bring link up"); !e) return fail(std::move(e).error());

    return std::unique_ptr<TunAdapter>(std::make_unique<LinuxTunAdapter>(std::move(fd), name, index));
}

}  // namespace nolt::platform
