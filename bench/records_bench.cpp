// Reading the realistic "init_data.xml" fixture from its file into a
// TASK_INIT_DATA, as the runtime does at start-up and on every reread.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "records/task_init_data.h"

namespace {

const std::string fixture = std::string(KELVORN_FIXTURE_DIR) + "/init_data.xml";

void BM_ParseInitDataFile(benchmark::State& state) {
    static TASK_INIT_DATA ai;  // large: keep it off the stack
    for (auto _ : state) {
        FILE* f = fopen(fixture.c_str(), "r");
        if (!f) {
            state.SkipWithError("fixture missing");
            break;
        }
        int rc = parse_init_data_file(f, ai);
        fclose(f);
        if (rc != 0) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(ai.shm_key);
    }
}
BENCHMARK(BM_ParseInitDataFile)->Unit(benchmark::kMicrosecond);

// The copy the supervisor takes of the runtime's record.
void BM_CopyInitData(benchmark::State& state) {
    static TASK_INIT_DATA ai;
    FILE* f = fopen(fixture.c_str(), "r");
    if (!f || parse_init_data_file(f, ai) != 0) {
        if (f) fclose(f);
        state.SkipWithError("read failed");
        return;
    }
    fclose(f);
    static TASK_INIT_DATA copy;
    for (auto _ : state) {
        copy = ai;
        benchmark::DoNotOptimize(copy.project_preferences);
    }
}
BENCHMARK(BM_CopyInitData)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
