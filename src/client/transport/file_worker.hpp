#pragma once
// The transport's file work (known hosts, identity key, prekey bundle) runs on the
// runtime's blocking pool, never on a loop, in one ordered lane: every step on one file
// (load, decide, save) is serialised with every other without any lock held across an
// await or on a loop's thread.
#include "common/async.hpp"

namespace nolt::client {

// The ordered lane of the running runtime's blocking pool (Runtime::installed()). Code
// run with no runtime alive (a test on a bare io_context) gets a lane of a pool kept for
// that case, which lives until the process ends.
BlockingLane file_worker();
// Background writes that nobody waits for (a verified identity's refresh), in a lane of
// their own so that a slow flush never holds the worker's next step.
BlockingLane file_writer();

// Returns once everything queued on the worker and then on the writer so far has run
// (tests read files written in the background).
void settle_file_worker();

}  // namespace nolt::client
