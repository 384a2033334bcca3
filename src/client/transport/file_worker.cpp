#include "client/transport/file_worker.hpp"

#include <boost/asio/post.hpp>

#include <future>

namespace nolt::client {

boost::asio::thread_pool& file_worker() {
    static boost::asio::thread_pool pool(1);
    return pool;
}

void settle_file_worker() {
    std::promise<void> done;
    boost::asio::post(file_worker(), [&done] { done.set_value(); });
    done.get_future().wait();
}

}  // namespace nolt::client
