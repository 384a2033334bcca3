// The statistics history file is read back at start and by `status`; a damaged or
// hostile file must only ever give an error.
#include "client/stats/stats.hpp"

#include "fuzz/input_file.hpp"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nolt::stats;
    const auto& dir = nolt::fuzz::input_dir();
    nolt::fuzz::write_input(data, size, stats_file_path(dir).filename().string());
    auto history = load_stats_history(dir);
    if (!history) return 0;
    // What loads, written back, reads as the same history.
    auto again = stats_history_from_json(stats_history_to_json(*history));
    if (!again || !(*again == *history)) std::abort();
    return 0;
}
