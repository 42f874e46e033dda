// Cost of one simulated VBoxManage call, as the supervisor pays it once a
// second: fork, exec, the tool's work, exit. Reports the child's CPU time per
// call as the counter "child_cpu_ms".

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "shell_word.h"

namespace {

// Stays empty until setup_home() has made the scratch directory, so it doubles as the setup-done
// flag and tells main() whether there is anything to delete.
std::string g_root;

// RUSAGE_CHILDREN counts a child only after it has been waited for, so the waitpid() in run_tool()
// is what makes a call's time appear here.
double children_cpu_seconds() {
    struct rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

int run_tool(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", 1);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        std::string program = std::string(VBOXSIM_BIN_DIR) + "/VBoxManage";
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv() fails; _exit() keeps the child from running the exit handlers
        // and flushing the stdio buffers it copied from the benchmark process.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void setup_home() {
    // The library may call a benchmark function several times while it settles on an iteration
    // count.
    if (!g_root.empty()) return;
    std::string pattern = std::filesystem::temp_directory_path().string() + "/vboxsim-bench-XXXXXX";
    if (!mkdtemp(&pattern[0])) return;
    g_root = pattern;
    setenv("VBOX_USER_HOME", (g_root + "/home").c_str(), 1);
    // A registry of several machines, the queried one last.
    for (int i = 0; i < 8; ++i) {
        run_tool({"-q", "createvm", "--name", "tavro_bench_" + std::to_string(i), "--basefolder",
                  g_root, "--register"});
    }
}

void run_and_count(benchmark::State& state, const std::vector<std::string>& args) {
    setup_home();
    // Read after setup_home(), so the createvm runs stay out of the difference.
    double cpu_before = children_cpu_seconds();
    for (auto _ : state) {
        if (run_tool(args) != 0) state.SkipWithError("the tool failed");
    }
    double cpu = children_cpu_seconds() - cpu_before;
    // Seconds for the whole loop become milliseconds per call: 0.5 s over 100 iterations gives 5.
    state.counters["child_cpu_ms"] =
        benchmark::Counter(cpu * 1000.0 / static_cast<double>(state.iterations()));
}

void BM_ShowVmInfoMachineReadable(benchmark::State& state) {
    run_and_count(state, {"-q", "showvminfo", "tavro_bench_7", "--machinereadable"});
}
// The work happens in child processes, which this process's own CPU time leaves out, so iterations
// are scaled by real time.
BENCHMARK(BM_ShowVmInfoMachineReadable)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Version(benchmark::State& state) {
    run_and_count(state, {"-q", "--version"});
}
BENCHMARK(BM_Version)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_root.empty()) {
        std::string command = "rm -rf " + shell_word(g_root);
        if (system(command.c_str()) != 0) return 1;
    }
    return 0;
}
