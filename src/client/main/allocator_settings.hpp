#pragma once
// The process allocator's settings, applied once at the start of nolt (main.cpp) and of
// nolt_bench, which measures the client as it runs. Only those two link mimalloc
// (NOLT_WITH_MIMALLOC); elsewhere this does nothing.
//
// A busy client frees and takes back the same message buffers burst after burst. With
// mimalloc's defaults a page that stays free for 25 ms, and a segment for 500 ms, is
// decommitted, so between the bursts of a loaded tunnel the memory went back to the
// system and came back as page faults: the decommits and the faults took 17% of the
// client's CPU. Memory free for two seconds (pages) or ten (segments) still goes back, so
// an idle client shrinks as before; only the churn of a busy one stops. Each setting can
// still be overridden by its MIMALLOC_* environment variable, to compare.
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

}  // namespace nolt::client
