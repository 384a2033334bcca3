#include "client/tun/data_path_context.hpp"

namespace nolt::client {

DataPathContext::DataPathContext() : guard_(std::in_place, io_.get_executor()), thread_([this] { io_.run(); }) {}

DataPathContext::~DataPathContext() {
    guard_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace nolt::client
