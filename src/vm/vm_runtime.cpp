// Driving the VM while the task runs: start, state polling, pause and resume,
// snapshots, power-off, throttles and the figures for status reports.

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/clock.h"
#include "os/process_utils.h"
#include "vm/vm_internal.h"
#include "xml/error_codes.h"
#include "xml/string_helpers.h"

namespace {

std::string q(const std::string& value) {
    return shell_quote(value);
}

std::string& last_state_word() {
    static std::string word = "poweroff";
    return word;
}

struct STATE_FLAGS {
    const char* word;
    bool online, paused, saving, restoring, crashed;
};

const STATE_FLAGS kStates[] = {
    {"running", true, false, false, false, false},
    {"paused", true, true, false, false, false},
    {"starting", true, false, false, false, false},
    {"stopping", true, false, false, false, false},
    {"saving", true, false, true, false, false},
    {"restoring", true, false, false, true, false},
    {"livesnapshotting", true, false, false, false, false},
    {"deletingsnapshotlive", true, false, false, false, false},
    {"deletingsnapshotlivepaused", true, false, false, false, false},
    {"aborted", false, false, false, false, true},
    {"aborted-saved", false, false, false, false, true},
    {"gurumeditation", false, false, false, false, true},
};

// Words of a VM that is not running, though outside the table above.
const char* const kOfflineStates[] = {"poweroff", "saved", "teleported"};

void set_flags(VM_CONTROLLER& vm, const STATE_FLAGS& flags) {
    vm.is_online = flags.online;
    vm.is_paused = flags.paused;
    vm.is_saving = flags.saving;
    vm.is_restoring = flags.restoring;
    vm.is_crashed = flags.crashed;
}

// Sets the five flags for a state word; false for a word outside the table.
// A known offline word clears them; any other word (a state this program does
// not know, such as a newer VirtualBox's) leaves the flags of the last known
// state, since it says nothing about whether the VM still runs.
bool apply_state(VM_CONTROLLER& vm, const std::string& word) {
    for (const STATE_FLAGS& row : kStates) {
        if (word == row.word) {
            set_flags(vm, row);
            return true;
        }
    }
    for (const char* offline : kOfflineStates) {
        if (word == offline) {
            set_flags(vm, STATE_FLAGS{"", false, false, false, false, false});
            return false;
        }
    }
    return false;
}

// Sums every counter value c="..." of a statistics dump.
double sum_counters(const std::string& output) {
    double total = 0;
    for (size_t at = output.find("c=\""); at != std::string::npos;
         at = output.find("c=\"", at + 3)) {
        total += strtod(output.c_str() + at + 3, nullptr);
    }
    return total;
}

int read_counter(VM_CONTROLLER& vm, const char* pattern, const char* item, double& bytes) {
    std::string output;
    int r = run_traced("debugvm " + q(vm.machine_ref) + " statistics --pattern " + q(pattern),
                       output, item, true, true, 45);
    if (r) return r;
    bytes = sum_counters(output);
    return 0;
}

// True when the VM's process is still alive a few seconds after a reading
// said the VM is off (a process that is only ending gets that long).
bool machine_process_lingers(const VM_CONTROLLER& vm) {
    if (vm.machine_pid <= 0) return false;
    const double give_up = monotonic_clock() + 3;
    while (process_is_alive(vm.machine_pid)) {
        if (monotonic_clock() >= give_up) return true;
        sleep_seconds(0.1);
    }
    return false;
}

// A VM of an earlier run whose shared folder may still point into whatever
// now stands at the slot's "shared": the folder goes before the VM starts.
// 0 also when the VM has no such folder; RC_NEEDS_CLEANUP when it may still
// have it.
int withdraw_shared_folder(VM_CONTROLLER& vm) {
    const int32_t kNoSuchFolder = static_cast<int32_t>(0x80BB0001u);
    log_line("Removing the shared directory from VM.");
    int r = run_traced("sharedfolder remove " + q(vm.machine_ref) + " --name shared",
                       "remove shared dir", false, false, 45);
    if (r == 0 || r == kNoSuchFolder) return 0;
    log_line("ERROR: The VM may still have its shared directory (%d); it is not started.", r);
    return RC_NEEDS_CLEANUP;
}

}  // namespace

const std::string& last_machine_state() {
    return last_state_word();
}

void reset_last_machine_state() {
    last_state_word() = "poweroff";
}

int launch(VM_CONTROLLER& vm, bool restore) {
    int r = check_registration(vm);
    bool created = false;
    if (r == RC_TIMEOUT) return RC_NEEDS_CLEANUP;
    if (r == RC_NOT_FOUND) {
        if (has_machine_file(vm)) {
            r = register_machine(vm);
        } else {
            if (disk_already_registered(vm)) {
                int stale = remove_stale_registration(vm);
                if (stale) return stale;
            }
            r = create_machine(vm);
            created = true;
        }
        if (r) return r;
    }
    if (vm.register_only) return RC_FOPEN_FAILED;
    vm.machine_ref = vm.machine_name;

    poll_state(vm, false);
    if (vm.is_online && power_off(vm) != 0) return RC_NOT_EXITED;
    if (restore) {
        r = revert_to_snapshot(vm);
        if (r) return r;
    }
    // After the revert: a snapshot brings back the folders it was taken with.
    if (vm.withdraw_shared_directory && !created) {
        r = withdraw_shared_folder(vm);
        if (r) return r;
    }
    r = start_machine(vm);
    // The failure is diagnosed from the log tail: let it be this start's log,
    // not the one the poll above read from an earlier start, whose markers
    // say nothing of this failure.
    if (r != 0) {
        if (vm.start_wrote_log) {
            read_machine_log(vm, vm.exec_log_tail, true);
        } else {
            vm.exec_log_tail.clear();
        }
    }
    return r;
}

int start_machine(VM_CONTROLLER& vm) {
    log_line("Starting VM.");
    std::string command = "startvm " + q(vm.machine_ref);
    if (vm.run_headless) command += " --type headless";
    // The log as it stood before: a restart finds the last start's log there.
    FILE_STAMP before;
    bool had_log = machine_log_stamp(vm, before);
    vm.start_attempted = true;
    vm.start_wrote_log = false;
    vm.start_driver_device_missing = false;
    int r = run_traced(command, vm.start_output, "start VM", true, false, 0);
    request_state_query(vm);
    if (r == 0) {
        std::string().swap(vm.start_output);
        // A process id from an earlier start must not pass for this one.
        vm.machine_pid = 0;
        for (int count = 0;;) {
            sleep_seconds(1);
            ++count;
            read_machine_pid(vm);
            if (vm.machine_pid != 0) break;
            if (count > 45) {
                r = RC_TIMEOUT;
                break;
            }
        }
    }
    if (r == 0) {
        log_line("Successfully started VM. (PID = '%d')", vm.machine_pid);
    } else {
        FILE_STAMP after;
        vm.start_wrote_log =
            machine_log_stamp(vm, after) && !(had_log && same_file_stamp(before, after));
        vm.start_driver_device_missing = driver_device_missing();
        log_line("VM failed to start.");
    }
    return r;
}

bool apply_state_answer(VM_CONTROLLER& vm, int result, const std::string& output, bool log_state,
                        double now) {
    const char marker[] = "VMState=\"";
    size_t at = output.find(marker);
    if (result != 0 || at == std::string::npos) return false;
    at += strlen(marker);
    size_t end = output.find('"', at);
    std::string word = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!apply_state(vm, word) && log_state) {
        log_line("VM is no longer is a running state. It is in '%s'.", word.c_str());
    }
    if (log_state && word != last_state_word()) {
        log_line("VM state change detected. (old = '%s', new = '%s')", last_state_word().c_str(),
                 word.c_str());
        last_state_word() = word;
    }
    STATE_WATCH& w = vm.state_watch;
    w.query_requested = false;
    w.answered = true;
    w.answered_at = now;
    w.answered_word = word;
    return true;
}

void poll_state(VM_CONTROLLER& vm, bool log_state) {
    if (vm.machine_pid != 0 && !process_is_alive(vm.machine_pid)) {
        log_line("Status Report: virtualbox/vboxheadless is no longer running.");
    }
    const double now = monotonic_clock();
    if (state_query_due(vm, log_state, now)) {
        std::string command = "showvminfo " + q(vm.machine_ref) + " --machinereadable";
        std::string output;
        int r = vbm_popen(command, output, "VM state", false, false, 45, false);
        apply_state_answer(vm, r, output, log_state, now);
    }
    read_machine_log(vm, vm.exec_log_tail, true);
    scan_guest_log(vm);
}

int pause_machine(VM_CONTROLLER& vm) {
    restore_process_priority(vm);
    int r = run_traced("controlvm " + q(vm.machine_ref) + " pause", "pause VM", true, true, 45);
    request_state_query(vm);
    if (r == 0) vm.is_paused = true;
    return r;
}

int resume_machine(VM_CONTROLLER& vm) {
    lower_process_priority(vm);
    int r = run_traced("controlvm " + q(vm.machine_ref) + " resume", "resume VM", true, true, 45);
    request_state_query(vm);
    if (r == 0) vm.is_paused = false;
    return r;
}

void restore_process_priority(VM_CONTROLLER& vm) {
    if (vm.machine_pid == 0) return;
    setpriority(PRIO_PROCESS, static_cast<id_t>(vm.machine_pid), 0);
    log_line("Restoring VM Process priority.");
}

void lower_process_priority(VM_CONTROLLER& vm) {
    if (vm.machine_pid == 0) return;
    setpriority(PRIO_PROCESS, static_cast<id_t>(vm.machine_pid), 10);
    log_line("Lowering VM Process priority.");
}

int power_off(VM_CONTROLLER& vm) {
    log_line("Powering off VM.");
    // The flags may be older than the VM's state (a start that timed out, a
    // VM that stopped by itself): decide on a fresh answer.
    request_state_query(vm);
    poll_state(vm, false);
    // A reading may lag behind the VM: while its process lives, the VM is
    // powered off whatever the last reading said.
    if (!vm.is_online && !machine_process_lingers(vm)) return 0;
    int r =
        run_traced("controlvm " + q(vm.machine_ref) + " poweroff", "poweroff VM", true, false, 45);
    request_state_query(vm);
    if (r == 0) {
        // On the monotonic clock: a step of the time of day neither cuts the
        // wait short nor stretches it.
        const double deadline = monotonic_clock() + 300;
        do {
            poll_state(vm, false);
            if (!vm.is_online && !vm.is_saving) break;
            sleep_seconds(1);
        } while (monotonic_clock() <= deadline);
    } else {
        // A VM that stopped since the reading above refuses the power-off
        // ("not currently running"): judge by a fresh reading.
        poll_state(vm, false);
    }
    if (vm.is_online) {
        log_line("VM did not power off when requested.");
        return RC_EXEC_FAILED;
    }
    log_line("Successfully powered off VM.");
    return 0;
}

void shut_down(VM_CONTROLLER& vm) {
    power_off(vm);
    deregister_machine(vm, true);
    sleep_seconds(5);
}

int take_snapshot(VM_CONTROLLER& vm, double elapsed_seconds) {
    log_line("Creating new snapshot for VM.");
    pause_machine(vm);
    long long whole =
        is_finite_number(elapsed_seconds) ? static_cast<long long>(elapsed_seconds) : 0;
    std::string name = "tavro_" + std::to_string(whole);
    int r = run_traced("snapshot " + q(vm.machine_ref) + " take " + q(name), "create new snapshot",
                       true, true, 0);
    request_state_query(vm);
    if (r) return r;
    resume_machine(vm);
    poll_state(vm, false);
    r = prune_snapshots(vm, false);
    if (r) return r;
    log_line("Checkpoint completed.");
    return 0;
}

int revert_to_snapshot(VM_CONTROLLER& vm) {
    log_line("Restore from previously saved snapshot.");
    std::string output;
    int r = run_traced("snapshot " + q(vm.machine_ref) + " restorecurrent", output,
                       "restore current snapshot", true, false, 0);
    request_state_query(vm);
    // A VM without snapshots answers so whatever result the answer gives:
    // nothing was restored, and the VM starts from its disk as it is.
    vm.restored_nothing = contains(output, "This machine does not have any snapshots");
    if (vm.restored_nothing) return 0;
    if (r == 0) log_line("Restore completed.");
    return r;
}

int set_network_throttle(VM_CONTROLLER& vm, int kilobytes) {
    if (kilobytes) {
        log_line("Setting network throttle for VM. (%dKB)", kilobytes);
    } else {
        log_line("Setting network throttle for VM. (1024GB)");
    }
    const std::string machine = q(vm.machine_ref);
    if (!is_virtualbox_newer(vm, 4, 2, 0)) {
        return run_traced("modifyvm " + machine + " --nicspeed1 " + std::to_string(kilobytes),
                          "network throttle", true, true, 45);
    }
    const std::string group = q(vm.machine_ref + "_net");
    if (kilobytes) {
        return run_traced("bandwidthctl " + machine + " set " + group + " --limit " +
                              std::to_string(kilobytes) + "K",
                          "network throttle (set)", true, true, 45);
    }
    return run_traced("bandwidthctl " + machine + " set " + group + " --limit 1024G",
                      "network throttle (set default value)", true, true, 45);
}

int set_cpu_cap(VM_CONTROLLER& vm, int percent) {
    log_line("Setting CPU throttle for VM. (%d%%)", percent);
    return run_traced(
        "controlvm " + q(vm.machine_ref) + " cpuexecutioncap " + std::to_string(percent),
        "CPU throttle", true, true, 45);
}

int read_bytes_received(VM_CONTROLLER& vm, double& bytes) {
    return read_counter(vm, "/Devices/*/ReceiveBytes", "get bytes received", bytes);
}

int read_bytes_sent(VM_CONTROLLER& vm, double& bytes) {
    return read_counter(vm, "/Devices/*/TransmitBytes", "get bytes sent", bytes);
}

double peak_machine_cpu_time(VM_CONTROLLER& vm) {
    double now = process_tree_cpu_time(vm.machine_pid);
    if (now > vm.peak_cpu_time) vm.peak_cpu_time = now;
    return vm.peak_cpu_time;
}

int machine_exit_status(VM_CONTROLLER& vm, int& status) {
    status = 0;
    // waitpid with 0 or a negative id would collect any child of the task.
    if (vm.machine_pid > 0) {
        int raw = 0;
        if (waitpid(vm.machine_pid, &raw, WNOHANG) == vm.machine_pid) status = raw;
    }
    return 0;
}
