// kelvorn-triage over many task logs and over one large one, as a user runs
// it (the command, its directory walk and its threads), page cache warm.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string line(const char* text) {
    return "2026-12-22 10:00:00 (4711): " + std::string(text) + "\n";
}

// A run of a task as its log holds it: start-up, the VM's creation, guest
// lines, checkpoints, and one of several ends.
std::string run_text(int which) {
    std::string t = line("kelvorn (7.3.26085): starting") +
                    line("Feature: Checkpoint interval offset (212 seconds)") +
                    line(which % 7 == 3 ? "Detected: VirtualBox 6.1.50r161033"
                                        : "Detected: VirtualBox 7.0.14r161095") +
                    line("Detected: Minimum checkpoint interval (600.000000 seconds)") +
                    line("Create VM. (tavro_702ace9f667270cd, slot#3) ");
    if (which % 5 == 1)
        t += line("Running under Hypervisor. Disabling VirtualBox hardware acceleration support.");
    for (const char* step :
         {"Setting CPU Count for VM. (2)", "Setting Memory Size for VM. (256MB)",
          "Adding storage controller to VM.", "Starting VM.",
          "Successfully started VM. (PID = '4790')", "Reporting VM Process ID to TAVRO."})
        t += line(step);
    for (int i = 0; i < 30; ++i) {
        t += line("Guest Log: vboxsim: progress 0.1000, guest time 120.0 s");
        if (i % 10 == 9) t += line("Creating new snapshot for VM.") + line("Checkpoint completed.");
    }
    switch (which % 4) {
        case 0:
            t += line("Powering off VM.") + "10:20:00 (4711): called tavro_finish(0)\n";
            break;
        case 1:
            t += line("VM Premature Shutdown Detected.") +
                 "\n    Hypervisor System Log:\n\n00:00:01.000000 VirtualBox XPCOM Server\n" +
                 "10:20:00 (4711): called tavro_finish(194)\n";
            break;
        case 2:
            t += line("Powering off VM.") + line("Successfully powered off VM.");
            break;
        default:
            t += line(
                "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. "
                "(-2147467259)");
            break;
    }
    return t;
}

struct Corpus {
    std::string dir;
    std::string big;
    std::string starts;
    Corpus() {
        std::string pattern = (fs::temp_directory_path() / "kelvorn_triage_bench_XXXXXX").string();
        if (!mkdtemp(&pattern[0])) abort();
        dir = pattern;
        std::string texts[8];
        for (int i = 0; i < 8; ++i) texts[i] = run_text(i) + (i % 3 == 0 ? run_text(i + 1) : "");
        // 100 000 slots in 100 folders of 1000, as returned results unpack.
        for (int batch = 0; batch < 100; ++batch) {
            for (int n = 0; n < 1000; ++n) {
                std::string slot = dir + "/logs/" + std::to_string(batch) + "/" + std::to_string(n);
                fs::create_directories(slot);
                std::ofstream(slot + "/stderr.txt") << texts[(batch * 1000 + n) % 8];
            }
        }
        // One task whose log grew to 256 MB over many runs.
        big = dir + "/big/stderr.txt";
        fs::create_directories(dir + "/big");
        std::ofstream out(big);
        std::string chunk;
        for (int i = 0; i < 8; ++i) chunk += texts[i];
        for (size_t size = 0; size < (256u << 20); size += chunk.size()) out << chunk;
        // One log of 2 million runs that each stopped right after starting
        // (a task restarted over and over): 110 MB of start lines.
        starts = dir + "/starts/stderr.txt";
        fs::create_directories(dir + "/starts");
        std::ofstream many(starts);
        char text[96];
        for (int i = 0; i < 2000000; ++i) {
            snprintf(text, sizeof text, "2026-12-22 10:00:00 (%d): kelvorn (7.3.26085): starting\n",
                     100000 + i % 800000);
            many << text;
        }
    }
    ~Corpus() { fs::remove_all(dir); }
};

Corpus& corpus() {
    static Corpus c;
    return c;
}

// Runs the command on the target; its peak resident size in KiB, or -1 when
// it failed.
long run_once(const std::string& target) {
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 1);
        execl(TRIAGE_PATH, TRIAGE_PATH, target.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss;
}

void run_triage(benchmark::State& state, const std::string& target) {
    if (run_once(target) < 0) state.SkipWithError("kelvorn-triage failed");  // warm
    long peak = 0;
    for (auto _ : state) {
        peak = run_once(target);
        if (peak < 0) state.SkipWithError("kelvorn-triage failed");
    }
    state.counters["peak_rss_kb"] = static_cast<double>(peak);
}

void BM_Triage100kFiles(benchmark::State& state) {
    run_triage(state, corpus().dir + "/logs");
    state.counters["files"] = 100000;
}
BENCHMARK(BM_Triage100kFiles)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_TriageOne256MBFile(benchmark::State& state) {
    run_triage(state, corpus().big);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (256 << 20));
}
BENCHMARK(BM_TriageOne256MBFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// What the triage keeps of a file is bounded by its open runs, not by its
// number of runs: peak_rss_kb stays small.
void BM_TriageTwoMillionRunsOneFile(benchmark::State& state) {
    run_triage(state, corpus().starts);
    state.counters["runs"] = 2000000;
}
BENCHMARK(BM_TriageTwoMillionRunsOneFile)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
