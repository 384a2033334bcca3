#pragma once
// Named pipes as the service and its client use them: one message-mode instance that the
// server creates, connects, serves and disconnects, and a client that opens it, writes
// messages and reads them. On Windows these are the system's own pipe calls, on synchronous
// handles.
//
// On Linux a pipe "\\.\pipe\NAME" is a Unix SOCK_SEQPACKET socket NAME in a private folder
// (NOLT_PIPE_DIR, default /run/nolt-pipe). Sequenced packets keep message boundaries, so
// two writes are two messages and a read shorter than the pending message fails with
// ERROR_MORE_DATA. The pipe's security descriptor is enforced on the peer's credentials
// when the server connects it; a refused client's open fails with ERROR_ACCESS_DENIED. A
// single instance is modelled with a one-byte answer to every open: the client's open
// succeeds when the server connects it, and fails with ERROR_PIPE_BUSY when the server,
// busy with another client, turns it away.
//
// The server's writes wait for the client as Windows makes them wait: a flush returns
// only once the client has read everything written to it, and so does a write that, with
// what the client has not read yet, is more than the out buffer holds. A client that
// stops reading holds such a call until it reads, closes, or another thread cancels the
// call (synchronous_io.hpp).
#include "common/result.hpp"
#include "platform/platform.hpp"
#include "platform/security_descriptor.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace nolt::platform {

inline constexpr std::uint32_t kErrorBrokenPipe = 109;
inline constexpr std::uint32_t kErrorPipeBusy = 231;
inline constexpr std::uint32_t kErrorMoreData = 234;
inline constexpr std::uint32_t kErrorPipeConnected = 535;
inline constexpr std::uint32_t kErrorPipeNotConnected = 233;

inline constexpr std::uint32_t kPipeAccessDuplex = 0x3;
inline constexpr std::uint32_t kFileFlagFirstPipeInstance = 0x80000;
inline constexpr std::uint32_t kPipeTypeMessage = 0x4;
inline constexpr std::uint32_t kPipeReadmodeMessage = 0x2;
inline constexpr std::uint32_t kPipeRejectRemoteClients = 0x8;

// The socket that stands for a pipe name (Linux).
std::filesystem::path pipe_socket_path(std::string_view pipe_name);

class NamedPipe;  // the server's instance
using PipeHandle = std::shared_ptr<NamedPipe>;

// CreateNamedPipeW with one instance. With FILE_FLAG_FIRST_PIPE_INSTANCE, a name another
// process serves gives ERROR_ACCESS_DENIED.
Result<PipeHandle, SystemError> create_named_pipe(std::string_view name, std::uint32_t open_mode,
                                                  std::uint32_t pipe_mode, std::uint32_t max_instances,
                                                  std::uint32_t out_buffer, std::uint32_t in_buffer,
                                                  std::uint32_t default_timeout, const SecurityDescriptor& sd);
// Blocks until a client the descriptor admits opens the pipe.
std::uint32_t connect_named_pipe(NamedPipe& pipe);
std::uint32_t disconnect_named_pipe(NamedPipe& pipe);
std::uint32_t get_named_pipe_client_process_id(NamedPipe& pipe, std::uint32_t& pid);
// The bytes waiting; ERROR_BROKEN_PIPE once the client has closed and nothing is left.
std::uint32_t peek_named_pipe(NamedPipe& pipe, std::uint32_t& available);
std::uint32_t read_file(NamedPipe& pipe, std::span<std::uint8_t> buffer, std::uint32_t& read);
// Both block while the client does not read (see the top); a cancelled one answers
// ERROR_OPERATION_ABORTED.
std::uint32_t write_file(NamedPipe& pipe, std::span<const std::uint8_t> bytes, std::uint32_t& written);
std::uint32_t flush_file_buffers(NamedPipe& pipe);

// The client's end: on Linux the socket's descriptor; on Windows the pipe's handle, whose
// value the system keeps within 32 bits.
class PipeClient {
public:
    explicit PipeClient(int fd, std::filesystem::path socket = {}) : fd_(fd), socket_(std::move(socket)) {}
    PipeClient(PipeClient&& o) noexcept : fd_(o.fd_), socket_(std::move(o.socket_)) { o.fd_ = -1; }
    PipeClient& operator=(PipeClient&& o) noexcept;
    ~PipeClient();
    // One message per call.
    Result<void, SystemError> write(std::span<const std::uint8_t> bytes);
    // Up to buffer.size() bytes of the next message; 0 when the server closed its end.
    Result<std::size_t, SystemError> read(std::span<std::uint8_t> buffer);

    int fd() const { return fd_; }
    const std::filesystem::path& socket() const { return socket_; }

private:
    int fd_;
    std::filesystem::path socket_;
};
// CreateFileW on the pipe: ERROR_FILE_NOT_FOUND without a server, ERROR_PIPE_BUSY while
// its instance serves another client, ERROR_ACCESS_DENIED for a caller its list refuses.
Result<PipeClient, SystemError> open_pipe_client(std::string_view name);
// WaitNamedPipeW(name, timeout_ms): on Linux it only lets up to the timeout pass (at most a short
// while) before the caller tries again; it succeeds when the pipe exists.
std::uint32_t wait_named_pipe(std::string_view name, std::uint32_t timeout_ms);
// GetNamedPipeServerProcessId: on Linux the process that created the socket.
std::uint32_t get_named_pipe_server_process_id(const PipeClient& pipe, std::uint32_t& pid);
// GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION): on Linux the pipe
// object is the socket file, and its owner the file's owner.
std::uint32_t get_pipe_security_info(const PipeClient& pipe, std::uint32_t info, ObjectSecurity& out);

}  // namespace nolt::platform
