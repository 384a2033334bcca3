#pragma once
// A connect record for tests and benchmarks that talk to one server directly, as the
// server pool would build it for a configured server.
#include "client/transport/server_pool.hpp"

#include <memory>
#include <string>

namespace nolt::testing {

inline std::shared_ptr<const client::ServerTarget> connect_target(
    std::string host, std::uint16_t port, std::string path, std::shared_ptr<const core::IdentityKeyPair> identity,
    core::X3DHPublicBundle bundle, client::ServerIdentityConfig settings = {},
    std::shared_ptr<tls::ResumptionStore> resumption = tls::ResumptionStore::create()) {
    return std::make_shared<const client::ServerTarget>(client::ServerTarget{
        "test", std::move(host), port, std::move(path), TlsFingerprint::Chrome, std::nullopt, std::move(identity),
        std::make_shared<const core::X3DHPublicBundle>(std::move(bundle)), std::move(settings),
        std::move(resumption)});
}

}  // namespace nolt::testing
