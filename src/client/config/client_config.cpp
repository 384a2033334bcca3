#include "client/config/client_config.hpp"

#include "client/config/file_text.hpp"
#include "common/utf8.hpp"

#include "common/log.hpp"

namespace nolt::client {

NOLT_LOG_TARGET("nolt::config");

namespace {

bool credential_missing(const std::optional<std::string>& value) { return !value || value->empty(); }

// An enabled proxy login with an empty name or password admits empty credentials: say so.
void warn_about_empty_credentials(const ClientConfig& config) {
    auto check = [](const char* section, bool enabled, const auto& user, const auto& password) {
        if (enabled && (credential_missing(user) || credential_missing(password))) {
            NOLT_WARN(
                "[{}] auth_enabled is true but auth_username or auth_password is empty; clients that send "
                "empty credentials will be admitted",
                section);
        }
    };
    check("socks5", config.socks5.auth_enabled, config.socks5.auth_username, config.socks5.auth_password);
    check("http_proxy", config.http_proxy.auth_enabled, config.http_proxy.auth_username,
          config.http_proxy.auth_password);
}

}  // namespace

std::string default_server_address() { return "wss://localhost:443/api/v1/ws"; }

std::string config_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (name == "..") return {};
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    std::string ext = name.substr(dot + 1);
    // An extension that is not text names no format, and is not echoed into the error.
    if (!utf8::is_valid(ext)) return {};
    return ext;
}

Result<ClientConfig> ClientConfig::load(const std::filesystem::path& path) {
    // The read comes first, so an unreadable file reports that whatever its name.
    NOLT_TRY(std::string text, read_utf8_file(path));
    const std::string ext = config_extension(path);
    Result<ClientConfig> config = fail(make_error("Unsupported config format: {}", ext));
    if (ext == "toml") {
        config = record::from_toml<ClientConfig>(text);
    } else if (ext == "json") {
        config = record::from_json<ClientConfig>(text);
    }
    if (config) warn_about_empty_credentials(*config);
    return config;
}

}  // namespace nolt::client
