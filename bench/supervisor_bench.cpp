// Costs of the supervisor's own file work: reading the job file at start-up,
// replacing the checkpoint file after each snapshot, reading a fraction-done
// file once a second for open-ended jobs.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "shell_word.h"
#include "supervisor/supervisor.h"

namespace {

// Runs the benchmarks inside a scratch directory, as the program runs in its
// slot.
class ScratchSlot {
  public:
    // Makes the scratch directory the working directory of the whole process, so the relative file
    // names used by the benchmarks resolve inside it. Aborts on failure, since the files would
    // otherwise land wherever the program was started.
    ScratchSlot() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kelvorn_bench_XXXXXX").string();
        // mkdtemp replaces the X's in place, so pattern holds the real path by the time chdir and
        // path_ use it.
        if (mkdtemp(&pattern[0]) == nullptr || chdir(pattern.c_str()) != 0) abort();
        path_ = pattern;
    }
    ~ScratchSlot() {
        std::string command = "rm -rf " + shell_word(path_);
        // A failed removal is only reported; the exit status stays 0.
        if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path_.c_str());
    }

  private:
    std::string path_;
};

// Mode "w" truncates, so when the library calls a benchmark function again with another iteration
// count, the file is replaced and does not grow.
void write_text(const char* name, const std::string& text) {
    FILE* f = fopen(name, "w");
    if (f == nullptr) abort();
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

void BM_ParseJobFile(benchmark::State& state) {
    write_text("vbox_job.xml",
               "<?xml version=\"1.0\"?>\n<vbox_job>\n  <os_name>Linux26_64</os_name>\n"
               "  <memory_size_mb>2048</memory_size_mb>\n  <job_duration>86400</job_duration>\n"
               "  <minimum_checkpoint_interval>900</minimum_checkpoint_interval>\n"
               "  <enable_network/>\n  <enable_shared_directory/>\n  <enable_floppyio/>\n"
               "  <enable_remotedesktop/>\n  <pf_guest_port>80</pf_guest_port>\n"
               "  <copy_to_shared>input.zip</copy_to_shared>\n"
               "  <copy_to_shared>config.txt</copy_to_shared>\n</vbox_job>\n");
    // Both objects are new in each pass, so no pass starts from what an earlier one filled in;
    // their construction is part of the measured time.
    for (auto _ : state) {
        VM_CONTROLLER vm;
        std::vector<std::string> copies;
        benchmark::DoNotOptimize(parse_job_file(vm, copies));
    }
}
BENCHMARK(BM_ParseJobFile);

void BM_WriteCheckpointFile(benchmark::State& state) {
    VM_CONTROLLER vm;
    vm.pf_host_port = 35261;
    double elapsed = 0;
    for (auto _ : state) {
        // The figures change with each write: 600 and 300 first, then 1200 and 600.
        elapsed += 600;
        write_checkpoint_file(elapsed, elapsed / 2, vm);
    }
}
// Wall time is what counts here, because CPU time would leave out any waiting on the disk.
BENCHMARK(BM_WriteCheckpointFile)->UseRealTime();

void BM_ReadCheckpointFile(benchmark::State& state) {
    VM_CONTROLLER vm;
    write_checkpoint_file(3601, 1520.25, vm);
    for (auto _ : state) {
        double elapsed, cpu;
        read_checkpoint_file(elapsed, cpu, vm);
        benchmark::DoNotOptimize(elapsed);
    }
}
BENCHMARK(BM_ReadCheckpointFile);

void BM_ReadFractionDoneFile(benchmark::State& state) {
    std::string text;
    // 1000 pairs of lines, 16890 bytes in all, built before the timed loop.
    for (int i = 0; i < 1000; i++) text += "progress " + std::to_string(i) + "\n0.5\n";
    write_text("fraction.txt", text);
    VM_CONTROLLER vm;
    vm.fraction_done_filename = "fraction.txt";
    for (auto _ : state) {
        double fraction = 0;
        read_fraction_done_file(fraction, vm);
        benchmark::DoNotOptimize(fraction);
    }
}
BENCHMARK(BM_ReadFractionDoneFile);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Must exist before the benchmarks run and outlive them; its destructor removes the directory
    // when main returns.
    ScratchSlot scratch;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
