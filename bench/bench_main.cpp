// nolt_bench's entry: Google Benchmark's own, after the log goes to standard error and the
// allocator is set as the client sets it.
// Without a logger of its own the library logs through spdlog's default, which writes to
// standard output, where `--benchmark_format=json` writes its report: one log line there
// and the report no longer parses.
#include "client/main/allocator_settings.hpp"
#include "common/log.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/stdout_sinks.h>

int main(int argc, char** argv) {
    nolt::client::apply_allocator_settings();
    spdlog::set_default_logger(nolt::log::make_console_logger(std::make_shared<spdlog::sinks::stderr_sink_mt>(),
                                                              nolt::log::Style{}, nolt::log::Level::info));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
