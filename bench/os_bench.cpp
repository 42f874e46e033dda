// Cost of reading a process tree's CPU time from /proc: on the host as it is,
// and with 1000 extra sleeping processes. Reported per call and per process.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "os/process_utils.h"

namespace {

int count_processes() {
    int count = 0;
    if (DIR* dir = opendir("/proc")) {
        while (struct dirent* item = readdir(dir))
            if (item->d_name[0] >= '0' && item->d_name[0] <= '9') ++count;
        closedir(dir);
    }
    return count;
}

// Children that only sleep, to fill the process table; killed and reaped
// when the benchmark ends (and with this process if it dies first).
class SleepingChildren {
  public:
    explicit SleepingChildren(int wanted) {
        int self = getpid();
        for (int i = 0; i < wanted; ++i) {
            pid_t child = fork();
            if (child == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (getppid() != self) _exit(0);
                pause();
                _exit(0);
            }
            if (child < 0) break;
            children_.push_back(child);
        }
    }
    ~SleepingChildren() {
        for (pid_t child : children_) kill(child, SIGKILL);
        for (pid_t child : children_) waitpid(child, nullptr, 0);
    }
    SleepingChildren(const SleepingChildren&) = delete;
    SleepingChildren& operator=(const SleepingChildren&) = delete;
    size_t count() const { return children_.size(); }

  private:
    std::vector<pid_t> children_;
};

void report_processes(benchmark::State& state) {
    double processes = count_processes();
    state.counters["processes"] = processes;
    state.counters["per_process"] = benchmark::Counter(
        processes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_process_tree_cpu_time_host(benchmark::State& state) {
    int self = getpid();
    for (auto _ : state) benchmark::DoNotOptimize(process_tree_cpu_time(self));
    report_processes(state);
}
BENCHMARK(BM_process_tree_cpu_time_host)->Unit(benchmark::kMicrosecond);

void BM_process_tree_cpu_time_1000_sleepers(benchmark::State& state) {
    SleepingChildren sleepers(1000);
    if (sleepers.count() < 1000) state.SkipWithError("could not start 1000 processes");
    int self = getpid();
    for (auto _ : state) benchmark::DoNotOptimize(process_tree_cpu_time(self));
    report_processes(state);
}
BENCHMARK(BM_process_tree_cpu_time_1000_sleepers)->Unit(benchmark::kMicrosecond);

// The floor under any scan of the process table: list /proc and read each
// stat record with one open, one read and one close, parsing nothing.
void BM_bare_stat_reads_1000_sleepers(benchmark::State& state) {
    SleepingChildren sleepers(1000);
    if (sleepers.count() < 1000) state.SkipWithError("could not start 1000 processes");
    char record[1024];
    long long bytes = 0;
    for (auto _ : state) {
        DIR* dir = opendir("/proc");
        if (!dir) break;
        int proc_fd = dirfd(dir);
        while (struct dirent* item = readdir(dir)) {
            if (item->d_name[0] < '0' || item->d_name[0] > '9') continue;
            char path[300];
            snprintf(path, sizeof path, "%s/stat", item->d_name);
            int fd = openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            ssize_t got = read(fd, record, sizeof record - 1);
            if (got > 0) bytes += got;
            close(fd);
        }
        closedir(dir);
    }
    benchmark::DoNotOptimize(bytes);
    report_processes(state);
}
BENCHMARK(BM_bare_stat_reads_1000_sleepers)->Unit(benchmark::kMicrosecond);

void BM_parse_stat_line(benchmark::State& state) {
    const char* line =
        "4242 (VBoxHeadless) S 4200 4242 4200 0 -1 4194560 123456 0 12 0 987654 12345 0 0 20 0 "
        "31 0 1234567 3221225472 262144 18446744073709551615 94000000000000 94000000100000 "
        "140700000000000 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0 94000000200000 94000000300000 "
        "94000000400000 140700000100000 140700000200000 140700000200000 140700000300000 0\n";
    PROCESS_ENTRY entry;
    for (auto _ : state) {
        benchmark::DoNotOptimize(parse_stat_line(entry, line));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_parse_stat_line);

}  // namespace

BENCHMARK_MAIN();
