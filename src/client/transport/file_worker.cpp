#include "client/transport/file_worker.hpp"

#include <boost/asio/post.hpp>

#include <future>

namespace nolt::client {

boost::asio::thread_pool& file_worker() {
    static boost::asio::thread_pool pool(1);
    return pool;
}

boost::asio::thread_pool& file_writer() {
    static boost::asio::thread_pool pool(1);
    return pool;
}

void settle_file_worker() {
    for (auto* pool : {&file_worker(), &file_writer()}) {
        std::promise<void> done;
        boost::asio::post(*pool, [&done] { done.set_value(); });
        done.get_future().wait();
    }
}

}  // namespace nolt::client
