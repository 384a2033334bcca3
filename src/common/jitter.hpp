#pragma once
// Random spread on a planned quantity (a retry delay, a tunnel's lifetime), so that many
// clients or tunnels planned alike do not all act at the same moment.

namespace nolt {

// x × u, u uniform in [1 − r, 1 + r] (both ends included); x unchanged for r ≤ 0.
double apply_jitter(double value, double jitter);

}  // namespace nolt
