#pragma once
// The local DNS proxy: answers each UDP query by the split-tunnelling verdict for its
// name. Direct names and the VPN servers' own names are relayed to public nameservers,
// blocked names get NXDOMAIN, and A questions for tunnelled names are answered from the
// shared cache or through an encrypted tunnel connection of the proxy's own.
#include "client/config/sections.hpp"
#include "client/dns_proxy/dns_message.hpp"
#include "common/async.hpp"
#include "client/transport/server_pool.hpp"
#include "core/protocol/message.hpp"
#include "split_tunnel/dns_cache.hpp"
#include "split_tunnel/split_tunnel.hpp"
#include "tls/resumption.hpp"
#include "tls/tls_fingerprint.hpp"

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace nolt::client {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

// Time limits of the proxy; tests shorten them.
struct DnsProxyTimings {
    split_tunnel::ExchangeTimings forward{};
    std::chrono::milliseconds tunnel_answer_wait{5000};
    std::chrono::milliseconds connect_limit{15000};
    std::chrono::milliseconds read_limit{120000};
    std::chrono::milliseconds pending_limit{10000};
    std::chrono::milliseconds check_period{5000};
    std::chrono::seconds reconnect_first{2};
    std::chrono::seconds reconnect_cap{10};
};

// A reply to a query handed to the transport: a present answer, an absent one (given up),
// or the channel closed without either.
using TunnelReply = Queue<std::optional<core::DnsResponse>>;

struct TunnelDnsQuery {
    core::DnsQuery query;
    std::shared_ptr<TunnelReply> reply;
};

// The query channel: unbounded; it closes when the last sender is released.
class DnsQueryChannel {
public:
    explicit DnsQueryChannel(Executor ex) : q_(std::make_shared<Queue<TunnelDnsQuery>>(std::move(ex), Queue<TunnelDnsQuery>::unbounded)) {}
    class Sender {
    public:
        bool send(TunnelDnsQuery q) const { return closer_ && closer_->q->try_send(std::move(q)); }
        void reset() { closer_.reset(); }

    private:
        friend class DnsQueryChannel;
        struct Closer {
            std::shared_ptr<Queue<TunnelDnsQuery>> q;
            ~Closer() {
                if (q) q->close();
            }
        };
        std::shared_ptr<Closer> closer_;
    };
    Sender sender() {
        Sender s;
        // Built in place: a temporary Closer would close the queue on its way out.
        s.closer_ = std::make_shared<Sender::Closer>();
        s.closer_->q = q_;
        return s;
    }
    const std::shared_ptr<Queue<TunnelDnsQuery>>& receiver() const { return q_; }

private:
    std::shared_ptr<Queue<TunnelDnsQuery>> q_;
};

struct DnsProxy {
    UdpEndpoint listen_address;
    std::shared_ptr<const ServerTarget> server;  // the tunnel's server
    std::string dns_path;                        // its DNS endpoint
    std::shared_ptr<split_tunnel::SplitTunnel> split_tunnel;
    std::shared_ptr<split_tunnel::DnsResolver> dns_resolver;
    std::vector<UdpEndpoint> public_nameservers;
    std::shared_ptr<const std::set<std::string>> server_hosts;  // lower case, no trailing dot
    std::atomic<std::uint64_t> query_id_counter{1};
    DnsProxyTimings timings;

    // `extra_hosts`: the hosts of the other configured servers.
    static std::shared_ptr<DnsProxy> create(UdpEndpoint listen_address, std::shared_ptr<const ServerTarget> server,
                                            std::shared_ptr<split_tunnel::SplitTunnel> split_tunnel,
                                            std::shared_ptr<split_tunnel::DnsResolver> resolver,
                                            std::vector<UdpEndpoint> nameservers,
                                            std::vector<std::string> extra_hosts);

    // Binds, starts the transport task and serves datagrams; returns only with an error.
    static awaitable<Status> run(std::shared_ptr<DnsProxy> self);
};

// What the cached-answer path keeps from one datagram to the next, so that an answer
// served from the cache allocates nothing once these have held a long enough name.
struct CachedAnswerScratch {
    ParsedDnsQuery query;
    std::string host_key;
    std::vector<std::uint8_t> reply;
};

// The reply to `datagram` when it is an A question for a tunnelled name the cache holds,
// built in `scratch.reply`: the one lock taken is the cache's (and the rules snapshot's
// for the verdict). False for anything else, which takes the full path: a response, a
// query that does not parse, another type, a server's own name, a miss.
bool answer_from_cache(const DnsProxy& proxy, std::span<const std::uint8_t> datagram, CachedAnswerScratch& scratch);

// Relays a query to the nameservers in turn; the first reply matching the query wins.
awaitable<Result<std::vector<std::uint8_t>>> forward_to_nameservers(std::vector<std::uint8_t> query,
                                                                    std::uint16_t client_id,
                                                                    std::vector<UdpEndpoint> nameservers,
                                                                    split_tunnel::ExchangeTimings timings);

// The transport task: one encrypted connection at a time, reconnecting for ever.
awaitable<void> run_dns_transport(std::shared_ptr<DnsProxy> proxy, std::shared_ptr<Queue<TunnelDnsQuery>> queries);
// One connection; success for a clean end.
awaitable<Status> dns_transport_session(DnsProxy& proxy, Queue<TunnelDnsQuery>& queries);

}  // namespace nolt::client
