#include "client/tun/data_path_context.hpp"

namespace nolt::client {

DataPathContext::Thread::Thread() : guard(std::in_place, io.get_executor()), thread([this] { io.run(); }) {}

void DataPathContext::Thread::stop() {
    guard.reset();
    io.stop();
    if (thread.joinable()) thread.join();
}

// Both threads stop before either context goes: a task abandoned on one may hold what a
// task on the other still uses.
DataPathContext::~DataPathContext() {
    device_.stop();
    main_.stop();
}

}  // namespace nolt::client
