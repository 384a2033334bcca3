#pragma once
// Every server proxy mode can use, by symbolic name, prepared once at start: address
// split, prekey bundle read, identity settings and a TLS resumption store of its own.
// "default" comes from the top-level keys; each [[server]] entry adds one more.
#include "client/config/client_config.hpp"
#include "client/config/sections.hpp"
#include "client/config/server_url.hpp"
#include "common/result.hpp"
#include "core/crypto/bundle.hpp"
#include "core/crypto/identity.hpp"
#include "tls/resumption.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace nolt::client {

// Everything a connection to one server needs, built once per server and shared by every
// connection to it: where (host, port, the server's path), how (TLS fingerprint, SNI),
// as whom (the client's identity key), whom to expect (its prekey bundle and the identity
// settings), and the TLS sessions to resume. An endpoint with its own path (the
// multiplexed or DNS one) is given that path beside the record.
struct ServerTarget {
    std::string name;
    std::string host;
    std::uint16_t port = 443;
    std::string path = "/";
    TlsFingerprint fingerprint = default_tls_fingerprint();
    std::optional<std::string> sni_hostname;
    std::shared_ptr<const core::IdentityKeyPair> client_identity;
    std::shared_ptr<const core::X3DHPublicBundle> bundle;
    ServerIdentityConfig identity;
    std::shared_ptr<tls::ResumptionStore> resumption;
};

class ServerPool {
public:
    static constexpr std::string_view kDefaultName = "default";

    // Errors: "Prekey bundle file is required for the default server (set `prekey_bundle`
    // in config)", "[[server]] entry has empty name", "[[server]] name 'default' is
    // reserved; use a different symbolic name", "Duplicate server name '{}'", and those of
    // `load_prekey_bundle`. Every entry connects as `client_identity`.
    static boost::asio::awaitable<Result<std::shared_ptr<const ServerPool>>> from_config(
        const ClientConfig& config, std::shared_ptr<const core::IdentityKeyPair> client_identity);

    // The entry of that name, or the default entry.
    std::shared_ptr<const ServerTarget> default_entry(std::string_view name) const;
    const std::unordered_map<std::string, std::shared_ptr<const ServerTarget>>& targets() const { return targets_; }
    std::vector<std::string> names() const;
    const std::string& default_name() const { return default_name_; }

    static ServerUrl parse_entry_url(std::string_view address) { return parse_server_url(address); }

private:
    std::string default_name_{kDefaultName};
    std::unordered_map<std::string, std::shared_ptr<const ServerTarget>> targets_;
};

ServerIdentityConfig server_identity_for_entry(const ServerIdentityConfig& section, const ServerEntry& entry);

// Errors: "Failed to read prekey bundle: {}", "Failed to parse prekey bundle: {}" (quoted
// path) over the cause.
boost::asio::awaitable<Result<core::X3DHPublicBundle>> load_prekey_bundle(std::filesystem::path path);

}  // namespace nolt::client
