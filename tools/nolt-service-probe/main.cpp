// nolt-service-probe: test tooling for the service. Sends one request on the control pipe
// as the client does (length and body as two messages) and prints the reply body; asks the
// filtering engine what its installed filters do to one packet; counts the filters.
#include "platform/filtering_engine.hpp"
#include "platform/named_pipe.hpp"
#include "platform/pipe_protocol.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <map>
#include <string>

namespace pl = nolt::platform;
namespace pp = nolt::pipe_protocol;

namespace {

// Returns the exit code: 0 when a reply was printed, 1 when the request went out but no complete
// reply came back, 2 when the pipe could not be opened or written.
int request(const std::string& body) {
    // Like the client, wait up to 2 s while another connection holds the one instance.
    auto c = pl::open_pipe_client(pp::kPipeName);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Only the busy error is tried again; any other error ends the loop at once. With 20 ms
    // between tries that makes at most about 100 attempts.
    while (!c && c.error().code == pl::kErrorPipeBusy && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c = pl::open_pipe_client(pp::kPipeName);
    }
    if (!c) {
        fmt::print(stderr, "open failed: {}\n", c.error().text());
        return 2;
    }
    const auto len = pp::encode_length(static_cast<std::uint32_t>(body.size()));
    // The length goes first, and the body follows only if that write succeeded.
    if (!c->write(len) || !c->write({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()})) {
        fmt::print(stderr, "write failed\n");
        return 2;
    }
    std::array<std::uint8_t, 4> rlen{};
    auto n = c->read(rlen);
    // Tested from left to right: the length is decoded only when all 4 bytes have come, and it
    // must be valid before it sets the size of the buffer below.
    if (!n || *n != 4 || !pp::frame_length_valid(pp::decode_length(rlen))) {
        fmt::print(stderr, "no reply\n");
        return 1;
    }
    std::string reply(pp::decode_length(rlen), '\0');
    // The reply body is one message, so a single read must fill the buffer and a shorter one is an
    // error.
    auto m = c->read({reinterpret_cast<std::uint8_t*>(reply.data()), reply.size()});
    if (!m || *m != reply.size()) {
        fmt::print(stderr, "short reply\n");
        return 1;
    }
    fmt::print("{}\n", reply);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"nolt-service-probe: test tooling for nolt_service"};
    // Exactly one subcommand must be given, so once request and count are ruled out below, only
    // verdict remains.
    app.require_subcommand(1);

    std::string body;
    auto* req = app.add_subcommand("request", "send one request body and print the reply body");
    req->add_option("body", body, "the JSON body")->required();

    auto* count = app.add_subcommand("count", "print the number of installed filters");

    const std::map<std::string, pl::Guid> layers{
        {"connect-v4", pl::kLayerAleAuthConnectV4},   {"connect-v6", pl::kLayerAleAuthConnectV6},
        {"accept-v4", pl::kLayerAleAuthRecvAcceptV4}, {"accept-v6", pl::kLayerAleAuthRecvAcceptV6},
        {"transport-v4", pl::kLayerOutboundTransportV4}, {"transport-v6", pl::kLayerOutboundTransportV6}};
    std::string layer, remote;
    int protocol = 6;
    std::uint16_t remote_port = 0, local_port = 50000;
    std::uint64_t luid = 0;
    bool loopback = false;
    auto* verdict = app.add_subcommand("verdict", "print permit or block for one packet");
    // The allowed names come from the map itself, so a layer that passes this check is found by
    // layers.at() below.
    verdict->add_option("layer", layer)->required()->check(CLI::IsMember([&] {
        std::vector<std::string> names;
        for (const auto& [k, v] : layers) names.push_back(k);
        return names;
    }()));
    verdict->add_option("protocol", protocol)->required();
    verdict->add_option("remote", remote)->required();
    verdict->add_option("remote_port", remote_port)->required();
    verdict->add_option("--local-port", local_port);
    verdict->add_option("--luid", luid, "the local interface LUID");
    verdict->add_flag("--loopback", loopback);

    // Returns from main on a parse error or --help.
    CLI11_PARSE(app, argc, argv);

    if (*req) return request(body);
    if (*count) {
        auto all = pl::installed_filters();
        if (!all) {
            fmt::print(stderr, "{}\n", all.error().text());
            return 2;
        }
        fmt::print("{}\n", all->size());
        return 0;
    }
    // With an error_code, make_address reports bad text here instead of throwing.
    boost::system::error_code ec;
    const auto addr = boost::asio::ip::make_address(remote, ec);
    if (ec) {
        fmt::print(stderr, "not an address: {}\n", remote);
        return 2;
    }
    // The fields are set by position. Both ports have the same type, so swapping them would still
    // compile and ask about another packet.
    pl::PacketView p{layers.at(layer), loopback, static_cast<std::uint8_t>(protocol), local_port, remote_port, luid, addr};
    auto v = pl::evaluate_installed(p);
    if (!v) {
        fmt::print(stderr, "{}\n", v.error().text());
        return 2;
    }
    // Both verdicts exit with 0, so a caller has to read the printed word.
    fmt::print("{}\n", v->permitted ? "permit" : "block");
    return 0;
}
