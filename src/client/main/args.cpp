#include "client/main/args.hpp"

#include "common/utf8.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

namespace nolt::client {

namespace {

constexpr const char* kAbout = "N-OLT Client - A stealth VPN with Double Ratchet encryption";
constexpr const char* kVersionLine = "nolt 1.4.0";
constexpr const char* kDisconnectHelp =
    "Windows: ask nolt-service to delete every Nolt WFP filter and exit \u2014 the recovery hatch "
    "after a client crash left the machine offline (fail closed). Fails closed itself: if the "
    "service is unreachable, nothing is done locally";

const CLI::Validator kUnicodeText(
    [](std::string& value) -> std::string {
        return utf8::is_valid(value) ? std::string() : std::string("invalid UTF-8 was detected in the value");
    },
    "", "TEXT");

// A decimal count as the usual number parsers read one: digits after an optional '+'.
std::optional<std::size_t> parse_count(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

const CLI::Validator kDecimalCount(
    [](std::string& value) -> std::string {
        return parse_count(value) ? std::string() : fmt::format("invalid digit found in string '{}'", value);
    },
    "", "COUNT");

std::string usage_for(const CLI::App& app) {
    const CLI::App* sub = nullptr;
    for (const CLI::App* s : app.get_subcommands()) sub = s;
    if (sub == nullptr) return "Usage: nolt [OPTIONS] [COMMAND]";
    if (sub->get_name() == "pubkey") return "Usage: nolt pubkey [OPTIONS] --key <KEY>";
    return fmt::format("Usage: nolt {} [OPTIONS]", sub->get_name());
}

}  // namespace

std::variant<Args, ArgsExit> parse_args(const std::vector<std::string>& argv) {
    CLI::App app{kAbout, "nolt"};
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", kVersionLine, "Print version");
    app.require_subcommand(0, 1);

    std::string config = "client.toml";
    std::string server, bundle, fingerprint, dashboard_listen;
    std::int64_t verbose = 0;
    bool disconnect = false;

    app.add_option("-c,--config", config, "Configuration file")->type_name("CONFIG")->capture_default_str();
    auto* server_opt = app.add_option("--server", server, "Server address (overrides config)")
                           ->type_name("SERVER")
                           ->check(kUnicodeText);
    auto* bundle_opt =
        app.add_option("--bundle", bundle, "Path to server prekey bundle JSON file")->type_name("BUNDLE");
    auto* fingerprint_opt =
        app.add_option("--fingerprint", fingerprint,
                       "TLS fingerprint for DPI resistance (chrome, firefox, safari, none)")
            ->type_name("FINGERPRINT")
            ->check(kUnicodeText);
    auto* dashboard_opt =
        app.add_option("--dashboard-listen", dashboard_listen,
                       "Enable the stats dashboard and set its HTTP listen address (e.g. 127.0.0.1:9800)")
            ->type_name("DASHBOARD_LISTEN")
            ->check(kUnicodeText);
    app.add_flag("-v,--verbose", verbose, "Enable verbose logging");
    // A flag, like every option but -v, may be given once.
    app.add_flag("--disconnect", disconnect, kDisconnectHelp)->multi_option_policy(CLI::MultiOptionPolicy::Throw);

    commands::Keygen keygen;
    std::string keygen_output = "identity.key";
    auto* keygen_cmd = app.add_subcommand("keygen", "Generate new identity key");
    keygen_cmd->add_option("--key-type", keygen.key_type, "Key type (ed25519)")
        ->type_name("KEY_TYPE")
        ->capture_default_str()
        ->check(kUnicodeText);
    keygen_cmd->add_option("-o,--output", keygen_output, "Output file path")
        ->type_name("OUTPUT")
        ->capture_default_str();

    std::string pubkey_key, pubkey_output = "public.key";
    auto* pubkey_cmd = app.add_subcommand("pubkey", "Extract public key from identity file");
    pubkey_cmd->add_option("-k,--key", pubkey_key, "Input identity key file")->type_name("KEY")->required();
    pubkey_cmd->add_option("-o,--output", pubkey_output, "Output public key file")
        ->type_name("OUTPUT")
        ->capture_default_str();

    std::string entries = "5";
    auto* status_cmd = app.add_subcommand("status", "Show VPN status");
    status_cmd->add_option("-e,--entries", entries, "Number of historical entries to show")
        ->type_name("ENTRIES")
        ->capture_default_str()
        ->check(kDecimalCount);

    std::vector<std::string> help_topics;
    auto* help_cmd = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help_cmd->add_option("subcommand", help_topics, "The subcommand whose help to print")->type_name("COMMAND");

    // CLI11 takes the arguments in reverse order, without the program name.
    std::vector<std::string> rest;
    if (!argv.empty()) rest.assign(argv.rbegin(), argv.rend() - 1);
    try {
        app.parse(rest);
    } catch (const CLI::CallForHelp&) {
        return ArgsExit{0, app.help(), {}};
    } catch (const CLI::CallForAllHelp&) {
        return ArgsExit{0, app.help("", CLI::AppFormatMode::All), {}};
    } catch (const CLI::CallForVersion& e) {
        return ArgsExit{0, std::string(e.what()) + "\n", {}};
    } catch (const CLI::ParseError& e) {
        return ArgsExit{2, {},
                        fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", e.what(),
                                    usage_for(app))};
    }

    if (help_cmd->parsed()) {
        // app.help() would describe the selected subcommand, which is `help` itself.
        if (help_topics.empty()) return ArgsExit{0, app.get_formatter()->make_help(&app, "", CLI::AppFormatMode::Normal), {}};
        // Looked up without the exception get_subcommand throws for an unknown name.
        const auto named = app.get_subcommands([&](CLI::App* s) { return s->check_name(help_topics.front()); });
        CLI::App* topic = named.empty() ? nullptr : named.front();
        if (topic == nullptr || topic == help_cmd) {
            if (topic == help_cmd) return ArgsExit{0, help_cmd->help(), {}};
            return ArgsExit{2, {},
                            fmt::format("error: unrecognized subcommand '{}'\n\nUsage: nolt [OPTIONS] "
                                        "[COMMAND]\n\nFor more information, try '--help'.\n",
                                        help_topics.front())};
        }
        return ArgsExit{0, topic->help(), {}};
    }

    Args args;
    args.config = config;
    if (server_opt->count() > 0) args.server = server;
    if (bundle_opt->count() > 0) args.bundle = std::filesystem::path(bundle);
    if (fingerprint_opt->count() > 0) args.fingerprint = fingerprint;
    if (dashboard_opt->count() > 0) args.dashboard_listen = dashboard_listen;
    args.verbose = static_cast<std::uint8_t>(
        std::clamp<std::int64_t>(verbose, 0, std::numeric_limits<std::uint8_t>::max()));
    args.disconnect = disconnect;
    if (keygen_cmd->parsed()) {
        keygen.output = keygen_output;
        args.command = keygen;
    } else if (pubkey_cmd->parsed()) {
        args.command = commands::Pubkey{pubkey_key, pubkey_output};
    } else if (status_cmd->parsed()) {
        args.command = commands::Status{parse_count(entries).value_or(0)};
    }
    return args;
}

Args Args::parse(int argc, const char* const* argv) {
    std::vector<std::string> words(argv, argv + argc);
    auto result = parse_args(words);
    if (auto* args = std::get_if<Args>(&result)) return std::move(*args);
    const auto& exit = std::get<ArgsExit>(result);
    std::fputs(exit.out.c_str(), stdout);
    std::fputs(exit.err.c_str(), stderr);
    std::fflush(stdout);
    std::exit(exit.exit_code);
}

}  // namespace nolt::client
