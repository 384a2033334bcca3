#include "platform/process_run.hpp"

#include "platform/windows/win32.hpp"

#include <thread>

namespace nolt::platform {

namespace {

using win32::Handle;

// One argument as the C runtime of the started program splits its command line back:
// quoted when it holds a space, a tab or a quote (or is empty), each quote escaped, and
// the backslashes before a quote or the closing quote doubled.
void append_quoted(std::wstring& line, std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring_view::npos) {
        line += arg;
        return;
    }
    line.push_back(L'"');
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line.push_back(c);
    }
    line.append(backslashes * 2, L'\\');
    line.push_back(L'"');
}

std::wstring wide_of(std::string_view utf8) { return win32::wide(widen_path(utf8)); }

// Reads a pipe to its end (its writer has gone).
void drain(HANDLE pipe, std::string& sink) {
    char buffer[4096];
    DWORD n = 0;
    while (::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) sink.append(buffer, n);
}

// A pipe whose reading end stays with us and whose writing end the child inherits.
bool make_pipe(Handle& ours, Handle& theirs, bool child_reads) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    if (!::CreatePipe(&read, &write, &inherit, 0)) return false;
    ours = Handle(child_reads ? write : read);
    theirs = Handle(child_reads ? read : write);
    return ::SetHandleInformation(ours.get(), HANDLE_FLAG_INHERIT, 0) != 0;
}

std::uint32_t start_error(DWORD e) {
    switch (e) {
        case ERROR_PATH_NOT_FOUND:
        case ERROR_DIRECTORY: return kErrorFileNotFound;
        default: return e;
    }
}

// The failed call's own error, taken before anything else can replace it; never "success".
std::uint32_t failed_call_error() {
    const DWORD e = ::GetLastError();
    return e != 0 ? e : kErrorInvalidParameter;
}

// A job that kills every process in it when its last handle closes. Ours is the only
// handle (not inheritable), so the system closes it, and ends the child, when this
// process ends in any way.
Result<Handle, SystemError> kill_on_close_job() {
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) return fail(SystemError{failed_call_error()});
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return fail(SystemError{failed_call_error()});
    return job;
}

}  // namespace

Result<ProcessOutput, SystemError> run_process(const std::filesystem::path& program, std::span<const std::string> args,
                                               std::span<const std::string> env) {
    Handle in_ours, in_theirs, out_ours, out_theirs, err_ours, err_theirs;
    if (!make_pipe(in_ours, in_theirs, true) || !make_pipe(out_ours, out_theirs, false) ||
        !make_pipe(err_ours, err_theirs, false))
        return fail(SystemError{kErrorInvalidParameter});

    std::wstring line;
    append_quoted(line, program.native());
    for (const auto& a : args) {
        line.push_back(L' ');
        append_quoted(line, wide_of(a));
    }
    // Exactly the given environment: "NAME=value" entries each ended by a null, and one
    // more null at the end (two for none at all).
    std::wstring block;
    for (const auto& e : env) {
        block += wide_of(e);
        block.push_back(L'\0');
    }
    if (env.empty()) block.push_back(L'\0');
    block.push_back(L'\0');

    // Only the three pipe ends are inherited, not every inheritable handle of the process.
    HANDLE inherited[] = {in_theirs.get(), out_theirs.get(), err_theirs.get()};
    SIZE_T size = 0;
    (void)::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<std::uint8_t> attribute_storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return fail(SystemError{kErrorInvalidParameter});
    struct Cleanup {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~Cleanup() { ::DeleteProcThreadAttributeList(list); }
    } cleanup{attributes};
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                     nullptr, nullptr))
        return fail(SystemError{kErrorInvalidParameter});

    // Made before the child: one that could not be tied to our end is never started.
    NOLT_TRY(const Handle job, kill_on_close_job());

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in_theirs.get();
    startup.StartupInfo.hStdOutput = out_theirs.get();
    startup.StartupInfo.hStdError = err_theirs.get();
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                          CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT |
                              CREATE_SUSPENDED,
                          block.data(), nullptr, &startup.StartupInfo, &started))
        return fail(SystemError{start_error(::GetLastError())});
    Handle process(started.hProcess);
    Handle thread(started.hThread);
    // Suspended, it has run none of its code (and never will, should we die before the
    // resume): in the job first, then let go. A child that cannot join it is ended unrun.
    if (!::AssignProcessToJobObject(job.get(), process.get()) ||
        ::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        const std::uint32_t error = failed_call_error();
        ::TerminateProcess(process.get(), error);
        ::WaitForSingleObject(process.get(), INFINITE);
        return fail(SystemError{error});
    }
    // Our copies of the child's ends go, so each pipe ends when the child's end does; its
    // standard input is empty.
    in_theirs.reset();
    out_theirs.reset();
    err_theirs.reset();
    in_ours.reset();

    ProcessOutput result;
    // Both pipes at once: a child filling one while we wait on the other would stall.
    std::thread errors([&] { drain(err_ours.get(), result.err); });
    drain(out_ours.get(), result.out);
    errors.join();
    ::WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    result.exit_code = code;
    return result;
}

}  // namespace nolt::platform
