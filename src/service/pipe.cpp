#include "service/pipe.hpp"

#include "common/log.hpp"
#include "common/untrusted.hpp"
#include "platform/process_query.hpp"
#include "platform/synchronous_io.hpp"
#include "service/protocol.hpp"

#include <thread>

namespace nolt::service {

NOLT_LOG_TARGET("nolt_service::pipe");

namespace {

Error os_error(std::string_view what, std::uint32_t code) {
    return make_error("{}: {}", what, platform::SystemError{code}.text());
}

Status write_all(platform::NamedPipe& pipe, std::span<const std::uint8_t> bytes) {
    std::uint32_t written = 0;
    const std::uint32_t code = platform::write_file(pipe, bytes, written);
    if (code != 0) return fail(os_error("writing pipe reply", code));
    if (written != bytes.size()) return fail(Error("writing pipe reply: short write"));
    return {};
}

Status write_reply(platform::NamedPipe& pipe, const ReplyFrame& frame) {
    NOLT_TRY_VOID(write_all(pipe, frame.length));
    NOLT_TRY_VOID(write_all(pipe, std::span(reinterpret_cast<const std::uint8_t*>(frame.body.data()), frame.body.size())));
    if (const auto code = platform::flush_file_buffers(pipe); code != 0) return fail(os_error("flushing pipe reply", code));
    return {};
}

}  // namespace

Result<platform::PipeHandle> create_control_pipe() {
    auto sd = platform::convert_string_security_descriptor(kPipeSddl, 1);
    if (!sd) return fail(make_error("ConvertStringSecurityDescriptorToSecurityDescriptor failed: {}", sd.error().text()));
    auto pipe = platform::create_named_pipe(
        pipe_protocol::kPipeName, platform::kPipeAccessDuplex | platform::kFileFlagFirstPipeInstance,
        platform::kPipeTypeMessage | platform::kPipeReadmodeMessage | platform::kPipeRejectRemoteClients, 1, 4096, 4096,
        0, *sd);
    if (!pipe) {
        // As the first instance, the pipe is refused when any server holds the name; that
        // is a second service started by hand, and "access denied" would send the user
        // looking for a permission problem. A name nobody serves leaves the refusal as is.
        if (pipe.error().code == platform::kErrorAccessDenied &&
            platform::wait_named_pipe(pipe_protocol::kPipeName, 1) != platform::kErrorFileNotFound)
            return fail(make_error("another nolt_service is already serving the pipe {}",
                                   std::string_view(pipe_protocol::kPipeName)));
        return fail(make_error("CreateNamedPipeW failed: {}", pipe.error().text()));
    }
    return *pipe;
}

Result<PipeClientInfo> identify_pipe_client(platform::NamedPipe& pipe) {
    PipeClientInfo info;
    if (const auto code = platform::get_named_pipe_client_process_id(pipe, info.pid); code != 0)
        return fail(make_error("GetNamedPipeClientProcessId failed: {}", platform::SystemError{code}.text()));
    if (auto opened = platform::open_process_query_limited(info.pid); !opened)
        return fail(make_error("cannot open pipe client process {}: {}", info.pid, opened.error().text()));
    // The name is read into 1024 UTF-16 units, its terminator included.
    auto image = platform::query_full_process_image_name(info.pid);
    info.image = image && image->size() < 1024 ? platform::utf16_to_utf8_lossy(*image) : "(image name unavailable)";
    return info;
}

Status read_frame_exact(platform::NamedPipe& pipe, std::span<std::uint8_t> buffer,
                        std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        std::uint32_t available = 0;
        if (const auto code = platform::peek_named_pipe(pipe, available); code != 0)
            return fail(make_error("pipe client hung up while waiting for data: {}", platform::SystemError{code}.text()));
        if (available >= buffer.size()) {
            std::size_t done = 0;
            while (done < buffer.size()) {
                std::uint32_t got = 0;
                const auto code = platform::read_file(pipe, buffer.subspan(done), got);
                if (code != 0) return fail(Error(platform::SystemError{code}.text()).context("reading pipe frame"));
                if (got == 0) return fail(Error("end of data").context("reading pipe frame"));
                done += got;
            }
            return {};
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(make_error("timed out waiting for {} bytes on the control pipe", buffer.size()));
        std::this_thread::sleep_for(kPollInterval);
    }
}

Status run_pipe_session(platform::NamedPipe& pipe, std::string_view service_state, Session& session,
                        const platform::CallCanceller& canceller, std::chrono::milliseconds frame_timeout,
                        std::chrono::milliseconds reply_timeout) {
    for (;;) {
        const auto deadline = std::chrono::steady_clock::now() + frame_timeout;
        std::array<std::uint8_t, 4> length_bytes{};
        if (auto st = read_frame_exact(pipe, length_bytes, deadline); !st) {
            NOLT_INFO("client session ended ({})", untrusted(st.error().one_line()));
            return {};
        }
        const std::uint32_t n = pipe_protocol::decode_length(length_bytes);
        if (!pipe_protocol::frame_length_valid(n)) return fail(make_error("invalid frame length {}", n));
        std::string body(n, '\0');
        NOLT_TRY_VOID(read_frame_exact(pipe, std::span(reinterpret_cast<std::uint8_t*>(body.data()), n), deadline));
        const auto frame = reply_frame(reply_to_body(session, body, service_state));
        // The writes and the flush wait for the client to read, and this thread is the
        // only one that serves the pipe. The deadline starts afresh: the frame's own also
        // covered the wait for the request and its handling (the filter work can take
        // seconds), and would leave a reply to a late request next to no time.
        Status written;
        const bool cancelled = platform::run_with_deadline([&] { written = write_reply(pipe, frame); },
                                                           std::chrono::steady_clock::now() + reply_timeout, canceller);
        if (!written) {
            if (cancelled) return fail(Error("timed out writing the reply on the control pipe"));
            return fail(std::move(written).error());
        }
    }
}

void serve_clients(platform::NamedPipe& pipe, std::string_view service_state, Session& session,
                   std::optional<std::size_t> clients, std::chrono::milliseconds frame_timeout,
                   std::chrono::milliseconds reply_timeout) {
    // This thread's own, for a watcher to end a reply's write that a client holds.
    std::optional<platform::CallCanceller> canceller;
    for (std::size_t served = 0; !clients || served < *clients;) {
        const auto code = platform::connect_named_pipe(pipe);
        if (code != 0 && code != platform::kErrorPipeConnected) {
            NOLT_WARN("ConnectNamedPipe failed: {}", platform::SystemError{code}.text());
            platform::disconnect_named_pipe(pipe);
            continue;
        }
        ++served;
        auto client = identify_pipe_client(pipe);
        if (!client) {
            NOLT_WARN("pipe client failed authentication: {}", untrusted(client.error().one_line()));
            platform::disconnect_named_pipe(pipe);
            continue;
        }
        NOLT_INFO("pipe client connected", log::field("pid", client->pid), log::field("image", untrusted(client->image)));
        if (!canceller) {
            // Without it a client that stops reading would hold the pipe for good: such a
            // session is not begun.
            auto made = platform::canceller_for_current_thread();
            if (!made) {
                NOLT_WARN("pipe client session ended: cannot bound the reply's write: {}", made.error().text());
                platform::disconnect_named_pipe(pipe);
                continue;
            }
            canceller = std::move(*made);
        }
        if (auto st = run_pipe_session(pipe, service_state, session, *canceller, frame_timeout, reply_timeout); !st)
            NOLT_WARN("pipe client session ended: {}", untrusted(st.error().one_line()));
        platform::disconnect_named_pipe(pipe);
    }
}

void serve_control_pipe(const platform::PipeHandle& pipe, std::string_view service_state) {
    NOLT_INFO("control pipe listening", log::field("pipe", std::string_view(pipe_protocol::kPipeName)));
    Session session;
    serve_clients(*pipe, service_state, session, std::nullopt);
    std::abort();  // unreachable: the loop has no end
}

}  // namespace nolt::service
