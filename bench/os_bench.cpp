// Cost of reading a process tree's CPU time from /proc: on the host as it is,
// and with 1000 or 5000 extra sleeping processes outside the tree; and of the
// whole-table scan it falls back on. Reported per call and per process.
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

// The tree measured: a child and a grandchild of this process, both asleep;
// the sleepers that fill the table are none of its descendants.
class SmallTree {
  public:
    SmallTree() {
        int self = getpid();
        int ready[2];
        if (pipe(ready) != 0) return;
        root_ = fork();
        if (root_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(ready[0]);
            if (getppid() != self) _exit(0);
            int parent = getpid();
            if (fork() == 0) {
                close(ready[1]);  // a root that dies unannounced ends the wait
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (getppid() != parent) _exit(0);
                pause();
                _exit(0);
            }
            if (write(ready[1], "", 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char byte;
        bool started = root_ > 0 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        if (root_ > 0 && !started) {
            kill(root_, SIGKILL);
            waitpid(root_, nullptr, 0);
            root_ = -1;
        }
    }
    ~SmallTree() {
        if (root_ <= 0) return;
        kill(root_, SIGKILL);  // the grandchild follows through its death signal
        waitpid(root_, nullptr, 0);
    }
    SmallTree(const SmallTree&) = delete;
    SmallTree& operator=(const SmallTree&) = delete;
    int root() const { return root_; }

  private:
    pid_t root_ = -1;
};

void tree_cpu_time(benchmark::State& state, int sleepers, double (*figure)(int)) {
    SmallTree tree;
    SleepingChildren children(sleepers);
    if (tree.root() <= 0 || children.count() < static_cast<size_t>(sleepers))
        state.SkipWithError("could not start the processes");
    for (auto _ : state) benchmark::DoNotOptimize(figure(tree.root()));
    report_processes(state);
}

double scanned(int pid) {
    return scanned_tree_cpu_time("/proc", pid);
}

void BM_process_tree_cpu_time_host(benchmark::State& state) {
    tree_cpu_time(state, 0, process_tree_cpu_time);
}
BENCHMARK(BM_process_tree_cpu_time_host)->Unit(benchmark::kMicrosecond);

void BM_process_tree_cpu_time_1000_sleepers(benchmark::State& state) {
    tree_cpu_time(state, 1000, process_tree_cpu_time);
}
BENCHMARK(BM_process_tree_cpu_time_1000_sleepers)->Unit(benchmark::kMicrosecond);

void BM_process_tree_cpu_time_5000_sleepers(benchmark::State& state) {
    tree_cpu_time(state, 5000, process_tree_cpu_time);
}
BENCHMARK(BM_process_tree_cpu_time_5000_sleepers)->Unit(benchmark::kMicrosecond);

// The fallback for kernels without children lists: every stat file read.
void BM_scanned_tree_cpu_time_1000_sleepers(benchmark::State& state) {
    tree_cpu_time(state, 1000, scanned);
}
BENCHMARK(BM_scanned_tree_cpu_time_1000_sleepers)->Unit(benchmark::kMicrosecond);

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
