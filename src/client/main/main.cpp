#include "client/main/allocator_settings.hpp"
#include "client/main/entry.hpp"
#include "platform/stop_request.hpp"

int main(int argc, char** argv) {
    // First, before any thread exists: a request to stop from here on is held for the run's
    // listener, or given back to the system when no run follows.
    nolt::platform::hold_stop_requests();
    nolt::client::apply_allocator_settings();
    return nolt::client::client_main(argc, argv, nolt::client::release_free_memory);
}
