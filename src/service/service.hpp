#pragma once
// The program's entry and its conversation with the Service Control Manager: run as the
// service "nolt-service", in the console with --console, or wipe with --reset-filters.
#include "common/result.hpp"
#include "platform/named_pipe.hpp"
#include "platform/service_control.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nolt::service {

inline constexpr char16_t kServiceName[] = u"nolt-service";

// What the command line asks for: the SCM dispatcher when neither option is given.
enum class ServiceMode { Dispatcher, Console, ResetFilters };
// A command line that ends before any mode runs (help): the text for standard output or
// standard error and the exit code.
struct ServiceArgsExit {
    int exit_code = 0;
    std::string out;
    std::string err;
};
// args[0] is the program path. Arguments that are neither option are ignored, wherever
// they stand; --reset-filters wins over --console.
std::variant<ServiceMode, ServiceArgsExit> parse_service_args(const std::vector<std::string>& args);

// The whole program after logging is set up; returns the exit code.
int program_main(const std::vector<std::string>& args);

Status run_service_dispatcher();
void service_main(std::uint32_t argc, char16_t** argv);
std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t event_type, void* event_data, void* context);
void report_service_status(platform::ServiceStatusHandle handle, std::uint32_t state);
void report_stopped_with_code(platform::ServiceStatusHandle handle, std::uint32_t state, std::uint32_t code);
// The pipe names LocalSystem its owner, which the system lets only LocalSystem do, or a
// process with SeRestorePrivilege enabled: an elevated administrator holds it, disabled.
// What the console mode asks of its own token, as a table the tests replace.
struct PipeOwnerOps {
    // Whether this process runs as LocalSystem.
    std::function<Result<bool>()> is_local_system;
    // Enables SeRestorePrivilege in this process's token: 0, or the Win32 error
    // (ERROR_NOT_ALL_ASSIGNED when the token does not hold it).
    std::function<std::uint32_t()> enable_restore_privilege;
};
PipeOwnerOps production_pipe_owner_ops();
// Lets this process create the pipe with LocalSystem as its owner.
Status allow_local_system_owner(const PipeOwnerOps& ops);
Status run_console(std::string_view service_state);
void pipe_server_thread(platform::PipeHandle pipe);
[[noreturn]] void run_pipe_server(const platform::PipeHandle& pipe, std::string_view service_state);

}  // namespace nolt::service
