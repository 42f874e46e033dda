// The VM controller's readers of VirtualBox's output: the state poll and the
// statistics counters (through a stand-in VBoxManage that prints the input),
// and the scans of the VM's log (guest log lines, failure diagnosis).
// The first byte picks the reader; the rest is the text.

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "supervisor/supervisor.h"
#include "vm/vm_controller.h"

namespace {

const char kOutputFile[] = "tool_output";
const char kMachine[] = "fuzzvm";

// Must run before any reader. The directories, the script and the changed PATH then serve all
// later inputs of this process.
void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    const std::string& dir = fuzz_work_dir();
    // The stand-in tool prints the current input whatever it is asked.
    write_input_file("VBoxManage",
                     reinterpret_cast<const uint8_t*>("#!/bin/sh\nexec cat tool_output\n"),
                     strlen("#!/bin/sh\nexec cat tool_output\n"));
    chmod("VBoxManage", 0755);
    const char* path = getenv("PATH");
    std::string search = dir + ":" + (path ? path : "/usr/bin:/bin");
    setenv("PATH", search.c_str(), 1);
    mkdir(kMachine, 0755);
    mkdir((std::string(kMachine) + "/Logs").c_str(), 0755);
}

void forget_traces() {
    remove("vbox_trace.txt");
    remove("vbox_replay.txt");
}

// Saving and restoring are not tied to is_online here; they only exclude each other and a pause.
void check_flags(const VM_CONTROLLER& vm) {
    fuzz_check(!vm.is_paused || vm.is_online, "paused but not online");
    fuzz_check(!vm.is_crashed || !vm.is_online, "crashed but online");
    int busy = (vm.is_saving ? 1 : 0) + (vm.is_restoring ? 1 : 0) + (vm.is_paused ? 1 : 0);
    fuzz_check(busy <= 1, "more than one of paused, saving, restoring");
}

void poll(const std::string& text) {
    write_input_file(kOutputFile, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // The VM's log gets the same text, for the guest-log scan of the poll.
    std::string log = std::string(kMachine) + "/Logs/VBox.log";
    write_input_file(log.c_str(), reinterpret_cast<const uint8_t*>(text.data()), text.size());
    VM_CONTROLLER vm;
    vm.machine_name = kMachine;
    vm.machine_ref = kMachine;
    poll_state(vm, true);
    check_flags(vm);
    // The second poll reads the same text but starts from the flags the first one left, so the
    // rules must hold from a used state too.
    poll_state(vm, true);
    check_flags(vm);
    read_machine_pid(vm);
    // This is the copy in the work directory, not the one under the machine's Logs, which the next
    // poll writes again.
    remove("VBox.log");
}

void counters(const std::string& text) {
    write_input_file(kOutputFile, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    VM_CONTROLLER vm;
    vm.machine_ref = kMachine;
    // The -1 marks an untouched result: a reader that fails must leave its output argument alone.
    double received = -1, sent = -1;
    if (read_bytes_received(vm, received) != 0) fuzz_check(received == -1, "received changed");
    if (read_bytes_sent(vm, sent) != 0) fuzz_check(sent == -1, "sent changed");
    forget_traces();
}

void guest_log(const std::string& text) {
    VM_CONTROLLER vm;
    vm.exec_log_tail = text;
    // Starting at one hour gives the input room to offer earlier stamps: a line of 00:59:59 must
    // not replace 01:00:00.
    vm.last_guest_log_stamp.hours = 1;
    GUEST_LOG_STAMP before = vm.last_guest_log_stamp;
    scan_guest_log(vm);
    const GUEST_LOG_STAMP& after = vm.last_guest_log_stamp;
    // The most significant field that differs decides. From 1:00:00 to 1:00:05 the seconds decide,
    // and an unchanged stamp passes through the fraction's >=.
    bool not_earlier = after.hours != before.hours       ? after.hours > before.hours
                       : after.minutes != before.minutes ? after.minutes > before.minutes
                       : after.seconds != before.seconds ? after.seconds > before.seconds
                                                         : after.fraction >= before.fraction;
    fuzz_check(not_earlier, "the guest log stamp went back");
}

void diagnosis(const std::string& text, int code) {
    VM_CONTROLLER vm;
    vm.exec_log_tail = text;
    LAUNCH_FAILURE_PLAN plan = classify_launch_failure(code, vm);
    fuzz_check(plan.row >= 1 && plan.row <= 10, "failure row outside 1..10");
    fuzz_check(plan.note != nullptr && plan.reason != nullptr, "failure plan without texts");
    // Only a plan that finishes may have an empty reason.
    fuzz_check(plan.finish || plan.reason[0] != '\0', "temporary exit without a reason");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    set_up_once();
    // A one-byte input gives an empty text, which is still passed to the chosen reader.
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0:
            poll(text);
            break;
        case 1:
            counters(text);
            break;
        case 2:
            guest_log(text);
            break;
        default: {
            int code = 0;
            // Fewer than four bytes leave the rest of code zero. The same bytes also begin the
            // text, so code and log vary together.
            memcpy(&code, data + 1, size - 1 < sizeof code ? size - 1 : sizeof code);
            diagnosis(text, code);
            break;
        }
    }
    return 0;
}
