#pragma once
// The one request to stop the program, however the user or the system asks for it.
//
// On Windows: the console's control handler (SetConsoleCtrlHandler). Ctrl+C, Ctrl+Break
// and closing the console window are the one request. After a close the system ends the
// process once the handler returns (or a few seconds later at most), so the handler keeps
// the system's thread until the process ends by itself, and the run has those seconds to
// undo what it changed. Other control events (logoff, shutdown) are left to the system.
//
// Linux model: SIGINT (Ctrl+C), SIGTERM (a service manager's stop) and SIGHUP (the
// terminal went away, as a console window's close does) through the runtime's signal set.
#include "common/async.hpp"
#include "common/result.hpp"

#include <memory>
#include <span>
#include <utility>

namespace nolt::platform {

// One way of asking: the system's code for it and its name in the log.
struct StopRequestKind {
    int code;          // a signal number on Linux, a CTRL_*_EVENT on Windows
    const char* name;  // "Ctrl+C" first; the others name how they came
};
// Every way this system asks, Ctrl+C first.
std::span<const StopRequestKind> stop_request_kinds();

class StopRequestListener {
public:
    // Listens from now on; the request is delivered on `ex`. Error: the system's.
    static Result<std::shared_ptr<StopRequestListener>> install(const Executor& ex);
    virtual ~StopRequestListener() = default;

    // The first request made since the listener was installed (every listener sees it),
    // or the error that ended the wait (a cancellation among them).
    virtual awaitable<std::pair<ErrorCode, const StopRequestKind*>> wait() = 0;
    // Ends a wait with operation_aborted; safe from the listener's executor only.
    virtual void cancel() = 0;
};

// The program's first step, before any thread of it exists: from now on a request is
// caught (Linux: a handler of ours in place of the system's action, which also takes back
// a signal the starting program ignored; Windows: the console handler) and kept until the
// first listener is installed, which then hears it. Neither lost nor the system's default
// action, which would end the process half-way through its start. Before this step (the
// loader's part of the start) nothing can listen.
void hold_stop_requests();
// A program that will not listen (a subcommand) gives the requests back to the system as
// they were before the hold; a request held meanwhile meets the system's action now.
// Nothing without a hold.
void release_stop_requests();
// A console that starts the program with Ctrl+C ignored (start /b, a new process group)
// passes that on: a run takes Ctrl+C back (Windows: SetConsoleCtrlHandler(NULL, FALSE)).
// Linux: listening takes an ignored signal back by itself; nothing to do.
void take_back_ctrl_c();

// From now until the process ends, a request does nothing at all: a second Ctrl+C must
// not end the process half-way through undoing what the run changed. Call it before any
// listener is dropped: dropping the last one gives the system its action back (Linux:
// asio's signal set restores SIG_DFL), so a request in between would meet it.
void ignore_stop_requests();

// Tests: asks as the system does (a signal to this process; the console handler's
// answer, called on the calling thread), and gives the system its default action back
// afterwards (no hold, no ignoring). true: the request was taken (Windows: the handler
// returned TRUE, so the system's action never comes; Linux: the signal was sent, and a
// default action would have ended the process).
bool send_stop_request(const StopRequestKind& kind);
void restore_stop_request_defaults();

}  // namespace nolt::platform
