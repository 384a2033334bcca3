// The helper of tun_forward.sh: the client's TUN data path alone. It connects the
// full-tunnel session, builds a real tun interface with the address the server assigned
// (/24) and carries packets until SIGTERM or SIGINT, which set the stop signal. Nothing
// else of the full-tunnel run (routes, service, driver library check) is involved.
// Test tooling: test namespaces only.
#include "client/tun/tun_device.hpp"
#include "common/log.hpp"
#include "platform/console.hpp"
#include "tls/resumption.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/signal_set.hpp>

#include <iostream>

using namespace nolt;

namespace {

awaitable<int> run(std::string host, std::uint16_t port, std::string path, std::string identity, std::string bundle,
                   std::string known_hosts, client::TunConfig tun) {
    auto ex = co_await asio::this_coro::executor;
    client::ServerIdentityConfig trust;
    trust.known_hosts_file = known_hosts;
    client::TunnelConnectOptions options;
    client::ClientConfig config;
    config.tls_fingerprint = TlsFingerprint::Chrome;
    config.identity_key_file = identity;
    config.prekey_bundle = bundle;
    config.server_identity = trust;
    // Named, not temporaries inside the co_await: GCC 12 hands such a temporary to the
    // coroutine's parameter without a proper move, and its strings then point into this frame.
    client::ServerUrl url{host, port, path};
    auto store = tls::ResumptionStore::create();
    auto target = co_await client::load_tunnel_target(std::move(url), std::move(config), std::move(store));
    if (!target) {
        std::cerr << "e2e_tun_forward: " << target.error().format_chain() << "\n";
        co_return 1;
    }
    auto tunnel = co_await client::connect_tunnel(std::move(*target), std::nullopt, std::move(options));
    if (!tunnel) {
        std::cerr << "e2e_tun_forward: " << tunnel.error().format_chain() << "\n";
        co_return 1;
    }
    if (!(*tunnel)->ipv4) {
        std::cerr << "e2e_tun_forward: no address assigned\n";
        co_return 1;
    }
    client::TunDeviceOps ops;
    ops.locate_and_verify = [] { return Result<client::VerifiedLibrary>(client::VerifiedLibrary{}); };
    auto device = client::TunDevice::create(ex, tun, (*tunnel)->ipv4->to_string() + "/24", ops);
    if (!device) {
        std::cerr << "e2e_tun_forward: " << device.error().format_chain() << "\n";
        co_return 1;
    }
    Watch<bool> stop(false);
    asio::signal_set signals(ex, SIGINT, SIGTERM);
    signals.async_wait([stop](const ErrorCode& ec, int) mutable {
        if (!ec) stop.set(true);
    });
    auto ended = co_await device->run(std::move(*tunnel), stop.subscribe());
    signals.cancel();
    if (!ended) {
        std::cerr << "e2e_tun_forward: " << ended.error().format_chain() << "\n";
        co_return 1;
    }
    std::cerr << "e2e_tun_forward: stopped\n";
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Runs the nolt TUN data path over one full-tunnel session"};
    std::string server, path = "/api/v1/ws", identity, bundle, known_hosts = "known_hosts.json";
    client::TunConfig tun;
    std::string name;
    unsigned verbose = 0;
    app.add_option("--server", server, "host:port of the VPN server")->required();
    app.add_option("--path", path, "WebSocket path of the server")->capture_default_str();
    app.add_option("--identity", identity, "Client identity key file")->required();
    app.add_option("--bundle", bundle, "Server prekey bundle (JSON)")->required();
    app.add_option("--known-hosts", known_hosts, "Known-hosts file")->capture_default_str();
    app.add_option("--name", name, "Name of the tun interface");
    app.add_option("--mtu", tun.mtu, "MTU of the tun interface")->capture_default_str();
    app.add_flag("-v", verbose, "More log lines");
    CLI11_PARSE(app, argc, argv);
    log::install_client_logger(verbose, platform::is_terminal(platform::StandardStream::error));
    if (!name.empty()) tun.interface_name = name;
    if (auto ok = client::check_tun_mtu(tun.mtu); !ok) {
        std::cerr << "e2e_tun_forward: " << ok.error().format_chain() << "\n";
        return 2;
    }
    const auto colon = server.rfind(':');
    Runtime rt(2, 1);
    return rt.block_on(run(server.substr(0, colon), static_cast<std::uint16_t>(std::stoi(server.substr(colon + 1))), path,
                           identity, bundle, known_hosts, tun));
}
