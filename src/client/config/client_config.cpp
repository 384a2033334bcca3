#include "client/config/client_config.hpp"

#include "client/config/file_text.hpp"
#include "platform/platform.hpp"

#include "common/log.hpp"
#include "common/untrusted.hpp"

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
    // Taken apart as the system's own text: a Windows name may hold lone surrogates, which
    // the library's narrow conversion refuses with an exception.
    const std::u16string name = platform::path_to_wide(path.filename());
    if (name == u"..") return {};
    const auto dot = name.rfind(u'.');
    if (dot == std::u16string::npos || dot == 0) return {};
    // An extension that is not text names no format, and is not echoed into the error.
    return platform::utf16_to_utf8(std::u16string_view(name).substr(dot + 1)).value_or(std::string());
}

Result<ClientConfig> ClientConfig::load(const std::filesystem::path& path) {
    // The read comes first, so an unreadable file reports that whatever its name.
    auto read = read_utf8_file(path, kConfigFileMaxBytes, kConfigFileWhat);
    if (!read)
        return fail(std::move(read).error().context(fmt::format("Failed to read the configuration file {}", untrusted_path(path))));
    std::string text = std::move(read).value();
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
