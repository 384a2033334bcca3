#pragma once
// Text of BoringSSL's thread-local error queue, drained.
#include <string>

namespace nolt::tls {

// Every queued library error, oldest first, joined with ", "; empties the queue.
// "unknown library error" when the queue is empty.
std::string take_ssl_error_text();

}  // namespace nolt::tls
