// What the runtime costs while it watches: one pass of the timer worker (run
// ten times a second) with nothing to do and with a heartbeat to take, and
// one status report from the main thread.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "runtime/runtime_state.h"
#include "runtime/shmem.h"

namespace {

struct AttachedState {
    std::unique_ptr<RUNTIME_STATE> state = std::make_unique<RUNTIME_STATE>();
    std::unique_ptr<SHMEM_CHANNELS> segment = std::make_unique<SHMEM_CHANNELS>();

    AttachedState() {
        memset(segment.get(), 0, sizeof(SHMEM_CHANNELS));
        state->init_data.reset();
        state->init_data.checkpoint_period = 300;
        state->options.watch_heartbeat = 1;
        state->options.handle_control = 1;
        state->options.allow_trickle_ups = 1;
        state->segment = segment.get();
        state->watched_client_pid = getpid();  // alive: the pid test runs every 100 ticks
        state->checkpoint_countdown = 1 << 30;
    }
};

void BM_IdleTick(benchmark::State& bench) {
    AttachedState attached;
    for (auto _ : bench) timer_tick(*attached.state);
}
BENCHMARK(BM_IdleTick);

void BM_TickTakingAPulse(benchmark::State& bench) {
    AttachedState attached;
    MAILBOX& pulse = attached.segment->pulse_box;
    for (auto _ : bench) {
        strcpy(pulse.text, "<heartbeat/><wss>1.5e9</wss><max_wss>2e9</max_wss>");
        __atomic_store_n(&pulse.presence, static_cast<char>(1), __ATOMIC_RELEASE);
        timer_tick(*attached.state);
    }
}
BENCHMARK(BM_TickTakingAPulse);

void BM_PostProgress(benchmark::State& bench) {
    AttachedState attached;
    MAILBOX& report = attached.segment->report_box;
    for (auto _ : bench) {
        benchmark::DoNotOptimize(post_progress(*attached.state, 1234.5, 1200, 0.42, 4242, 0, 0));
        __atomic_store_n(&report.presence, static_cast<char>(0), __ATOMIC_RELEASE);
    }
}
BENCHMARK(BM_PostProgress);

}  // namespace

BENCHMARK_MAIN();
