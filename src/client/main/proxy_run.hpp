#pragma once
// Proxy mode from start to end: pid file, statistics and dashboard, the shared proxy
// state, the DNS and HTTP proxies beside it, then the SOCKS5 accept loop until it fails.
#include "client/config/client_config.hpp"
#include "client/main/stop_requests.hpp"
#include "client/tun/shutdown.hpp"
#include "common/async.hpp"
#include "common/result.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <optional>
#include <string>
#include <vector>

namespace nolt::client {

inline constexpr std::string_view kRunTarget = "nolt";

// Returns with an error (a start step's, or the end of the SOCKS5 accept loop), or with
// success once Ctrl+C, SIGTERM or SIGHUP asked it to stop (`stop`, listened for since the
// program started: a request made while the run starts ends it as soon as the step it
// came in ends, the pid file removed). The listen addresses, the key, the bundles, the
// servers, the routes and the pooled limits are checked before the pid file is written,
// so a configuration that cannot run leaves no pid file and no statistics entry behind.
// `blocking` serves the key file, the pid file and the rule files.
awaitable<Status> run_socks5_mode(ClientConfig config, asio::thread_pool& blocking, RunStop stop);

// The listen addresses of the SOCKS5 proxy and of the DNS and HTTP proxies the
// configuration enables. Errors name the section, the key and the configured text,
// `Invalid [socks5] listen_address "127.0.0.1"` (or [dns_proxy], [http_proxy]), over the
// parser's error.
struct ProxyListenAddresses {
    boost::asio::ip::tcp::endpoint socks5;
    std::optional<boost::asio::ip::udp::endpoint> dns;
    std::optional<boost::asio::ip::tcp::endpoint> http;
};
Result<ProxyListenAddresses> proxy_listen_addresses(const ClientConfig& config);

// The host of one [[server]] entry's address.
std::string server_entry_host(const ServerEntry& entry);

// The DNS proxy's nameservers: each text as an address with a port, else with ":53";
// none parsing (of a non-empty list) gives the three public defaults.
std::vector<boost::asio::ip::udp::endpoint> dns_proxy_nameservers(const std::vector<std::string>& texts);

}  // namespace nolt::client
