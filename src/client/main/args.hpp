#pragma once
// The client's command line.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace nolt::client {

namespace commands {
struct Keygen {
    std::string key_type = "ed25519";  // carried, never read: the identity is always Ed25519
    std::filesystem::path output = "identity.key";
    bool operator==(const Keygen&) const = default;
};
struct Pubkey {
    std::filesystem::path key;
    std::filesystem::path output = "public.key";
    bool operator==(const Pubkey&) const = default;
};
struct Status {
    std::size_t entries = 5;
    bool operator==(const Status&) const = default;
};
}  // namespace commands

using Commands = std::variant<commands::Keygen, commands::Pubkey, commands::Status>;

struct Args {
    std::filesystem::path config = "client.toml";
    std::optional<std::string> server;
    std::optional<std::filesystem::path> bundle;
    std::optional<std::string> fingerprint;
    std::optional<std::string> dashboard_listen;
    std::uint8_t verbose = 0;
    bool disconnect = false;
    std::optional<Commands> command;

    // Parses the process arguments; on help, version or a usage error prints and ends
    // the process (0 for help and version, 2 for usage errors).
    static Args parse(int argc, const char* const* argv);
};

// What parsing ends with when it does not yield Args: the text for standard output or
// standard error and the exit code.
struct ArgsExit {
    int exit_code = 0;
    std::string out;
    std::string err;
};

// The testable core of Args::parse. argv[0] is the program name.
std::variant<Args, ArgsExit> parse_args(const std::vector<std::string>& argv);

}  // namespace nolt::client
