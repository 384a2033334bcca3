/*
 * Drains the calling thread's library error queue into one line of text.
 */
#include "common/boringssl.hpp"

#include "tls/ssl_error.hpp"

#include <openssl/err.h>

namespace nolt::tls {

std::string take_ssl_error_text() {
    std::string out;
    // ERR_get_error removes the entry it returns; 0 means empty.
    while (std::uint32_t code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!out.empty()) out += ", ";
        out += buf;
    }
    return out.empty() ? std::string("unknown library error") : out;
}

}  // namespace nolt::tls
