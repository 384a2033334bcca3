/*
 * Reads the command line and runs one of three modes: a service under the Service Control Manager,
 * a pipe server in the foreground, or a single wipe of the filters. In service mode the dispatcher
 * calls service_main, which does the boot check, creates the pipe, reports Running and leaves the
 * serving to a detached thread. The control handler and service_main share two atomics, the status
 * handle and the stop flag, which the handler sets and service_main polls. Console mode skips the
 * boot check and serves on the calling thread. program_main turns the outcome into the exit code.
 */
#include "service/service.hpp"

#include "common/log.hpp"
#include "service/boot.hpp"
#include "service/pipe.hpp"
#include "service/wfp.hpp"

#include "platform/security_descriptor.hpp"
#include "platform/token.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace nolt::service {

NOLT_LOG_TARGET("nolt_service::service");

namespace {

// Stored by service_main before it reports any state; the control handler reads it here because it
// is registered with a null context.
std::atomic<platform::ServiceStatusHandle> g_status_handle{0};
std::atomic<bool> g_stop{false};

platform::ServiceStatus status_of(std::uint32_t state) {
    platform::ServiceStatus s;
    s.service_type = platform::kServiceWin32OwnProcess;
    s.current_state = state;
    return s;
}

}  // namespace

void report_service_status(platform::ServiceStatusHandle handle, std::uint32_t state) {
    auto s = status_of(state);
    // Stop is accepted only while Running, so a second one is not asked for during StopPending.
    s.controls_accepted = state == platform::kServiceRunning ? platform::kServiceAcceptStop : 0;
    (void)platform::set_service_status(handle, s);
}

void report_stopped_with_code(platform::ServiceStatusHandle handle, std::uint32_t state, std::uint32_t code) {
    auto s = status_of(state);
    // This value tells the Service Control Manager to read the code from
    // service_specific_exit_code; service_main passes 1 when the pipe cannot be created.
    s.win32_exit_code = platform::kErrorServiceSpecificError;
    s.service_specific_exit_code = code;
    (void)platform::set_service_status(handle, s);
}

std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t, void*, void*) {
    const auto handle = g_status_handle.load();
    if (control == platform::kServiceControlStop) {
        NOLT_INFO("SERVICE_CONTROL_STOP received");
        // StopPending goes out before the flag is set: the other way round, service_main could
        // report Stopped first and StopPending would then follow it.
        report_service_status(handle, platform::kServiceStopPending);
        g_stop.store(true);
    }
    return 0;
}

void run_pipe_server(const platform::PipeHandle& pipe, std::string_view service_state) {
    serve_control_pipe(pipe, service_state);
}

void pipe_server_thread(platform::PipeHandle pipe) { run_pipe_server(pipe, "running"); }

void service_main(std::uint32_t, char16_t**) {
    const auto handle = platform::register_service_ctrl_handler_ex(kServiceName, service_control_handler, nullptr);
    // Without a handle no state can be reported, so there is nothing to do but return.
    if (handle == 0) return;
    g_status_handle.store(handle);
    g_stop.store(false);
    // Done before this start opens its pipe, so the wipe cannot hit filters that a client installs
    // through it.
    boot_check();
    auto pipe = create_control_pipe();
    if (!pipe) {
        NOLT_ERROR("control pipe creation failed, stopping service: {}", pipe.error().one_line());
        report_stopped_with_code(handle, platform::kServiceStopped, 1);
        return;
    }
    // Reported only once the pipe exists, so a client that waits for Running finds the pipe there.
    report_service_status(handle, platform::kServiceRunning);
    NOLT_INFO("service running");
    // Detached because the accept loop never returns and could not be joined; the thread ends with
    // the process. The loop below sees a stop within about 100 ms.
    std::thread(pipe_server_thread, *pipe).detach();
    while (!g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    report_service_status(handle, platform::kServiceStopped);
    NOLT_INFO("service stopped");
}

Status run_service_dispatcher() {
    const platform::ServiceTableEntry table[] = {{kServiceName, service_main}, {nullptr, nullptr}};
    if (const auto code = platform::start_service_ctrl_dispatcher(table); code != 0)
        return fail(make_error("StartServiceCtrlDispatcherW failed: {} (not started by the SCM?)",
                               platform::SystemError{code}.text()));
    return {};
}

PipeOwnerOps production_pipe_owner_ops() {
    PipeOwnerOps ops;
    ops.is_local_system = []() -> Result<bool> {
        auto token = platform::open_process_token(platform::current_process_id());
        if (!token) return fail(Error(token.error().text()).context("OpenProcessToken failed"));
        std::vector<std::uint8_t> user(68);  // SECURITY_MAX_SID_SIZE
        std::uint32_t needed = 0;
        if (const auto code = platform::get_token_user(*token, user, needed); code != 0)
            return fail(Error(platform::SystemError{code}.text()).context("GetTokenInformation(TokenUser) failed"));
        // Cut to the bytes in use before the comparison: LocalSystem's SID has one subauthority
        // and takes 12 of the 68 bytes.
        user.resize(needed);
        return platform::equal_sid(user, platform::sid_from_string("S-1-5-18"));
    };
    ops.enable_restore_privilege = []() -> std::uint32_t {
        auto token = platform::open_process_token(platform::current_process_id());
        if (!token) return token.error().code;
        auto luid = platform::lookup_privilege_value(u"SeRestorePrivilege");
        if (!luid) return luid.error().code;
        return platform::adjust_token_privileges(*token, *luid);
    };
    return ops;
}

Status allow_local_system_owner(const PipeOwnerOps& ops) {
    NOLT_TRY(const bool local_system, ops.is_local_system());
    if (local_system) return {};
    const auto code = ops.enable_restore_privilege();
    if (code == platform::kErrorNotAllAssigned)
        return fail(Error("the console mode needs an elevated administrator (SeRestorePrivilege, to make LocalSystem "
                          "the owner of the control pipe)"));
    if (code != 0) return fail(make_error("cannot enable SeRestorePrivilege: {}", platform::SystemError{code}.text()));
    return {};
}

Status run_console(std::string_view service_state) {
    // Under the SCM the service runs as LocalSystem (the client trusts no other), which
    // may name itself the owner; by hand it is usually an administrator, who may not
    // until the privilege is enabled.
    NOLT_TRY_VOID(allow_local_system_owner(production_pipe_owner_ops()));
    NOLT_TRY(platform::PipeHandle pipe, create_control_pipe());
    // Does not return, so only the two steps above can end this function, each with its error.
    run_pipe_server(pipe, service_state);
}

std::variant<ServiceMode, ServiceArgsExit> parse_service_args(const std::vector<std::string>& args) {
    CLI::App app{"N-OLT leak-protection service. Without options it runs under the Service Control Manager as "
                 "the service \"nolt-service\".",
                 "nolt_service"};
    // Counts, not booleans: an option given twice is still that option.
    std::size_t console = 0;
    std::size_t reset = 0;
    app.add_flag("--console", console, "Serve the control pipe in the foreground, without the Service Control Manager");
    app.add_flag("--reset-filters", reset, "Delete every filter the service installed, print how many, and exit");
    app.allow_extras();
    // CLI11 takes the arguments in reverse order, without the program name.
    std::vector<std::string> rest;
    // rend() - 1 leaves out args[0]: {path, --console, x} becomes {x, --console}. With no
    // arguments at all there would be nothing to subtract from.
    if (!args.empty()) rest.assign(args.rbegin(), args.rend() - 1);
    try {
        app.parse(rest);
    } catch (const CLI::CallForHelp&) {
        // CallForHelp derives from ParseError, so it must be caught first; otherwise --help would
        // be reported as an error with exit code 2.
        return ServiceArgsExit{0, app.help(), {}};
    } catch (const CLI::ParseError& e) {
        return ServiceArgsExit{2, {}, fmt::format("error: {}\n\nFor more information, try '--help'.\n", e.what())};
    }
    if (reset > 0) return ServiceMode::ResetFilters;
    if (console > 0) return ServiceMode::Console;
    return ServiceMode::Dispatcher;
}

int program_main(const std::vector<std::string>& args) {
    auto parsed = parse_service_args(args);
    if (const auto* done = std::get_if<ServiceArgsExit>(&parsed)) {
        std::fputs(done->out.c_str(), stdout);
        std::fputs(done->err.c_str(), stderr);
        std::fflush(stdout);
        return done->exit_code;
    }
    // Starts as success, and a wipe that works leaves it so. A mode that fails exits with 1, which
    // keeps it distinct from the 2 of a bad command line.
    Status result;
    switch (std::get<ServiceMode>(parsed)) {
        case ServiceMode::ResetFilters: {
            auto wiped = wipe_all();
            if (wiped) {
                std::printf("deleted %llu Nolt WFP filter(s)\n", static_cast<unsigned long long>(*wiped));
                std::fflush(stdout);
            } else {
                result = fail(std::move(wiped).error());
            }
            break;
        }
        case ServiceMode::Console: result = run_console("console"); break;
        case ServiceMode::Dispatcher: result = run_service_dispatcher(); break;
    }
    if (!result) {
        std::fprintf(stderr, "Error: %s\n", result.error().format_chain().c_str());
        return 1;
    }
    return 0;
}

}  // namespace nolt::service
