#pragma once
// The process allocator's settings, applied once at the start of nolt (main.cpp) and of
// nolt_bench, which measures the client as it runs, and its hand-back of free memory, which
// nolt's loops call once they have gone quiet. Only those two programs link mimalloc
// (NOLT_WITH_MIMALLOC); elsewhere both do nothing.
//
// A busy client frees and takes back the same message buffers burst after burst. With
// mimalloc's defaults a page that stays free for 25 ms, and a segment for 500 ms, is
// decommitted, so between the bursts of a loaded tunnel the memory went back to the
// system and came back as page faults: the decommits and the faults took 17% of the
// client's CPU. Here pages wait two seconds and segments ten. Each setting can still be
// overridden by its MIMALLOC_* environment variable, to compare.
//
// Those delays are only looked at when the thread that owns the memory frees or allocates
// again: a loop gone quiet after a burst kept what the burst had freed, whatever the delay
// (30 s after a 2,000-connection burst, 187 MB of a 244 MB peak). So each loop, once quiet,
// gives it back (release_free_memory, called by the idle trim of common/idle_trim.hpp).
//
// Only mimalloc 2.0's option names: the 2.1 series renamed decommit to purge.
#if defined(NOLT_WITH_MIMALLOC)
#include <mimalloc.h>
#endif

namespace nolt::client {

inline void apply_allocator_settings() {
#if defined(NOLT_WITH_MIMALLOC)
    // Defaults, not settings: a MIMALLOC_* variable in the environment still wins.
    mi_option_set_default(mi_option_decommit_delay, 2000);           // ms a free page stays committed
    mi_option_set_default(mi_option_segment_decommit_delay, 10000);  // ms a free segment stays committed
#endif
}

// Gives the system back what the calling thread's heap holds free: pages whose blocks were
// all freed (on this thread or on another), the free segments kept for reuse, and the free
// parts of segments that threads gave up (below). The pages freed here go back at once, not
// after the delay above, which nothing would look at again on a thread gone quiet: the
// delay is process-wide, so this must not run on two threads at once (the idle trim asks
// one loop after the other); a thread that frees a page meanwhile gives it back at once
// too, which costs it little.
// burst_over (once after a busy spell): the thread also gives up its heap, as a thread that
// ends does. The parts of its segments that the burst freed in its last seconds, still
// waiting for their delay, are decommitted then, or at the next collect on any thread:
// left to the thread, they would wait for it to free or allocate in the same segment
// again. What is still in use stays where it is, and the thread's next allocation starts
// a new heap that takes such segments back as it needs room.
inline void release_free_memory([[maybe_unused]] bool burst_over) {
#if defined(NOLT_WITH_MIMALLOC)
    static const long page_delay = mi_option_get(mi_option_decommit_delay);  // as set at the start
    mi_option_set(mi_option_decommit_delay, 0);
    mi_collect(true);
    mi_option_set(mi_option_decommit_delay, page_delay);
    if (burst_over) mi_thread_done();
#endif
}

}  // namespace nolt::client
