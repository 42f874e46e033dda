// What kelvorn's wake-ups cost by themselves on this machine: a process with
// kelvorn's two rhythms and no work at all, a thread waking every 0.1 s and
// the main thread once a second, run beside the real-clock run so that both
// meet the same load.
//
//   kelvorn_wake_floor SECONDS
//
// Prints "wake_floor_ms X": the scheduler run time of both threads, in
// milliseconds per second, over SECONDS seconds after one second to settle.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<long> ticker_id{0};

void sleep_for(long nanoseconds) {
    struct timespec pause = {nanoseconds / 1000000000L, nanoseconds % 1000000000L};
    while (nanosleep(&pause, &pause) != 0) {
    }
}

void* tick(void*) {
    ticker_id = static_cast<long>(syscall(SYS_gettid));
    for (;;) sleep_for(100000000L);
    return nullptr;
}

long long thread_run_time(long tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%ld/schedstat", tid);
    FILE* f = fopen(path, "r");
    long long ns = 0;
    if (f) {
        if (fscanf(f, "%lld", &ns) != 1) ns = 0;
        fclose(f);
    }
    return ns;
}

long long run_time() {
    return thread_run_time(static_cast<long>(getpid())) + thread_run_time(ticker_id);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? atoi(argv[1]) : 0;
    if (seconds <= 0) {
        fprintf(stderr, "usage: kelvorn_wake_floor SECONDS\n");
        return 2;
    }
    pthread_t ticker;
    if (pthread_create(&ticker, nullptr, tick, nullptr) != 0) return 1;
    sleep_for(1000000000L);
    long long start = run_time();
    for (int i = 0; i < seconds; ++i) sleep_for(1000000000L);
    long long end = run_time();
    printf("wake_floor_ms %.4f\n", static_cast<double>(end - start) / 1e6 / seconds);
    return 0;
}
