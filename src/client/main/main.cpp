#include "client/main/allocator_settings.hpp"
#include "client/main/entry.hpp"

int main(int argc, char** argv) {
    nolt::client::apply_allocator_settings();
    return nolt::client::client_main(argc, argv, nolt::client::release_free_memory);
}
