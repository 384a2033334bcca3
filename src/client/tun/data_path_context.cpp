#include "client/tun/data_path_context.hpp"

namespace nolt::client {

DataPathContext::DataPathContext() {
    Runtime* rt = Runtime::of_this_thread();
    if (rt == nullptr) {
        own_ = std::make_unique<Runtime>(3, 1);
        rt = own_.get();
    }
    main_ = rt->next_loop();
    device_ = rt->next_loop();
    downlink_ = rt->next_loop();
}

// Loops of its own stop here, all before any goes (see Runtime); the runtime's loops
// are the runtime's to stop.
DataPathContext::~DataPathContext() = default;

}  // namespace nolt::client
