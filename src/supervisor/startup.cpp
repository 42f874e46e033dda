/*
 * Takes the task from its command line to an online VM, then hands it to the supervision loop.
 * run_startup fills one SUPERVISOR step by step, and the order matters: arguments shape the
 * runtime options, the job file comes before the shared folder, and the checkpoint times decide
 * how the VM is launched. Conditions that may pass later end in leave_temporarily and an unusable
 * job file in tavro_finish; neither returns, so the code below each such call can rely on the
 * check having passed.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "os/clock.h"
#include "os/file_utils.h"
#include "os/log_prefix.h"
#include "os/random.h"
#include "runtime/tavro_runtime.h"
#include "supervisor/supervisor.h"
#include "xml/error_codes.h"

namespace {

// Seeds rand() from the disk image's modification time and the current time,
// so that tasks started at the same moment still draw different offsets.
void seed_random_generator() {
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    struct stat info;
    if (stat("vm_image.vdi", &info) == 0) {
        uint32_t modified = static_cast<uint32_t>(info.st_mtime);
        // Unsigned multiplication wraps modulo 2^32, so a product too large for 32 bits is well
        // defined.
        srand(static_cast<unsigned>(modified * now));
    } else {
        srand(static_cast<unsigned>(now));
    }
}

// Needs parse_job_file to have run, since that fills copy_to_shared. Each refusal clears
// enable_shared_directory and also sets withdraw_shared_directory, so that a folder given to the
// VM by an earlier run is covered too.
void prepare_shared_directory(SUPERVISOR& sup) {
    if (!sup.vm.enable_shared_directory) return;
    // A link is refused whatever it points to, so this test comes before the existence and
    // directory tests.
    if (is_symbolic_link(SHARED_DIRECTORY_NAME)) {
        // The guest's view must stay inside the slot, also for a VM that an
        // earlier run gave the folder.
        log_line("'shared' is a symbolic link; the VM gets no shared directory.");
        sup.vm.enable_shared_directory = false;
        sup.vm.withdraw_shared_directory = true;
        return;
    }
    if (file_exists(SHARED_DIRECTORY_NAME)) {
        if (!is_directory(SHARED_DIRECTORY_NAME)) {
            log_line("'shared' exists but is not a directory.");
            sup.vm.enable_shared_directory = false;
            sup.vm.withdraw_shared_directory = true;
            return;
        }
    } else {
        int r = make_directory(SHARED_DIRECTORY_NAME);
        if (r != 0) {
            log_line("couldn't created shared directory: %s.", error_text(r));
        }
    }
    if (!sup.copy_to_shared.empty()) copy_files_to_shared(sup.copy_to_shared);
}

}  // namespace

int checkpoint_offset_from(double fraction) {
    // The cast drops the fractional part: 0.5 gives 50000, and 50000 % 600 is 200.
    int scaled = static_cast<int>(fraction * 100000.0);
    int offset = scaled % 600;
    // In C++ the remainder takes the sign of the dividend, so a negative fraction would give -599
    // to 0; flipping the sign keeps the result within 0 to 599.
    return offset < 0 ? -offset : offset;
}

std::string cpu_count_text(double ncpus, double thread_count) {
    if (ncpus > 1 || thread_count > 1) {
        // A non-zero thread_count wins even when it is the smaller: ncpus 4 with thread_count 2
        // gives "2". Without one, ncpus is rounded up, so 2.5 gives "3".
        double count = thread_count != 0 ? std::ceil(thread_count) : std::ceil(ncpus);
        char text[64];
        snprintf(text, sizeof(text), "%d", static_cast<int>(count));
        return text;
    }
    return "1";
}

bool is_incompatible_version(const std::string& version_text) {
    // The numbers are searched for anywhere in the text, so a build suffix after them does not
    // hide a match. An empty text matches none of them.
    return version_text.find("4.2.6") != std::string::npos ||
           version_text.find("4.2.18") != std::string::npos ||
           version_text.find("4.3.0") != std::string::npos;
}

void name_machine(VM_CONTROLLER& vm, const TASK_INIT_DATA& init_data, bool standalone,
                  int image_number) {
    char text[512];
    vm.machine_name = "tavro_";
    vm.disk_image_name = "vm_image.vdi";
    // A standalone run has fixed names and returns early, so image_number has no effect on it.
    if (standalone) {
        vm.machine_name += "standalone";
        vm.machine_description = "standalone";
        if (vm.enable_floppyio) {
            snprintf(text, sizeof(text), "%s.%s", "vm_floppy", "img");
            vm.floppy_image_name = text;
        }
        return;
    }
    // The digest depends on the result name alone, so a later run of the same task arrives at the
    // same machine name. Sixteen of its 32 digits are kept, which makes the name 22 characters
    // long however long the result name is.
    vm.machine_name += md5_hex(init_data.result_name).substr(0, 16);
    vm.machine_description = init_data.result_name;
    if (image_number != 0) {
        snprintf(text, sizeof(text), "%s_%d.%s", "vm_image", image_number, "vdi");
        vm.disk_image_name = text;
    }
    // The floppy image is numbered by slot, the disk by image_number: slot 3 with image 2 gives
    // "vm_floppy_3.img" and "vm_image_2.vdi".
    if (vm.enable_floppyio) {
        snprintf(text, sizeof(text), "%s_%d.%s", "vm_floppy", init_data.slot, "img");
        vm.floppy_image_name = text;
    }
}

int run_startup(SUPERVISOR& sup, int argc, const char* const* argv) {
    VM_CONTROLLER& vm = sup.vm;
    RUN_VALUES& v = sup.values;

    scan_command_line(argc, argv, v, vm);

    RUNTIME_OPTIONS options{};
    options.hold_slot_lock = 1;
    options.watch_heartbeat = 1;
    options.handle_control = 1;
    // Depends on trickle_interval, so the command line has to be scanned before the runtime
    // starts.
    options.allow_trickle_ups = v.trickle_interval > 0 ? 1 : 0;
    tavro_runtime_start(options);
    tavro_copy_init_data(sup.init_data);

    log_line("kelvorn (%d.%d.%d): starting", KELVORN_MAJOR_VERSION, KELVORN_MINOR_VERSION,
             KELVORN_RELEASE);

    // The client made this slot but its run went wrong: a standalone run here
    // could take the task's VM for its own. Nothing is touched until a later
    // run finds the init data good again.
    int setup_failure = tavro_client_setup_failure();
    if (setup_failure != 0 && tavro_client_segment_failed()) {
        log_line(
            "ERROR: The client's shared memory could not be attached (%d); the VM is left as it "
            "is until a later run.",
            setup_failure);
        leave_temporarily(sup, TEMPORARY_EXIT_DELAY,
                          "Client's shared memory could not be attached.", false);
    } else if (setup_failure != 0) {
        log_line(
            "ERROR: The slot's init data file could not be used (%d); the VM is left as it is "
            "until a later run.",
            setup_failure);
        leave_temporarily(sup, TEMPORARY_EXIT_DELAY, "Init data file could not be read.", false);
    }

    // Every path the VM controller gives VirtualBox lies below the slot's:
    // without it they would name places at the root of the file system.
    std::string slot;
    if (!slot_directory(slot)) {
        log_line("ERROR: The slot directory's path cannot be read (%s); nothing is touched.",
                 strerror(errno));
        leave_temporarily(sup, TEMPORARY_EXIT_DELAY, "The slot directory's path cannot be read.",
                          false);
    }

    seed_random_generator();
    int offset = checkpoint_offset_from(random_fraction());
    // Delays only the first checkpoint: the loop adds it to the minimum interval and sets it to 0
    // once a checkpoint is due. With an interval of 600 and an offset of 200, the first waits 800
    // seconds and later ones 600.
    v.checkpoint_offset = offset;
    log_line("Feature: Checkpoint interval offset (%d seconds)", offset);
    if (v.trickle_interval > 0) {
        log_line("Feature: Enabling trickle-ups (Interval: %f)", v.trickle_interval);
    }

    if (prepare_environment(vm) != 0) {
        log_line("Could not detect VM Hypervisor. Rescheduling execution for a later date.");
        leave_temporarily(sup, TEMPORARY_EXIT_DELAY, "Detection of VM Hypervisor failed.", false);
    }
    if (!vm.version_text.empty()) {
        log_line("Detected: VirtualBox %s", vm.version_text.c_str());
    }
    std::string app_info = std::string(sup.init_data.project_dir) + "/app_info.xml";
    if (file_exists(app_info.c_str())) {
        log_line("Detected: Anonymous Platform Enabled");
    }
    if (sup.init_data.using_sandbox) {
        log_line("Detected: Sandbox Configuration Enabled");
    }
    if (sup.init_data.vbox_window || tavro_standalone_mode()) {
        log_line("Detected: Headless Mode Disabled");
        vm.run_headless = false;
    }
    if (sup.init_data.using_sandbox && sup.init_data.vbox_window) {
        log_two_lines("Invalid configuration detected.",
                      "NOTE: TAVRO cannot be installed as a service and run VirtualBox in headfull "
                      "mode at the same time.");
        leave_temporarily(sup, TEMPORARY_EXIT_DELAY, "Incompatible configuration detected.", false);
    }
    if (is_incompatible_version(vm.version_text)) {
        log_line("Incompatible version of VirtualBox detected. Please upgrade to a later version.");
        // The one temporary exit in the start-up that passes true for notice; waiting alone does
        // not cure this, the user has to upgrade.
        leave_temporarily(sup, TEMPORARY_EXIT_DELAY,
                          "Incompatible version of VirtualBox detected; please upgrade.", true);
    }
    // On failure host_message serves as the reason given for the temporary exit.
    if (!check_host_ready(vm, sup.host_message)) {
        log_line(
            "Could not communicate with VM Hypervisor. Rescheduling execution for a later date.");
        leave_temporarily(sup, TEMPORARY_EXIT_DELAY, sup.host_message.c_str(), false);
    }

    int r = parse_job_file(vm, sup.copy_to_shared);
    if (r != 0) {
        log_line("can't parse job file: %d", r);
        // A final end with the parse error as status, unlike the temporary exits around it.
        tavro_finish(r);
    }
    log_line("Detected: Minimum checkpoint interval (%f seconds)", vm.minimum_checkpoint_interval);

    prepare_shared_directory(sup);

    name_machine(vm, sup.init_data, tavro_standalone_mode(), v.image_number);
    vm.cpu_count = cpu_count_text(sup.init_data.ncpus, v.thread_count);

    read_checkpoint_file(v.elapsed_time, v.cpu_time, vm);
    // The loop computes cpu_time as the VM's peak CPU time plus this base, which carries over the
    // work of earlier runs: a base of 1000 and a peak of 50 report 1050.
    v.base_cpu_time = v.cpu_time;
    v.last_checkpoint_time = v.cpu_time;

    // A job_duration of 0 means no fixed length. Returning here, before launch, means that no VM
    // is started for a finished job.
    if (vm.job_duration != 0 && v.elapsed_time > vm.job_duration) {
        return JOB_ALREADY_COMPLETE_STATUS;
    }

    // The second argument is true only when the checkpoint file gave a CPU time above 0, that is,
    // when an earlier run left work to continue.
    r = launch(vm, v.cpu_time > 0);
    if (vm.restored_nothing) {
        // The checkpoint file outlived the VM's snapshots: the job's work
        // starts over, and so do its times, or a job of fixed length would
        // end early.
        log_line(
            "NOTE: The VM has no snapshot to restore; the job starts from the beginning, with its "
            "elapsed and CPU times reset.");
        v.elapsed_time = 0;
        v.cpu_time = 0;
        v.base_cpu_time = 0;
        v.last_checkpoint_time = 0;
    }
    if (r != 0) launch_failure_procedure(sup, r);

    log_line("Reporting VM Process ID to TAVRO.");
    tavro_post_progress_ex(v.cpu_time, v.last_checkpoint_time, v.current_fraction, vm.machine_pid,
                           v.bytes_sent, v.bytes_received);

    // On the monotonic clock, so that a step of the time of day during the
    // start neither ends the wait at once nor stretches it.
    double deadline = monotonic_clock() + 300;
    // Bound by reference, because a copy would not show a quit or a lost heartbeat that arrives
    // during the wait.
    auto& control = runtime_control_status();
    do {
        poll_state(vm, false);
        // A VM that is online but still restoring does not count as ready.
        if (vm.is_online && !vm.is_restoring) break;
        if (control.quit_requested || control.heartbeat_lost) leave_at_quit(sup);
        sleep_seconds(1);
    } while (monotonic_clock() <= deadline);

    lower_process_priority(vm);
    poll_state(vm, true);
    if (monotonic_clock() >= deadline) {
        log_two_lines("NOTE: VM failed to enter an online state within the timeout period.",
                      "  This might be a temporary problem and so this job will be rescheduled for "
                      "another time.");
        restore_process_priority(vm);
        // Powered off rather than shut down for good, because the task is to run again later.
        power_off(vm);
        leave_temporarily(sup, TEMPORARY_EXIT_DELAY,
                          "VM Hypervisor failed to enter an online state in a timely fashion.",
                          false);
    }

    send_guest_init_data(sup.init_data, vm);
    write_port_forward_file(sup.init_data, vm);
    write_remote_desktop_file(sup.init_data, vm);

    // Written after the port files because it also records pf_host_port and desktop_port. After a
    // launch that restored nothing, it replaces the old times with zeros.
    write_checkpoint_file(v.elapsed_time, v.cpu_time, vm);

    // Makes the loop's first active iteration reload the preferences, which is where the CPU cap
    // and network throttle get applied; the start-up does not call apply_throttle_prefs itself.
    runtime_control_status().reload_init_data = 1;
    return 0;
}

int kelvorn_main(int argc, char** argv) {
    SUPERVISOR sup;
    int status = run_startup(sup, argc, argv);
    if (status != 0) return status;
    // Never returns, so sup stays alive until the process ends and no return statement follows.
    run_supervision_loop(sup);
}
