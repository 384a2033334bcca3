/*
 * Turns snapshots into JSON text and back by way of their record tables.
 */
#include "client/metrics/snapshot.hpp"

#include "client/metrics/snapshot_record.hpp"

namespace nolt::metrics {

std::string_view connection_health_name(ConnectionHealth h) {
    // A value outside the enum table is named "Disconnected".
    return record::enum_name(h).value_or("Disconnected");
}

std::string snapshot_to_json(const MetricsSnapshot& s) { return record::to_json(s); }

Result<MetricsSnapshot> snapshot_from_json(std::string_view text) { return record::from_json<MetricsSnapshot>(text); }

}  // namespace nolt::metrics
