// SPDX-License-Identifier: GPL-3.0-or-later
// What one trace record costs its writer: the two clock reads, the stores and the index update
// that every audio callback pays.
#include "core/TraceRing.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace brisant;

void BM_PaCallbackRecord(benchmark::State& state)
{
    // Keeps the developer's own rings out of it.
    const auto home = std::filesystem::temp_directory_path() / ("brisant-trace-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    TraceRing& ring = openTraceRing("brisant-bench-pacallback", sizeof(PaCallbackRecord));
    if (ring.base == nullptr) {
        state.SkipWithError("trace ring could not be created");
        return;
    }
    std::uint64_t frames = 0;
    for (auto _ : state) {
        auto* record = beginRecordAs<PaCallbackRecord>(ring);
        record->timeRealStart = traceNowMs();
        record->numFrames = ++frames;
        record->IIRbc = frames;
        record->isPrefilling = 0;
        record->timeRealEnd = traceNowMs();
        commitRecord(ring);
    }
    std::filesystem::remove_all(home);
}
BENCHMARK(BM_PaCallbackRecord);

}  // namespace

BENCHMARK_MAIN();
