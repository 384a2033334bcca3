// The helper of dns_proxy_dig.sh: runs the client's local DNS proxy alone, as the proxy mode would build
// it (split-tunnelling engine, shared resolver, tunnel transport to one server), so tests
// can ask it with tools of their own. Test tooling: loopback and test namespaces only.
// With --config it takes its settings from a client configuration file, read by the client's
// own reader; options given beside it win.
#include "client/dns_proxy/dns_proxy.hpp"
#include "client/config/client_config.hpp"
#include "client/config/file_text.hpp"
#include "client/config/server_url.hpp"
#include "client/main/proxy_run.hpp"
#include "common/log.hpp"
#include "core/crypto/bundle.hpp"
#include "core/crypto/identity.hpp"
#include "platform/console.hpp"

#include <CLI/CLI.hpp>

#include <iostream>

using namespace nolt;
using nolt::client::UdpEndpoint;

// Settings are gathered first, then the key files are read, and only then are the runtime and the
// proxy built, so a bad setup ends before anything listens. Missing key options exit with 2 and
// later failures with 1; CLI11_PARSE returns by itself for --help or a bad option.
int main(int argc, char** argv) {
    CLI::App app{"Runs the nolt DNS proxy on its own"};
    std::string listen = "127.0.0.1:5353", server = "127.0.0.1:443", path = "/ws", identity_file, bundle_file;
    std::vector<std::string> nameservers, extra_hosts;
    // These starting values hold only without --config: loading a file replaces the whole struct,
    // including enabled.
    split_tunnel::SplitTunnelConfig st;
    st.enabled = true;
    st.auto_reload_interval = 0;
    st.builtin_bypass_countries = {};
    std::string bypass_domains, tunnel_domains, ad_block, config_file;
    unsigned verbose = 0;
    app.add_option("--config", config_file,
                   "Client configuration: [dns_proxy], [split_tunnel], the server and key files");
    auto* listen_opt = app.add_option("--listen", listen, "UDP address the proxy listens on")->capture_default_str();
    auto* server_opt = app.add_option("--server", server, "host:port of the VPN server")->capture_default_str();
    auto* path_opt = app.add_option("--path", path, "WebSocket path of the server")->capture_default_str();
    auto* identity_opt = app.add_option("--identity", identity_file, "Client identity key file");
    auto* bundle_opt = app.add_option("--bundle", bundle_file, "Server prekey bundle (JSON)");
    auto* nameserver_opt = app.add_option("--nameserver", nameservers, "Public nameserver ip:port (repeatable)");
    app.add_option("--server-host", extra_hosts, "Host of another configured server (repeatable)");
    app.add_option("--bypass-domains", bypass_domains, "Bypass domain list file");
    app.add_option("--tunnel-domains", tunnel_domains, "Tunnel domain list file");
    app.add_option("--ad-block", ad_block, "Ad-block domain list file (blocking on)");
    app.add_flag("-v", verbose, "More log lines");
    CLI11_PARSE(app, argc, argv);

    log::install_client_logger(verbose, platform::is_terminal(platform::StandardStream::error));
    if (!config_file.empty()) {
        auto loaded = client::ClientConfig::load(config_file);
        if (!loaded) {
            std::cerr << "e2e_dns_proxy_dig: " << loaded.error().format_chain() << "\n";
            return 1;
        }
        const client::ClientConfig& c = *loaded;
        st = c.split_tunnel;
        const auto url = client::parse_server_url(c.server_address);
        if (listen_opt->count() == 0) listen = c.dns_proxy.listen_address;
        // The URL's parts are put back into the host:port form of --server, so both sources go
        // through the same split further down.
        if (server_opt->count() == 0) server = url.host + ":" + std::to_string(url.port);
        if (path_opt->count() == 0) path = url.path;
        if (identity_opt->count() == 0) identity_file = c.identity_key_file.string();
        if (bundle_opt->count() == 0 && c.prekey_bundle) bundle_file = c.prekey_bundle->string();
        if (nameserver_opt->count() == 0) {
            for (const auto& n : client::dns_proxy_nameservers(c.dns_proxy.nameservers))
                nameservers.push_back(n.address().to_string() + ":" + std::to_string(n.port()));
        }
        // No count() check here, because hosts from the file add to those given with --server-host
        // instead of yielding to them.
        for (const auto& entry : c.server) extra_hosts.push_back(client::server_entry_host(entry));
    }
    // Tested only after the configuration is merged in, since either path may come from there.
    if (identity_file.empty() || bundle_file.empty()) {
        std::cerr << "e2e_dns_proxy_dig: --identity and --bundle, or a --config naming both, are required\n";
        return 2;
    }
    // The list files must be applied after the configuration, whose split_tunnel section would
    // otherwise overwrite them. Naming an ad-block file also turns blocking on, whatever the
    // configuration says.
    if (!bypass_domains.empty()) st.bypass_domains_file = bypass_domains;
    if (!tunnel_domains.empty()) st.tunnel_domains_file = tunnel_domains;
    if (!ad_block.empty()) {
        st.ad_block_file = ad_block;
        st.block_ads = true;
    }
    // Splits at the last colon, so an IPv6 address is written without brackets: "::1:53" gives
    // address ::1 and port 53. make_address takes numeric addresses only, not host names.
    auto endpoint = [](const std::string& text) {
        const auto colon = text.rfind(':');
        return UdpEndpoint(boost::asio::ip::make_address(text.substr(0, colon)),
                           static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
    };
    auto identity = core::load_identity_key_file(identity_file);
    if (!identity) {
        std::cerr << "e2e_dns_proxy_dig: " << identity.error().format_chain() << "\n";
        return 1;
    }
    auto text = client::read_utf8_file(bundle_file, client::kPrekeyBundleMaxBytes, client::kPrekeyBundleWhat);
    // A read error is carried over into the bundle's result, so the single check below covers both
    // an unreadable file and a malformed bundle.
    auto bundle = text ? core::read_prekey_bundle(*text) : Result<core::X3DHPublicBundle>(fail(text.error()));
    if (!bundle) {
        std::cerr << "e2e_dns_proxy_dig: " << bundle.error().format_chain() << "\n";
        return 1;
    }
    std::vector<UdpEndpoint> ns;
    for (const auto& n : nameservers) ns.push_back(endpoint(n));
    // The server is split by hand instead of through endpoint() because its host stays text and
    // may be a name.
    const auto colon = server.rfind(':');

    // Declared before the resolver, engine and proxy, so it is destroyed after these local handles
    // to them.
    Runtime rt(2, 1);
    // One resolver is shared by the engine and the proxy, so both work with the same instance.
    auto resolver = std::make_shared<split_tunnel::DnsResolver>(true, 14400, 1000, true, true, std::vector<UdpEndpoint>{});
    split_tunnel::DnsResolver::start_cleanup(resolver, rt.executor());
    auto engine = rt.block_on(split_tunnel::SplitTunnel::create(st, resolver, rt.blocking_pool()));
    if (!engine) {
        std::cerr << "e2e_dns_proxy_dig: " << engine.error().format_chain() << "\n";
        return 1;
    }
    // The identity and bundle are moved into shared const objects here, so the locals must not be
    // used afterwards.
    auto target = std::make_shared<const client::ServerTarget>(client::ServerTarget{
        "default", server.substr(0, colon), static_cast<std::uint16_t>(std::stoi(server.substr(colon + 1))), path,
        TlsFingerprint::Chrome, std::nullopt, std::make_shared<const core::IdentityKeyPair>(std::move(*identity)),
        std::make_shared<const core::X3DHPublicBundle>(std::move(*bundle)), client::ServerIdentityConfig{},
        tls::ResumptionStore::create()});
    auto proxy = client::DnsProxy::create(endpoint(listen), std::move(target), *engine, resolver, ns, extra_hosts);
    // Only the servers given: no last-resort public servers from a test.
    proxy->public_nameservers = ns;
    // Blocks the main thread for as long as the proxy runs. The result is read as an error without
    // a check, as the run is expected to end only by failing, hence the fixed exit code 1.
    auto r = rt.block_on(client::DnsProxy::run(proxy));
    std::cerr << "e2e_dns_proxy_dig: DNS proxy fatal error: " << r.error().message() << "\n";
    return 1;
}
