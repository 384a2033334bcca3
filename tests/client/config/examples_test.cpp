// The configuration files in examples/ are what the README sends a new user to: each must
// load through the real reader, every key in it must be one the reader knows (it skips
// unknown keys silently, so a misspelt key would pass unnoticed) and read back as written,
// and each must mean what its comments say for the keys that decide how nolt runs.
#include "client/config/client_config.hpp"
#include "client/config/server_url.hpp"
#include "common/record_value.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace nolt::client {
namespace {

std::filesystem::path examples_dir() { return std::filesystem::path(NOLT_SOURCE_DIR) / "examples"; }

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// "bypass_domains_file" -> "bypassDomainsFile": the name under which a section with
// camelCase keys writes a key that the file gives in its snake_case form.
std::string camel_case(std::string_view key) {
    std::string out;
    bool upper = false;
    for (char c : key) {
        if (c == '_') {
            upper = true;
            continue;
        }
        out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return out;
}

const record::Value* member(const record::Value& object, std::string_view key) {
    for (const auto& m : object.members)
        if (m.key == key) return &m.value;
    return nullptr;
}

bool same_number(const record::Value& a, const record::Value& b) {
    auto as_double = [](const record::Value& v) {
        if (v.kind == record::Value::Kind::Float) return v.number;
        const double m = static_cast<double>(v.magnitude);
        return v.negative ? -m : m;
    };
    return as_double(a) == as_double(b);
}

// Every key of `given` (the example as written) is in `read` (the loaded record written
// back) with the same value; the first difference, named by its dotted key, or "".
std::string difference(const record::Value& given, const record::Value& read, const std::string& where) {
    using K = record::Value::Kind;
    const bool numbers = (given.kind == K::Integer || given.kind == K::Float) &&
                         (read.kind == K::Integer || read.kind == K::Float);
    if (numbers) return same_number(given, read) ? "" : where + ": read back as another number";
    if (given.kind != read.kind) return where + ": read back as " + read.unexpected() + ", not " + given.unexpected();
    switch (given.kind) {
        case K::Bool:
            return given.boolean == read.boolean ? "" : where + ": read back as the other boolean";
        case K::String:
            return given.text == read.text ? "" : where + ": read back as \"" + read.text + "\"";
        case K::Array:
            if (given.items.size() != read.items.size()) return where + ": read back with another length";
            for (std::size_t i = 0; i < given.items.size(); ++i) {
                auto d = difference(given.items[i], read.items[i], where + "[" + std::to_string(i) + "]");
                if (!d.empty()) return d;
            }
            return "";
        case K::Object:
            for (const auto& m : given.members) {
                const std::string key = where.empty() ? m.key : where + "." + m.key;
                const record::Value* r = member(read, m.key);
                if (r == nullptr) r = member(read, camel_case(m.key));
                if (r == nullptr) return key + ": a key the reader does not know (it would be skipped)";
                auto d = difference(m.value, *r, key);
                if (!d.empty()) return d;
            }
            return "";
        default:
            return where + ": a value kind the examples do not use";
    }
}

// What an example's comments promise about how nolt runs with it.
struct Example {
    const char* file;
    bool full_tunnel;
    Socks5Mode socks5_mode;  // the effective mode (proxy mode only)
    const char* socks5_listen;
    const char* http_listen;       // nullptr: the HTTP proxy is off
    bool http_multiplex;
    const char* dns_listen;        // nullptr: the DNS proxy is off
    const char* dashboard_listen;  // nullptr: the dashboard is off
    bool split_tunnel;
    bool block_ads;
};

constexpr auto L = Socks5Mode::Legacy;
constexpr auto M = Socks5Mode::Multiplex;
constexpr auto P = Socks5Mode::Pooled;
constexpr const char* kSocks = "127.0.0.1:1080";

// clang-format off
const Example kExamples[] = {
    // file                    tun    mode socks5  http              mux    dns               dashboard         split  ads
    {"socks5-multiplex.toml", false, M,   kSocks, nullptr,          false, nullptr,          nullptr,          false, false},
    {"socks5-pooled.toml",    false, P,   kSocks, nullptr,          false, nullptr,          nullptr,          false, false},
    {"socks5-legacy.toml",    false, L,   kSocks, nullptr,          false, nullptr,          nullptr,          false, false},
    {"http-proxy.toml",       false, L,   kSocks, "127.0.0.1:8118", true,  nullptr,          nullptr,          false, false},
    {"dns-proxy.toml",        false, L,   kSocks, nullptr,          false, "127.0.0.1:5353", nullptr,          true,  true},
    {"split-tunnel.toml",     false, L,   kSocks, nullptr,          false, nullptr,          nullptr,          true,  true},
    {"dashboard.toml",        false, M,   kSocks, "127.0.0.1:8118", true,  nullptr,          "127.0.0.1:9800", false, false},
    {"full-tunnel.toml",      true,  L,   kSocks, nullptr,          false, nullptr,          nullptr,          false, false},
};
// clang-format on

TEST(ConfigExamples, TheFolderHoldsExactlyTheDescribedExamples) {
    std::set<std::string> on_disk, described;
    for (const auto& entry : std::filesystem::directory_iterator(examples_dir())) {
        on_disk.insert(entry.path().filename().string());
    }
    for (const auto& e : kExamples) described.insert(e.file);
    EXPECT_EQ(on_disk, described) << "every file in examples/ needs its row here, and every row its file";
}

TEST(ConfigExamples, EveryKeyIsKnownAndReadsBackAsWritten) {
    for (const auto& e : kExamples) {
        SCOPED_TRACE(e.file);
        const auto path = examples_dir() / e.file;
        auto config = ClientConfig::load(path);
        ASSERT_TRUE(config.ok()) << config.error().format_chain();
        auto given = record::parse_toml(read_text(path));
        ASSERT_TRUE(given.ok());
        auto read = record::parse_json(record::to_json(*config));
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(difference(*given, *read, ""), "");
    }
}

TEST(ConfigExamples, EachMeansWhatItsCommentsSay) {
    auto full_tunnel = ClientConfig::load(examples_dir() / "full-tunnel.toml");
    ASSERT_TRUE(full_tunnel.ok()) << full_tunnel.error().format_chain();
    const std::string full_tunnel_path = parse_server_url(full_tunnel->server_address).path;
    for (const auto& e : kExamples) {
        SCOPED_TRACE(e.file);
        auto loaded = ClientConfig::load(examples_dir() / e.file);
        ASSERT_TRUE(loaded.ok()) << loaded.error().format_chain();
        const ClientConfig& c = *loaded;

        // Every example names a server, its bundle and the client's key, so that the run it
        // describes gets past its start.
        EXPECT_TRUE(c.server_address.starts_with("wss://vpn.example.com/")) << c.server_address;
        EXPECT_TRUE(c.prekey_bundle.has_value());
        EXPECT_FALSE(c.identity_key_file.empty());
        EXPECT_TRUE(c.server.empty() && c.routing.empty());

        EXPECT_EQ(c.tun.enabled, e.full_tunnel);
        EXPECT_EQ(c.dashboard.enabled, e.dashboard_listen != nullptr);
        if (e.dashboard_listen) {
            EXPECT_EQ(c.dashboard.listen_address, e.dashboard_listen);
        }
        if (e.full_tunnel) continue;

        EXPECT_EQ(c.socks5.effective_mode(), e.socks5_mode);
        EXPECT_EQ(c.socks5.listen_address, e.socks5_listen);
        if (e.socks5_mode == Socks5Mode::Pooled) {
            EXPECT_TRUE(c.socks5.validate().ok());
        }
        // A relay opens the server's own path: one meant for the multiplexed endpoint
        // would leave every legacy connection hanging, and the full tunnel's answers with
        // an address assignment instead of the destination's bytes.
        const bool relays = e.socks5_mode == Socks5Mode::Legacy || (e.http_listen && !e.http_multiplex);
        if (relays) {
            const auto path = parse_server_url(c.server_address).path;
            EXPECT_FALSE(path.ends_with("/mux")) << c.server_address;
            EXPECT_NE(path, full_tunnel_path) << c.server_address;
        }

        EXPECT_EQ(c.http_proxy.enabled, e.http_listen != nullptr);
        if (e.http_listen) {
            EXPECT_EQ(c.http_proxy.listen_address, e.http_listen);
            EXPECT_EQ(c.http_proxy.multiplex, e.http_multiplex);
        }
        EXPECT_EQ(c.dns_proxy.enabled, e.dns_listen != nullptr);
        if (e.dns_listen) {
            EXPECT_EQ(c.dns_proxy.listen_address, e.dns_listen);
        }
        EXPECT_EQ(c.split_tunnel.enabled, e.split_tunnel);
        EXPECT_EQ(c.split_tunnel.block_ads, e.block_ads);
        if (e.block_ads) {
            EXPECT_TRUE(c.split_tunnel.ad_block_file.has_value());
        }
    }
}

}  // namespace
}  // namespace nolt::client
