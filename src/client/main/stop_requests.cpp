#include "client/main/stop_requests.hpp"

#include "common/log.hpp"

namespace nolt::client {

NOLT_LOG_TARGET("nolt");

StopRequestSetup system_stop_request_setup() {
    return StopRequestSetup{.take_back_ctrl_c = platform::take_back_ctrl_c, .release = platform::release_stop_requests};
}

void settle_stop_requests(const Args& args, const StopRequestSetup& setup) {
    if (args.command || args.disconnect) {
        setup.release();
        return;
    }
    setup.take_back_ctrl_c();
}

Result<StopListener> install_stop_listener(Executor ex) {
    auto listener = platform::StopRequestListener::install(ex);
    if (!listener) return fail(std::move(listener).error().context("Failed to listen for Ctrl+C"));
    return std::move(listener).value();
}

awaitable<void> watch_stop_requests(StopListener listener, ShutdownSignal sender) {
    auto [ec, kind] = co_await listener->wait();
    if (ec) {
        listener.reset();
        NOLT_ERROR("{}", Error(ec.message()).context("Failed to listen for Ctrl+C").one_line());
    } else {
        // Only the first request counts; a second one must not kill the process half-way
        // through undoing what the run changed. Ignored while the listener still holds the
        // signals: once it goes, nothing is left between a request and its default action.
        platform::ignore_stop_requests();
        listener.reset();
        NOLT_INFO("Received {}, initiating graceful shutdown...", kind->name);
        sender.set(true);
    }
    sender.close();
}

void stop_watch_task(Executor ex, StopListener listener, ShutdownSignal sender) {
    spawn(ex, watch_stop_requests(std::move(listener), std::move(sender)), "stop_request_watcher");
}

RunStop listen_for_stop_requests(Executor ex) {
    ShutdownSignal signal(false);
    RunStop stop{signal.subscribe(), std::nullopt};
    auto listener = install_stop_listener(ex);
    if (!listener) {
        stop.unheard = std::move(listener).error();
        signal.close();
        return stop;
    }
    stop_watch_task(std::move(ex), std::move(listener).value(), std::move(signal));
    return stop;
}

}  // namespace nolt::client
