#include "client/main/entry.hpp"

#include "client/main/descriptor_limit.hpp"
#include "client/main/keygen.hpp"
#include "client/main/runs.hpp"
#include "client/main/status.hpp"
#include "client/main/stop_requests.hpp"
#include "client/main/tun_run.hpp"
#include "common/idle_trim.hpp"
#include "common/log.hpp"
#include "platform/console.hpp"
#include "platform/cpu_affinity.hpp"
#include "platform/sockets.hpp"
#include "common/untrusted.hpp"

#include <cstdio>
#include <exception>
#include <iostream>
#include <system_error>

namespace nolt::client {

NOLT_LOG_TARGET("nolt::main");

Result<ClientConfig> load_or_default(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        NOLT_INFO("Loading configuration from {}", untrusted_path(path));
        return ClientConfig::load(path);
    }
    NOLT_INFO("No config file found, using defaults");
    // A mistyped --config and a start from another folder both end here: the place looked
    // at tells them apart.
    const auto looked_at = std::filesystem::absolute(path, ec);
    NOLT_INFO("No configuration file at {}", untrusted_path(ec ? path : looked_at));
    return ClientConfig::defaults();
}

void apply_overrides(ClientConfig& config, const Args& args) {
    if (args.server) config.server_address = *args.server;
    if (args.bundle) config.prekey_bundle = *args.bundle;
    if (args.fingerprint) {
        if (auto fp = tls::from_name(*args.fingerprint)) config.tls_fingerprint = *fp;
    }
    if (args.dashboard_listen) {
        config.dashboard.listen_address = *args.dashboard_listen;
        config.dashboard.enabled = true;
    }
}

awaitable<Status> run_client(Args args, asio::thread_pool& blocking) {
    log::install_client_logger(args.verbose, platform::is_terminal(platform::StandardStream::error));
    NOLT_INFO("N-OLT Client v1.4.0");
    // Before any listener exists, so every one of them has the raised limit.
    if (auto raised = raise_descriptor_limit(); !raised)
        NOLT_WARN("Failed to raise the open-file limit: {}", raised.error().one_line());
    else if (raised->after != raised->before)
        NOLT_DEBUG("Open-file limit raised from {} to {}", raised->before, raised->after);

    if (args.disconnect) {
        auto deleted = service_disconnect();
        if (!deleted) co_return fail(std::move(deleted).error());
        std::cout << "nolt-service deleted " << *deleted << " Nolt WFP filter(s); networking is open" << std::endl;
        co_return Status{};
    }

    // A run listens for a request to stop before it reads or writes anything; one made
    // earlier was held since the program's first step and is heard now, so none is lost
    // and none ends the run half-way through its start (SIGTERM's default action): it
    // ends the start cleanly. A subcommand leaves Ctrl+C to the system.
    std::optional<RunStop> stop;
    if (!args.command) {
        const Executor here = co_await asio::this_coro::executor;
        stop.emplace(listen_for_stop_requests(here));
    }

    // Off this loop: it is the one that hears a stop, and a large configuration takes a
    // while to parse. The run's first look at the stop comes right after.
    auto loaded = co_await run_blocking(blocking, [&args] { return load_or_default(args.config); });
    if (!loaded) co_return fail(std::move(loaded).error());
    ClientConfig config = std::move(loaded).value();
    apply_overrides(config, args);

    if (args.command) {
        if (const auto* keygen = std::get_if<commands::Keygen>(&*args.command)) {
            co_return run_keygen(keygen->output);
        }
        if (const auto* pubkey = std::get_if<commands::Pubkey>(&*args.command)) {
            co_return run_pubkey(pubkey->key, pubkey->output);
        }
        const auto& status = std::get<commands::Status>(*args.command);
        // The configured data directory: a client set up elsewhere must not show as stopped.
        const bool colour = log::colour_wanted(platform::is_terminal(platform::StandardStream::output));
        co_return show_status(config.data_dir, status.entries, std::cout, system_process_list(), colour);
    }
    if (config.tun.enabled) co_return co_await run_tun_mode(std::move(config), blocking, std::move(*stop));
    co_return co_await run_socks5_mode(std::move(config), blocking, std::move(*stop));
}

int client_main(int argc, const char* const* argv, std::function<void(bool)> release_free_memory) {
    Args args = Args::parse(argc, argv);
    // Before the Runtime starts its threads, so they all have the outcome.
    settle_stop_requests(args, system_stop_request_setup());
    Status result;
    {
        std::optional<Runtime> runtime;
        try {
            // One loop per processor this process may use: asked before any thread of
            // ours exists, so the answer is the process's own mask.
            std::size_t loops = platform::usable_cpu_count();
            // A connection joins its tunnel's loop; where it cannot leave the loop that
            // accepted it, every connection would fail on a tunnel of another loop.
            if (loops > 1 && !platform::sockets_can_change_loop()) loops = 1;
            runtime.emplace(loops);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
            std::abort();
        }
        start_idle_trim(*runtime, {.release = std::move(release_free_memory)});
        try {
            result = runtime->block_on(run_client(std::move(args), runtime->blocking_pool()));
        } catch (const std::exception& e) {
            // Nothing should throw this far; if something does, it still ends as an error.
            result = fail(Error(e.what()));
        }
        runtime->stop();
    }
    std::cout.flush();
    if (!result) {
        if (result.error() != blocks_stay_error()) {
            std::fprintf(stderr, "Error: %s\n", result.error().format_chain().c_str());
        }
        return 1;
    }
    return 0;
}

}  // namespace nolt::client
