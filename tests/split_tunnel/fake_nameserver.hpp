/*
 * Receives datagrams on a thread of its own, records a copy of each, passes it to the handler and
 * sends the replies back to the address it came from. The test thread and the server thread share
 * the recorded list, so both reach it under the mutex. The helpers below the class build a DNS
 * answer from the bytes of a query and read the query's ID, for use in handlers.
 */
#pragma once
// A UDP nameserver on 127.0.0.1 for tests: a handler turns each query into zero or more
// replies (each from the server's socket, or from a stranger socket when asked).
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace nolt::split_tunnel::testing {

struct FakeReply {
    std::vector<std::uint8_t> bytes;
    bool from_stranger = false;
};

class FakeNameserver {
public:
    using Handler = std::function<std::vector<FakeReply>(const std::vector<std::uint8_t>& query)>;

    // Port 0 lets the system pick a free port for each socket, so endpoint() is the way to learn
    // where to send. The handler runs on the server thread, so state it shares with the test needs
    // its own locking.
    explicit FakeNameserver(Handler h)
        : handler_(std::move(h)),
          sock_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
          stranger_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        // Started in the body, when the members that loop() uses have been constructed.
        thread_ = std::thread([this] { loop(); });
    }
    ~FakeNameserver() {
        // A blocked receive is not woken by close(): wake it with a datagram.
        stop_ = true;
        boost::system::error_code ec;
        // stop_ is already true here, so the loop returns when this empty datagram ends its
        // receive and does not record it.
        stranger_.send_to(boost::asio::buffer("", 0), sock_.local_endpoint(), 0, ec);
        thread_.join();
    }
    boost::asio::ip::udp::endpoint endpoint() const { return sock_.local_endpoint(); }
    std::vector<std::vector<std::uint8_t>> queries() const {
        std::lock_guard g(mu_);
        return queries_;
    }

private:
    void loop() {
        // 65535 is the largest length a UDP header can state, so no datagram is cut short.
        std::vector<std::uint8_t> buf(65535);
        for (;;) {
            boost::asio::ip::udp::endpoint from;
            boost::system::error_code ec;
            const std::size_t n = sock_.receive_from(boost::asio::buffer(buf), from, 0, ec);
            if (ec || stop_) return;
            std::vector<std::uint8_t> q(buf.begin(), buf.begin() + static_cast<long>(n));
            {
                std::lock_guard g(mu_);
                // Recorded before the handler runs, so a client that has its reply will also find
                // its query in queries().
                queries_.push_back(q);
            }
            for (const auto& r : handler_(q)) (r.from_stranger ? stranger_ : sock_).send_to(boost::asio::buffer(r.bytes), from, 0, ec);
        }
    }
    Handler handler_;
    boost::asio::io_context io_;
    boost::asio::ip::udp::socket sock_, stranger_;
    mutable std::mutex mu_;
    std::vector<std::vector<std::uint8_t>> queries_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// An A answer to `query`: the query's header and question, then one record per address.
inline std::vector<std::uint8_t> a_reply(const std::vector<std::uint8_t>& query,
                                         std::vector<std::pair<std::uint32_t, std::uint32_t>> addr_ttl,
                                         std::uint16_t rcode = 0) {
    // The ID and question are kept by copying the query, which must hold the full 12-byte header
    // and end right after its question, since the records are appended there.
    std::vector<std::uint8_t> r(query);
    r[2] = 0x81;
    // The rcode takes the low four bits of this byte, so it must stay below 16.
    r[3] = std::uint8_t(0x80 | rcode);
    r[6] = std::uint8_t(addr_ttl.size() >> 8);
    r[7] = std::uint8_t(addr_ttl.size());
    for (auto [addr, ttl] : addr_ttl) {
        // Each record is 16 bytes: a pointer to the name at offset 12, type A, class IN, the TTL,
        // the length 4 and the address, high byte first. An addr of 0x01020304 is sent as 1.2.3.4.
        const std::uint8_t rec[] = {0xc0, 0x0c, 0, 1, 0, 1, std::uint8_t(ttl >> 24), std::uint8_t(ttl >> 16),
                                    std::uint8_t(ttl >> 8), std::uint8_t(ttl), 0, 4, std::uint8_t(addr >> 24),
                                    std::uint8_t(addr >> 16), std::uint8_t(addr >> 8), std::uint8_t(addr)};
        r.insert(r.end(), std::begin(rec), std::end(rec));
    }
    return r;
}

inline std::uint16_t query_id(const std::vector<std::uint8_t>& q) { return std::uint16_t(q[0] << 8 | q[1]); }

}  // namespace nolt::split_tunnel::testing
