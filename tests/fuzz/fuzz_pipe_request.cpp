// Request bodies arrive on the service's pipe from any local client that may open it.
#include "platform/pipe_protocol.hpp"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace pp = nolt::pipe_protocol;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    if (auto r = pp::decode_request(body)) {
        // What the reader accepts, the writer writes in a form the reader reads back the same.
        const std::string json = pp::encode(*r);
        auto again = pp::decode_request(json);
        if (!again || !(*again == *r)) std::abort();
    }
    (void)pp::decode_reply(body);
    return 0;
}
