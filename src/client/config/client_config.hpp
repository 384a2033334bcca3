#pragma once
// The whole client configuration: the default server, the client's own files and one
// record per feature, read once at start-up from TOML or JSON.
#include "client/config/data_dir.hpp"
#include "client/config/sections.hpp"
#include "split_tunnel/config.hpp"
#include "tls/tls_fingerprint.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nolt::client {

// "wss://localhost:443/api/v1/ws": a server on this host.
std::string default_server_address();
inline std::filesystem::path default_identity_key_file() { return "identity.key"; }
inline TlsFingerprint default_tls_fingerprint() { return tls::kDefaultTlsFingerprint; }

struct ClientConfig {
    std::string server_address = default_server_address();
    std::optional<std::string> sni_hostname;
    std::filesystem::path identity_key_file = default_identity_key_file();
    std::optional<std::string> server_public_key;  // read and kept; nothing consults it
    std::optional<std::filesystem::path> prekey_bundle;
    Socks5Config socks5;
    TunConfig tun;
    PerformanceConfig performance;
    split_tunnel::SplitTunnelConfig split_tunnel;
    NetworkConfig network;
    ServerIdentityConfig server_identity;
    HttpProxyConfig http_proxy;
    DnsProxyConfig dns_proxy;
    DashboardConfig dashboard;
    TlsFingerprint tls_fingerprint = default_tls_fingerprint();
    std::filesystem::path data_dir = default_data_dir();
    std::vector<ServerEntry> server;
    std::map<std::string, split_tunnel::RoutingRule> routing;  // server name -> rule

    // The built-in record: what an empty TOML file gives.
    static ClientConfig defaults() { return {}; }
    // Reads the file: TOML or JSON by its extension (exactly "toml" or "json").
    static Result<ClientConfig> load(const std::filesystem::path& path);

    bool operator==(const ClientConfig&) const = default;
};

}  // namespace nolt::client

namespace nolt::tls {

// In the file a profile is exactly one of its configuration names ("Chrome", "Firefox",
// "Safari", "None"); found by the record reader through the enumeration's namespace.
inline auto describe_record(record::type_tag<TlsFingerprint>) {
    record::EnumDef<TlsFingerprint, kAllTlsFingerprints.size()> def{"TlsFingerprint", {}};
    for (std::size_t i = 0; i < def.cases.size(); ++i) def.cases[i] = {kTlsFingerprintNames[i], kAllTlsFingerprints[i]};
    return def;
}

}  // namespace nolt::tls

namespace nolt::client {

inline auto describe_record(record::type_tag<ClientConfig>) {
    using T = ClientConfig;
    using record::field;
    return record::define_record<T>(
        "ClientConfig", field("server_address", &T::server_address, default_server_address),
        field("sni_hostname", &T::sni_hostname), field("identity_key_file", &T::identity_key_file),
        field("server_public_key", &T::server_public_key), field("prekey_bundle", &T::prekey_bundle),
        field("socks5", &T::socks5), field("tun", &T::tun), field("performance", &T::performance),
        field("split_tunnel", &T::split_tunnel), field("network", &T::network),
        field("server_identity", &T::server_identity), field("http_proxy", &T::http_proxy),
        field("dns_proxy", &T::dns_proxy), field("dashboard", &T::dashboard),
        field("tls_fingerprint", &T::tls_fingerprint), field("data_dir", &T::data_dir, [] { return default_data_dir(); }),
        field("server", &T::server), field("routing", &T::routing));
}

// The extension that chooses the reader: the text after the last '.' of the last path
// component; empty when there is none (no dot, only a leading dot, "..", not UTF-8).
std::string config_extension(const std::filesystem::path& path);

}  // namespace nolt::client
