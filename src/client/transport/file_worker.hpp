#pragma once
// The transport's file work (known hosts, identity key, prekey bundle) runs here, never
// on an I/O thread: one worker thread, so every step on one file (load, decide, save)
// is serialised with every other without any lock held across an await.
#include <boost/asio/thread_pool.hpp>

namespace nolt::client {

boost::asio::thread_pool& file_worker();
// Background writes that nobody waits for (a verified identity's refresh), so that a
// slow flush never holds the worker's next step.
boost::asio::thread_pool& file_writer();

// Returns once everything queued on the worker and then on the writer so far has run
// (tests read files written in the background).
void settle_file_worker();

}  // namespace nolt::client
