#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "os/clock.h"
#include "os/log_prefix.h"
#include "runtime/tavro_runtime.h"
#include "supervisor/supervisor.h"
#include "xml/error_codes.h"

namespace {

bool log_contains_any(const VM_CONTROLLER& vm, std::initializer_list<const char*> markers) {
    for (const char* marker : markers) {
        if (vm.exec_log_tail.find(marker) != std::string::npos) return true;
    }
    return false;
}

const char* const kNoteCleanup =
    "    TAVRO will be notified that it needs to clean up the environment.\n"
    "    This is a temporary problem and so this job will be rescheduled for another time.\n";
const char* const kNoteAlreadyRunning =
    "   NOTE: VM was already running.\n"
    "    TAVRO will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another "
    "time.\n";
const char* const kNoteServiceCrashed =
    "    VboxSvc crashed while attempting to restore the current snapshot.  This is a critical\n"
    "    operation and this job cannot be recovered.\n";
const char* const kNoteExtensionsDisabled =
    "   NOTE: TAVRO has detected that your computer's processor supports hardware acceleration "
    "for\n"
    "    virtual machines but the hypervisor failed to successfully launch with this feature "
    "enabled.\n"
    "    This means that the hardware acceleration feature has been disabled in the computer's "
    "BIOS.\n"
    "    Please enable this feature in your computer's BIOS.\n"
    "    Intel calls it 'VT-x'\n"
    "    AMD calls it 'AMD-V'\n"
    "    More information can be found here: "
    "https://en.wikipedia.org/wiki/X86_virtualization"
    "\n    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";
const char* const kNoteNoExtensions =
    "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was "
    "configured to require\n"
    "    hardware acceleration for virtual machines, but your processor does not support the "
    "required feature.\n"
    "    Please report this issue to the project so that it can be addresssed.\n";
const char* const kNoteExtensionsInUse =
    "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware "
    "acceleration\n"
    "    for virtual machines feature in exclusive mode.\n";
const char* const kNoteNoMemory =
    "   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual "
    "machine.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another "
    "time.\n";
const char* const kNoteSessionLock =
    "   NOTE: VM session lock error encountered.\n"
    "    TAVRO will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another "
    "time.\n";

const char* const kNoteHostDriver =
    "   NOTE: VirtualBox could not start the VM: its kernel driver is missing or not loaded.\n"
    "    The VM, its snapshots and the checkpoint are kept, and this job will be rescheduled "
    "for another time.\n";
const char* const kNoteHostService =
    "   NOTE: VirtualBox could not start the VM: its service (VBoxSVC) is not running or "
    "failed to start.\n"
    "    The VM, its snapshots and the checkpoint are kept, and this job will be rescheduled "
    "for another time.\n";
const char* const kNoteHostOther =
    "   NOTE: VirtualBox could not start the VM, and the VM wrote no log of this start: a "
    "problem of this computer, not of the job.\n"
    "    The VM, its snapshots and the checkpoint are kept, and this job will be rescheduled "
    "for another time.\n";

const char* const kReasonCleanup = "VM environment needed to be cleaned up.";
const char* const kReasonDriver = "Please update/recompile VirtualBox kernel drivers.";

// The tool's own error lines of an output (those it begins with
// "VBoxManage: error:"), joined: the rest of it may repeat names chosen
// elsewhere.
std::string error_lines(const std::string& output) {
    const std::string prefix = "VBoxManage: error:";
    std::string lines;
    for (size_t start = 0; start < output.size();) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        if (output.compare(start, prefix.size(), prefix) == 0) {
            lines.append(output, start, end - start).append("\n");
        }
        start = end + 1;
    }
    return lines;
}

// True when the text holds the number as a word of its own ("rc=-1908",
// "Error -1908 in"), not as a part of a longer one such as a UUID.
bool contains_number(const std::string& text, const char* number) {
    const size_t length = strlen(number);
    for (size_t at = text.find(number); at != std::string::npos; at = text.find(number, at + 1)) {
        bool starts = at == 0 || !isalnum(static_cast<unsigned char>(text[at - 1]));
        bool ends =
            at + length == text.size() || !isalnum(static_cast<unsigned char>(text[at + length]));
        if (starts && ends) return true;
    }
    return false;
}

bool names_missing_driver(const std::string& text) {
    return text.find("VERR_VM_DRIVER_NOT_INSTALLED") != std::string::npos ||
           text.find("Kernel driver not installed") != std::string::npos ||
           contains_number(text, "-1908");
}

// Tries of the temporary-exit marker, a second apart, before the process
// ends without it: a disk that stays full must not hold the task for ever.
const int kTemporaryExitTries = 60;

}  // namespace

HOST_START_FAILURE host_start_failure(const VM_CONTROLLER& vm) {
    if (!vm.start_attempted) return HOST_START_NONE;
    const std::string errors = error_lines(vm.start_output);
    // exec_log_tail holds this start's log only: launch empties it when the
    // start wrote none.
    if (names_missing_driver(errors) || names_missing_driver(vm.exec_log_tail)) {
        return HOST_START_DRIVER;
    }
    if (errors.find("Failed to create the VirtualBox object!") != std::string::npos ||
        errors.find("the VirtualBox COM server is not running or failed to start") !=
            std::string::npos) {
        return HOST_START_SERVICE;
    }
    // The VM process ended before it wrote a log of this start: nothing of
    // the task ran yet.
    if (!vm.start_wrote_log ||
        errors.find("terminated unexpectedly during startup") != std::string::npos) {
        return vm.start_driver_device_missing ? HOST_START_DRIVER : HOST_START_OTHER;
    }
    return HOST_START_NONE;
}

bool log_reports_guest_out_of_memory(const VM_CONTROLLER& vm) {
    return log_contains_any(vm, {"EXIT_OUT_OF_MEMORY"});
}

bool log_reports_no_memory(const VM_CONTROLLER& vm) {
    return log_contains_any(vm, {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY"});
}

bool log_reports_no_extensions(const VM_CONTROLLER& vm) {
    return log_contains_any(vm, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
}

bool log_reports_extensions_in_use(const VM_CONTROLLER& vm) {
    return log_contains_any(vm, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"});
}

bool log_reports_extensions_disabled(const VM_CONTROLLER& vm) {
    return log_contains_any(vm, {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED",
                                 "VERR_VMX_MSR_VMXON_DISABLED", "VERR_VMX_MSR_SMX_VMXON_DISABLED"});
}

bool is_session_lock_error(int code) {
    return code == SESSION_LOCK_ERROR;
}

LAUNCH_FAILURE_PLAN classify_launch_failure(int r, const VM_CONTROLLER& vm) {
    LAUNCH_FAILURE_PLAN plan;
    plan.code = r;
    if (r == RC_NEEDS_CLEANUP) {
        plan.row = 1;
        plan.note = kNoteCleanup;
        plan.finish = false;
        plan.reason = kReasonCleanup;
    } else if (r == RC_NOT_EXITED) {
        plan.row = 2;
        plan.note = kNoteAlreadyRunning;
        plan.finish = false;
        plan.reason = kReasonCleanup;
    } else if (r == RC_INVALID_PARAM) {
        plan.row = 3;
        plan.finish = false;
        plan.reason = "Please upgrade TAVRO to the latest version.";
    } else if (r == SERVICE_UNAVAILABLE_ERROR) {
        plan.row = 4;
        plan.note = kNoteServiceCrashed;
        plan.keep_vm = true;
        plan.code = RC_EXEC_FAILED;
    } else if (log_reports_extensions_disabled(vm)) {
        plan.row = 5;
        plan.note = kNoteExtensionsDisabled;
        plan.code = RC_EXEC_FAILED;
    } else if (log_reports_no_extensions(vm)) {
        plan.row = 6;
        plan.note = kNoteNoExtensions;
    } else if (log_reports_extensions_in_use(vm)) {
        plan.row = 7;
        plan.note = kNoteExtensionsInUse;
        plan.finish = false;
        plan.reason = "Forign VM Hypervisor locked hardware acceleration features.";
    } else if (log_reports_no_memory(vm)) {
        plan.row = 8;
        plan.note = kNoteNoMemory;
        plan.finish = false;
        plan.reason = "VM Hypervisor was unable to allocate enough memory to start VM.";
    } else if (is_session_lock_error(r)) {
        plan.row = 9;
        plan.note = kNoteSessionLock;
        plan.finish = false;
        plan.reason = kReasonCleanup;
    } else if (HOST_START_FAILURE host =
                   r == SERVICE_UNREACHABLE_ERROR ? HOST_START_SERVICE : host_start_failure(vm)) {
        // A host that cannot start VMs, or whose service stays out of reach
        // whatever the command, is no fault of the task: its VM,
        // snapshots, checkpoint and disk wait for the next run.
        plan.row = 11;
        plan.finish = false;
        if (host == HOST_START_DRIVER) {
            plan.note = kNoteHostDriver;
            plan.reason = kReasonDriver;
        } else if (host == HOST_START_SERVICE) {
            plan.note = kNoteHostService;
            plan.reason = "Communication with VM Hypervisor failed.";
        } else {
            plan.note = kNoteHostOther;
            plan.reason = "VM Hypervisor failed to start the VM.";
        }
    } else {
        plan.row = 10;
        plan.dump_logs = true;
    }
    return plan;
}

void launch_failure_procedure(SUPERVISOR& sup, int r) {
    char prefix[256];
    LAUNCH_FAILURE_PLAN plan = classify_launch_failure(r, sup.vm);
    RUN_VALUES& v = sup.values;
    if (plan.finish) {
        if (!plan.keep_vm) shut_down(sup.vm);
        write_checkpoint_file(v.elapsed_time, v.cpu_time, sup.vm);
        if (plan.note[0] != '\0') {
            fprintf(stderr, "%s\n%s", log_prefix(prefix, sizeof(prefix)), plan.note);
        }
        if (plan.dump_logs) dump_diagnostic_logs(sup.vm, true);
        tavro_finish(plan.code);
    }
    // Temporary exit: the VM stays as it is for the next run to find.
    if (sup.vm.machine_pid != 0) {
        tavro_post_progress_ex(v.cpu_time, v.last_checkpoint_time, v.current_fraction,
                               sup.vm.machine_pid, v.bytes_sent, v.bytes_received);
    }
    sleep_seconds(5);
    if (plan.note[0] != '\0') {
        fprintf(stderr, "%s\n%s", log_prefix(prefix, sizeof(prefix)), plan.note);
    }
    leave_temporarily(sup, plan.delay, plan.reason, false);
}

void leave_temporarily(SUPERVISOR& sup, int delay, const char* reason, bool notice) {
    int r = tavro_temporary_exit(delay, reason, notice);
    log_line("ERROR: Could not write 'tavro_temporary_exit' (%d); trying again every second.", r);
    auto& control = runtime_control_status();
    // A quit that led here is being carried out; only a later one ends the
    // tries early.
    const bool quitting = control.quit_requested != 0;
    const char* cause = "it could not be written in a minute of tries";
    for (int tries = 1; tries < kTemporaryExitTries; ++tries) {
        sleep_seconds(1);
        if (control.abort_requested) {
            if (!sup.vm.machine_ref.empty()) {
                restore_process_priority(sup.vm);
                shut_down(sup.vm);
                dump_diagnostic_logs(sup.vm, true);
            }
            tavro_finish(194);
        }
        tavro_temporary_exit(delay, reason, notice);
        // Nobody is left to read the marker, or the client wants the task
        // gone now: the VM is already as a temporary exit leaves it.
        if (control.heartbeat_lost) {
            cause = "the client is gone";
            break;
        }
        if (!quitting && control.quit_requested) {
            cause = "the task was told to quit";
            break;
        }
    }
    // The process ends all the same: the VM and its disk stay registered for
    // the next run, which the client starts as after any temporary exit.
    log_line("ERROR: Ending without 'tavro_temporary_exit' (%s): %s.",
             reason ? reason : "no reason", cause);
    tavro_end_without_marker();
}
