// Cost of the controller's once-a-second work against the simulated
// VirtualBox: a state poll must cost the same whatever the size of the VM's
// log (10 KB and 1 GB), and a trivial command shows the price of one tool run,
// also where the kernel cannot close a range of descriptors.

#include <benchmark/benchmark.h>
#include <errno.h>
#include <ftw.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "os/file_utils.h"
#include "refuse_close_range.h"
#include "vm/vm_controller.h"

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

// A scratch slot with its own VirtualBox home and the simulator on PATH.
class BenchSlot {
  public:
    BenchSlot() {
        char pattern[] = "/tmp/kelvorn-vm-bench-XXXXXX";
        if (!mkdtemp(pattern)) abort();
        root_ = pattern;
        std::string home = root_ + "/home";
        mkdir(home.c_str(), 0755);
        setenv("HOME", home.c_str(), 1);
        setenv("VBOX_USER_HOME", (home + "/.VirtualBox").c_str(), 1);
        const char* path = getenv("PATH");
        setenv("PATH", (std::string(KELVORN_VBOXSIM_DIR) + ":" + (path ? path : "")).c_str(), 1);
        slot = root_ + "/slot";
        mkdir(slot.c_str(), 0755);
        if (chdir(slot.c_str()) != 0) abort();
    }
    ~BenchSlot() {
        if (chdir("/") != 0) {
        }
        nftw(root_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    std::string slot;

  private:
    std::string root_;
};

// A log of the given size whose last megabyte is real lines; a larger head is
// left sparse, as only the tail is ever read once the first copy is made.
void write_log(const std::string& path, long long size) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) abort();
    const long long real_part = 1024 * 1024;
    long long written = 0;
    if (size > real_part) {
        if (ftruncate(fileno(f), static_cast<off_t>(size - real_part)) != 0 ||
            fseeko(f, static_cast<off_t>(size - real_part), SEEK_SET) != 0)
            abort();
        written = size - real_part;
    }
    std::string line = "00:00:01.000000 VMMDev: some device chatter that fills the log ....\n";
    for (; written < size; written += static_cast<long long>(line.size())) {
        fwrite(line.data(), 1, line.size(), f);
    }
    fclose(f);
}

void BM_PollState(benchmark::State& state) {
    BenchSlot scratch;
    VM_CONTROLLER vm;
    vm.machine_name = vm.machine_ref = "bench";
    std::string command = "createvm --name bench --basefolder " + shell_quote(scratch.slot) +
                          " --ostype Linux26 --register";
    std::string output;
    if (vbm_popen(command, output, "create", true, false, 45, false) != 0) {
        state.SkipWithError("the simulator could not create the VM");
        return;
    }
    std::string log_dir = scratch.slot + "/bench/Logs";
    make_directory(log_dir.c_str());
    std::string log = log_dir + "/VBox.log";
    write_log(log, state.range(0));
    poll_state(vm, false);  // the first copy into the slot is a whole one

    FILE* source = fopen(log.c_str(), "a");
    for (auto _ : state) {
        // The log grows a little between polls, as a running VM's does.
        fputs("00:00:02.000000 VMMDev: timer tick\n", source);
        fflush(source);
        poll_state(vm, false);
    }
    fclose(source);
    state.SetLabel(std::to_string(state.range(0) / 1024) + " KB log");
    command = "unregistervm bench --delete";
    vbm_popen(command, output, "delete", false, false, 45, false);
}
BENCHMARK(BM_PollState)->Arg(10 * 1024)->Arg(1024LL * 1024 * 1024)->Unit(benchmark::kMillisecond);

// For comparison: what a whole copy of the log into the slot costs per poll.
void BM_WholeLogCopy(benchmark::State& state) {
    BenchSlot scratch;
    std::string log = scratch.slot + "/source.log";
    write_log(log, state.range(0));
    std::string copy = scratch.slot + "/VBox.log";
    for (auto _ : state) benchmark::DoNotOptimize(copy_file(log.c_str(), copy.c_str()));
    state.SetLabel(std::to_string(state.range(0) / 1024) + " KB log");
}
BENCHMARK(BM_WholeLogCopy)->Arg(100 * 1024 * 1024)->Unit(benchmark::kMillisecond);

void BM_VbmPopenTrivial(benchmark::State& state) {
    BenchSlot scratch;
    for (auto _ : state) {
        std::string command = "--version";
        std::string output;
        benchmark::DoNotOptimize(vbm_popen(command, output, "version", false, false, 45, false));
    }
}
BENCHMARK(BM_VbmPopenTrivial)->Unit(benchmark::kMillisecond);

// A trivial command where the kernel cannot close a range of descriptors,
// with the descriptor limit as high as the host allows (65536 at most): what
// the child's closing of inherited descriptors costs. Measured in a child
// process of its own, since the filter cannot be taken back; it runs one
// command per byte it reads and answers with the real seconds it took.
void BM_VbmPopenWithoutCloseRange(benchmark::State& state) {
    BenchSlot scratch;
    int requests[2], answers[2];
    if (pipe(requests) != 0 || pipe(answers) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    rlim_t wanted = limit.rlim_max < 65536 ? limit.rlim_max : 65536;
    pid_t child = fork();
    if (child == 0) {
        close(requests[1]);
        close(answers[0]);
        limit.rlim_cur = wanted;
        setrlimit(RLIMIT_NOFILE, &limit);
        double failed = -1;
        if (!refuse_close_range()) {
            if (write(answers[1], &failed, sizeof failed) < 0) _exit(1);
            _exit(0);
        }
        char byte;
        while (read(requests[0], &byte, 1) == 1) {
            struct timespec start, end;
            clock_gettime(CLOCK_MONOTONIC, &start);
            std::string command = "--version";
            std::string output;
            vbm_popen(command, output, "version", false, false, 45, false);
            clock_gettime(CLOCK_MONOTONIC, &end);
            double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                             (end.tv_nsec - start.tv_nsec) / 1e9;
            if (write(answers[1], &seconds, sizeof seconds) != sizeof seconds) break;
        }
        _exit(0);
    }
    close(requests[0]);
    close(answers[1]);
    for (auto _ : state) {
        double seconds = -1;
        if (write(requests[1], "x", 1) != 1 ||
            read(answers[0], &seconds, sizeof seconds) != sizeof seconds || seconds < 0) {
            state.SkipWithError("close_range cannot be refused here");
            break;
        }
        state.SetIterationTime(seconds);
    }
    close(requests[1]);
    close(answers[0]);
    waitpid(child, nullptr, 0);
    state.SetLabel("descriptor limit " + std::to_string(static_cast<unsigned long long>(wanted)));
}
BENCHMARK(BM_VbmPopenWithoutCloseRange)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
