#pragma once
// The client's start-up: logging, the banner, --disconnect, the configuration with its
// command-line overrides, and the dispatch to a subcommand or a run.
#include "client/config/client_config.hpp"
#include "client/main/args.hpp"
#include "common/async.hpp"
#include "common/result.hpp"

namespace nolt::client {

// The file named by --config when it exists (a folder counts, and then fails to read),
// else the built-in record. Logs which of the two it takes.
Result<ClientConfig> load_or_default(const std::filesystem::path& path);

// --server, --bundle, --fingerprint (when it names a profile) and --dashboard-listen.
void apply_overrides(ClientConfig& config, const Args& args);

// Everything after the command line has been parsed; `blocking` is the runtime's pool
// for file work.
awaitable<Status> run_client(Args args, asio::thread_pool& blocking);

// The program: parses the command line, runs the client on the runtime and turns its
// result into the exit code, printing "Error: " and the chain on failure.
// release_free_memory: the program's allocator handing back a quiet loop's free memory
// (see common/idle_trim.hpp); empty: the buffer pools' trim alone.
int client_main(int argc, const char* const* argv, std::function<void(bool)> release_free_memory = {});

}  // namespace nolt::client
