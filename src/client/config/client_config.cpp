#include "client/config/client_config.hpp"

#include "client/config/file_text.hpp"

#include "common/log.hpp"

namespace nolt::client {

NOLT_LOG_TARGET("nolt::config");

namespace {

// The profile names as the file spells them, read by the shared enumeration reader.
enum class FingerprintName : std::uint8_t { Chrome = 0, Firefox = 1, Safari = 2, None = 3 };

inline auto describe_record(record::type_tag<FingerprintName>) {
    using E = FingerprintName;
    return record::define_enum<E>(
        "TlsFingerprint", {{"Chrome", E::Chrome}, {"Firefox", E::Firefox}, {"Safari", E::Safari}, {"None", E::None}});
}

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

std::string TlsFingerprintCodec::expected() { return record::Codec<FingerprintName>::expected(); }

record::ReadStatus TlsFingerprintCodec::read(const record::Value& v, TlsFingerprint& out) {
    FingerprintName name{};
    auto st = record::Codec<FingerprintName>::read(v, name);
    if (st) out = static_cast<TlsFingerprint>(name);
    return st;
}

void TlsFingerprintCodec::write(record::JsonWriter& w, TlsFingerprint fp) {
    record::Codec<FingerprintName>::write(w, static_cast<FingerprintName>(fp));
}

std::string config_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (name == "..") return {};
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot + 1);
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
