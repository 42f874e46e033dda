// Reading the realistic "init_data.xml" fixture from its file into a
// TASK_INIT_DATA, as the runtime does at start-up and on every reread; and,
// side by side on the same bytes in memory, the record reader against libxml2
// building a tree (when libxml2 is installed).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "records/task_init_data.h"

#ifdef KELVORN_BENCH_LIBXML2
#include <libxml/parser.h>
#include <libxml/tree.h>
#endif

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

const std::string& fixture_bytes() {
    static const std::string bytes = [] {
        std::string text;
        if (FILE* f = fopen(fixture.c_str(), "rb")) {
            char buffer[4096];
            size_t got;
            while ((got = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
            fclose(f);
        }
        return text;
    }();
    return bytes;
}

// The record reader on the fixture's bytes from memory: the same input as
// the libxml2 run below, without the file system.
void BM_ReadInitDataMemory(benchmark::State& state) {
    static TASK_INIT_DATA ai;
    const std::string& bytes = fixture_bytes();
    if (bytes.empty()) {
        state.SkipWithError("fixture missing");
        return;
    }
    for (auto _ : state) {
        FILE* f = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r");
        int rc = parse_init_data_file(f, ai);
        fclose(f);
        if (rc != 0) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(ai.shm_key);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_ReadInitDataMemory)->Unit(benchmark::kMicrosecond);

#ifdef KELVORN_BENCH_LIBXML2
void BM_Libxml2InitDataTree(benchmark::State& state) {
    const std::string& bytes = fixture_bytes();
    if (bytes.empty()) {
        state.SkipWithError("fixture missing");
        return;
    }
    xmlInitParser();
    for (auto _ : state) {
        xmlDocPtr tree = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()),
                                       "init_data.xml", nullptr, XML_PARSE_NONET);
        if (!tree) {
            state.SkipWithError("libxml2 refused the fixture");
            break;
        }
        benchmark::DoNotOptimize(tree);
        xmlFreeDoc(tree);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Libxml2InitDataTree)->Unit(benchmark::kMicrosecond);
#endif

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
