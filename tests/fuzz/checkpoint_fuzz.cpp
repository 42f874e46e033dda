// Files of the slot that the supervisor reads back: "vbox_checkpoint.txt"
// (left by an earlier run, possibly torn) and the fraction-done file the
// guest writes.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "os/file_utils.h"
#include "supervisor/supervisor.h"

namespace {

const char kFractionFile[] = "fraction_done";

void read_damaged_checkpoint(const uint8_t* data, size_t size) {
    write_input_file(CHECKPOINT_FILE_NAME, data, size);
    VM_CONTROLLER vm;
    vm.pf_host_port = 1234;
    vm.desktop_port = 5678;
    double elapsed = -1, cpu = -1;
    read_checkpoint_file(elapsed, cpu, vm);
    bool has_digit = false;
    for (size_t i = 0; i < size; i++) has_digit = has_digit || (data[i] >= '0' && data[i] <= '9');
    if (!has_digit) {
        // No port can convert: a fresh start, the earlier ports overwritten.
        fuzz_check(elapsed == 0 && cpu == 0 && vm.pf_host_port == 0 && vm.desktop_port == 0,
                   "a checkpoint without numbers was not a fresh start");
    }
}

// Values taken from the input's bytes must come back as they were written,
// unless one of them is no value a run could have written (a negative time,
// a port outside 0..65535): then the line reads as a fresh start.
void round_trip(const uint8_t* data, size_t size) {
    double times[2] = {0, 0};
    int ports[2] = {0, 0};
    if (size >= sizeof times) memcpy(times, data, sizeof times);
    if (size >= sizeof times + sizeof ports) memcpy(ports, data + sizeof times, sizeof ports);
    if (!std::isfinite(times[0]) || !std::isfinite(times[1])) return;
    VM_CONTROLLER vm;
    vm.pf_host_port = ports[0];
    vm.desktop_port = ports[1];
    remove(CHECKPOINT_FILE_NAME);
    write_checkpoint_file(times[0], times[1], vm);
    if (!file_exists(CHECKPOINT_FILE_NAME)) return;  // a line too long to write
    VM_CONTROLLER back;
    double elapsed = 0, cpu = 0;
    read_checkpoint_file(elapsed, cpu, back);
    // A time is judged as the file prints it: a tiny negative one prints as
    // -0.000000, which is no negative number.
    auto printed = [](double t) {
        char text[512];
        snprintf(text, sizeof text, "%f", t);
        return strtod(text, nullptr);
    };
    bool possible = printed(times[0]) >= 0 && printed(times[1]) >= 0 && ports[0] >= 0 &&
                    ports[0] <= 65535 && ports[1] >= 0 && ports[1] <= 65535;
    if (!possible) {
        fuzz_check(elapsed == 0 && cpu == 0 && back.pf_host_port == 0 && back.desktop_port == 0,
                   "an impossible checkpoint value was taken");
        return;
    }
    for (int i = 0; i < 2; i++) {
        double want = times[i];
        double got = i == 0 ? elapsed : cpu;
        fuzz_check(std::fabs(got - want) <= 5e-7 + std::fabs(want) * 1e-15,
                   "checkpoint time changed on its way through the file");
    }
    fuzz_check(back.pf_host_port == ports[0] && back.desktop_port == ports[1],
               "checkpoint port changed on its way through the file");
}

void read_fraction(const uint8_t* data, size_t size) {
    write_input_file(kFractionFile, data, size);
    VM_CONTROLLER vm;
    vm.fraction_done_filename = kFractionFile;
    double fraction = 0.5;
    read_fraction_done_file(fraction, vm);
    fuzz_check(fraction >= 0 && fraction <= 1, "fraction done outside 0..1");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_work_dir();
    read_damaged_checkpoint(data, size);
    round_trip(data, size);
    read_fraction(data, size);
    return 0;
}
