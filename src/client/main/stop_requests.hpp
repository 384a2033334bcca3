#pragma once
// The listener for a request to stop (Ctrl+C, and whatever else the system counts as the
// same request: platform/stop_request.hpp) that both runs, proxy mode and the full
// tunnel, are handed: held from the program's first step, heard once the listener is in
// place, and from the first request on every later one swallowed.
#include "client/main/args.hpp"
#include "client/tun/shutdown.hpp"
#include "common/async.hpp"
#include "common/result.hpp"
#include "platform/stop_request.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace nolt::client {

// What the program does with the requests it holds from its first step, once its
// arguments say whether a run follows. A table so the choice is tested without the calls.
struct StopRequestSetup {
    // A console that started the program with Ctrl+C ignored passed that on: a run takes it back.
    std::function<void()> take_back_ctrl_c;
    // A subcommand or --disconnect leaves requests to the system, as before the hold.
    std::function<void()> release;
};
// The platform layer's calls.
StopRequestSetup system_stop_request_setup();
// A run (no subcommand, no --disconnect) takes Ctrl+C back and keeps holding until its
// listener is in place; anything else releases. Called before any thread exists.
void settle_stop_requests(const Args& args, const StopRequestSetup& setup);

// Installing the listener is separate from waiting on it so that a run can refuse to
// connect when it could never be stopped cleanly.
using StopListener = std::shared_ptr<platform::StopRequestListener>;
// Error: "Failed to listen for Ctrl+C" over the system's error.
Result<StopListener> install_stop_listener(Executor ex);

// Waits for the first request to stop, ignores requests from then on (before the listener
// goes, so a second one never meets the system's default action half-way through the
// undo), logs it ("Received Ctrl+C, initiating graceful shutdown...", or the other
// request's name in its place), sets the signal and closes it. A listener that fails is
// logged at ERROR and leaves the value false: that is not a request to stop.
awaitable<void> watch_stop_requests(StopListener listener, ShutdownSignal sender);
// Spawns watch_stop_requests on ex; nothing waits for the task.
void stop_watch_task(Executor ex, StopListener listener, ShutdownSignal sender);

// The run-wide stop as a run is handed it. It is listened for from the program's start,
// before the configuration is read, so that nothing a run does comes before it: a request
// to stop made as soon as the pid file names the process (or earlier: the program holds
// requests from its first step) must neither be lost nor meet the system's default
// action, which would end the process half-way through its start.
struct RunStop {
    ShutdownReceiver requested;
    // Why no request can be heard; empty while one can. The signal is then closed and
    // never set.
    std::optional<Error> unheard;
};
// Installs the listener and starts the watcher on ex with the signal's only writer.
RunStop listen_for_stop_requests(Executor ex);

}  // namespace nolt::client
