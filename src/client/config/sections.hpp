#pragma once
// The section records of the client configuration, each with its record table. A
// member's initializer is the section's value when the whole section is absent; the
// table's default functions give a key's value when only that key is absent (they
// differ for [tun] alone).
#include "common/record.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nolt::client {

struct KnownHostsHold;  // client/transport/known_hosts.hpp

// Per-key defaults, each evaluated afresh on every use.
inline bool default_true() { return true; }
inline std::uint16_t default_mtu() { return 1420; }
inline std::vector<std::string> default_tun_dns_servers() { return {"1.1.1.1"}; }
inline std::uint64_t default_worker_threads() { return 4; }
inline std::uint64_t default_recv_buffer_size() { return 262144; }
inline std::uint64_t default_send_buffer_size() { return 262144; }
inline std::uint64_t default_crypto_worker_count() { return 4; }
inline std::uint64_t default_dns_cache_ttl() { return 14400; }
inline std::uint64_t default_dns_cache_size() { return 1000; }
inline std::filesystem::path default_known_hosts_file() { return "known_hosts.json"; }
inline std::string default_socks5_listen() { return "127.0.0.1:1080"; }
inline std::string default_http_proxy_listen() { return "127.0.0.1:8118"; }
inline std::string default_dns_proxy_listen() { return "127.0.0.1:5353"; }
inline std::string default_dashboard_listen() { return "127.0.0.1:9800"; }
inline std::vector<std::string> default_dns_nameservers() { return {"223.5.5.5:53", "1.1.1.1:53", "8.8.8.8:53"}; }
inline std::vector<std::string> default_allow_cidrs() { return {"127.0.0.0/8", "::1/128"}; }

// ---------------------------------------------------------------------------------------
// [socks5]

// How proxied connections reach the server.
enum class Socks5Mode : std::uint8_t { Legacy = 0, Multiplex = 1, Pooled = 2 };

inline auto describe_record(record::type_tag<Socks5Mode>) {
    using E = Socks5Mode;
    return record::define_enum<E>("Socks5Mode",
                                  {{"legacy", E::Legacy}, {"multiplex", E::Multiplex}, {"pooled", E::Pooled}});
}

struct Socks5Config {
    std::string listen_address = default_socks5_listen();
    bool udp_associate = true;  // read, no effect: only CONNECT is offered
    bool auth_enabled = false;
    std::optional<std::string> auth_username;
    std::optional<std::string> auth_password;
    bool multiplex = false;  // consulted only while `mode` is unset
    std::optional<Socks5Mode> mode;
    std::string mux_path;  // empty: derived from the server address's path
    std::uint64_t pool_size = 4;
    std::uint64_t pool_max = 8;
    std::uint64_t max_flows_per_conn = 64;
    std::uint64_t rotate_after_secs = 600;
    std::uint64_t rotate_after_mb = 256;
    double rotation_jitter = 0.2;

    static Socks5Config defaults() { return {}; }
    // `mode` when set, else multiplex or legacy by `multiplex`.
    Socks5Mode effective_mode() const;
    // The pooled-mode checks, first failure wins.
    Status validate() const;
    bool operator==(const Socks5Config&) const = default;
};

inline auto describe_record(record::type_tag<Socks5Config>) {
    using T = Socks5Config;
    using record::field;
    return record::define_record<T>(
        "Socks5Config", field("listen_address", &T::listen_address), field("udp_associate", &T::udp_associate),
        field("auth_enabled", &T::auth_enabled), field("auth_username", &T::auth_username),
        field("auth_password", &T::auth_password), field("multiplex", &T::multiplex), field("mode", &T::mode),
        field("mux_path", &T::mux_path), field("pool_size", &T::pool_size), field("pool_max", &T::pool_max),
        field("max_flows_per_conn", &T::max_flows_per_conn), field("rotate_after_secs", &T::rotate_after_secs),
        field("rotate_after_mb", &T::rotate_after_mb), field("rotation_jitter", &T::rotation_jitter));
}

// ---------------------------------------------------------------------------------------
// [http_proxy], [dns_proxy], [dashboard]

struct HttpProxyConfig {
    bool enabled = false;
    std::string listen_address = default_http_proxy_listen();
    bool auth_enabled = false;
    std::optional<std::string> auth_username;
    std::optional<std::string> auth_password;
    bool multiplex = false;
    std::string mux_path;

    static HttpProxyConfig defaults() { return {}; }
    bool operator==(const HttpProxyConfig&) const = default;
};

inline auto describe_record(record::type_tag<HttpProxyConfig>) {
    using T = HttpProxyConfig;
    using record::field;
    return record::define_record<T>("HttpProxyConfig", field("enabled", &T::enabled),
                                    field("listen_address", &T::listen_address, default_http_proxy_listen),
                                    field("auth_enabled", &T::auth_enabled), field("auth_username", &T::auth_username),
                                    field("auth_password", &T::auth_password), field("multiplex", &T::multiplex),
                                    field("mux_path", &T::mux_path));
}

struct DnsProxyConfig {
    bool enabled = false;
    std::string listen_address = default_dns_proxy_listen();
    std::vector<std::string> nameservers = default_dns_nameservers();

    static DnsProxyConfig defaults() { return {}; }
    bool operator==(const DnsProxyConfig&) const = default;
};

inline auto describe_record(record::type_tag<DnsProxyConfig>) {
    using T = DnsProxyConfig;
    using record::field;
    return record::define_record<T>("DnsProxyConfig", field("enabled", &T::enabled),
                                    field("listen_address", &T::listen_address, default_dns_proxy_listen),
                                    field("nameservers", &T::nameservers, default_dns_nameservers));
}

struct DashboardConfig {
    bool enabled = false;
    std::string listen_address = default_dashboard_listen();
    std::vector<std::string> allow_cidrs = default_allow_cidrs();

    static DashboardConfig defaults() { return {}; }
    bool operator==(const DashboardConfig&) const = default;
};

inline auto describe_record(record::type_tag<DashboardConfig>) {
    using T = DashboardConfig;
    using record::field;
    return record::define_record<T>("DashboardConfig", field("enabled", &T::enabled),
                                    field("listen_address", &T::listen_address, default_dashboard_listen),
                                    field("allow_cidrs", &T::allow_cidrs, default_allow_cidrs));
}

// ---------------------------------------------------------------------------------------
// [tun], [performance], [network], [server_identity]

struct TunConfig {
    bool enabled = false;
    std::optional<std::string> interface_name;
    std::optional<std::string> ip_address;  // read, no effect: the server assigns the address
    std::vector<std::string> dns_servers{"1.1.1.1", "8.8.8.8"};
    std::vector<std::string> routes{"0.0.0.0/0"};  // read, no effect: the covering routes are fixed
    std::uint16_t mtu = default_mtu();

    static TunConfig defaults() { return {}; }
    bool operator==(const TunConfig&) const = default;
};

inline auto describe_record(record::type_tag<TunConfig>) {
    using T = TunConfig;
    using record::field;
    return record::define_record<T>("TunConfig", field("enabled", &T::enabled),
                                    field("interface_name", &T::interface_name), field("ip_address", &T::ip_address),
                                    field("dns_servers", &T::dns_servers, default_tun_dns_servers),
                                    field("routes", &T::routes, [] { return std::vector<std::string>{}; }),
                                    field("mtu", &T::mtu, default_mtu));
}

// Read and type-checked; nothing is sized from it.
struct PerformanceConfig {
    std::uint64_t worker_threads = default_worker_threads();
    std::uint64_t recv_buffer_size = default_recv_buffer_size();
    std::uint64_t send_buffer_size = default_send_buffer_size();
    std::uint64_t crypto_worker_count = default_crypto_worker_count();

    static PerformanceConfig defaults() { return {}; }
    bool operator==(const PerformanceConfig&) const = default;
};

inline auto describe_record(record::type_tag<PerformanceConfig>) {
    using T = PerformanceConfig;
    using record::field;
    return record::define_record<T>("PerformanceConfig", field("worker_threads", &T::worker_threads),
                                    field("recv_buffer_size", &T::recv_buffer_size),
                                    field("send_buffer_size", &T::send_buffer_size),
                                    field("crypto_worker_count", &T::crypto_worker_count));
}

// Settings of the caching resolver.
struct NetworkConfig {
    bool ipv6_enabled = true;
    bool prefer_ipv4 = true;
    bool dns_cache_enabled = true;
    std::uint64_t dns_cache_ttl = default_dns_cache_ttl();  // seconds
    std::uint64_t dns_cache_size = default_dns_cache_size();
    std::vector<std::string> dns_servers;  // empty: [dns_proxy] nameservers serve instead

    static NetworkConfig defaults() { return {}; }
    bool operator==(const NetworkConfig&) const = default;
};

inline auto describe_record(record::type_tag<NetworkConfig>) {
    using T = NetworkConfig;
    using record::field;
    return record::define_record<T>("NetworkConfig", field("ipv6_enabled", &T::ipv6_enabled),
                                    field("prefer_ipv4", &T::prefer_ipv4),
                                    field("dns_cache_enabled", &T::dns_cache_enabled),
                                    field("dns_cache_ttl", &T::dns_cache_ttl),
                                    field("dns_cache_size", &T::dns_cache_size), field("dns_servers", &T::dns_servers));
}

// The server identity policy: pin first, then known hosts, then trust on first use.
struct ServerIdentityConfig {
    std::optional<std::string> fingerprint;
    bool trust_on_first_use = default_true();
    std::filesystem::path known_hosts_file = default_known_hosts_file();
    bool reject_mismatch = default_true();
    bool reject_new_identity = false;
    // Never read from a file: a full-tunnel run sets it at its start. The known-hosts file's
    // folder, reached without following a link and held; the file is then read and written
    // only through that hold, never by its path.
    std::shared_ptr<const KnownHostsHold> known_hosts_hold;

    static ServerIdentityConfig defaults() { return {}; }
    bool operator==(const ServerIdentityConfig&) const = default;
};

inline auto describe_record(record::type_tag<ServerIdentityConfig>) {
    using T = ServerIdentityConfig;
    using record::field;
    return record::define_record<T>(
        "ServerIdentityConfig", field("fingerprint", &T::fingerprint),
        field("trust_on_first_use", &T::trust_on_first_use), field("known_hosts_file", &T::known_hosts_file),
        field("reject_mismatch", &T::reject_mismatch).alias("strict"),
        field("reject_new_identity", &T::reject_new_identity).alias("strict_mode"));
}

// ---------------------------------------------------------------------------------------
// [[server]]

struct ServerEntry {
    std::string name;     // trimmed by the server pool before use
    std::string address;  // "wss://host[:port][/path]"
    std::optional<std::string> sni_hostname;
    std::filesystem::path prekey_bundle;
    std::optional<std::string> fingerprint;  // absent: [server_identity] fingerprint
    bool operator==(const ServerEntry&) const = default;
};

inline auto describe_record(record::type_tag<ServerEntry>) {
    using T = ServerEntry;
    using record::field;
    using record::required;
    return record::define_record<T>("ServerEntry", field("name", &T::name, required),
                                    field("address", &T::address, required),
                                    field("sni_hostname", &T::sni_hostname),
                                    field("prekey_bundle", &T::prekey_bundle, required),
                                    field("fingerprint", &T::fingerprint));
}

}  // namespace nolt::client
