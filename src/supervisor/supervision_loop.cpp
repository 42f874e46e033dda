#include <pthread.h>
#include <signal.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "os/clock.h"
#include "os/file_utils.h"
#include "os/log_prefix.h"
#include "runtime/tavro_runtime.h"
#include "supervisor/supervisor.h"

namespace {

// The rest at the end of an iteration, with the runtime's 0.1 s interval-timer
// signal held back: nothing is done during the rest, and taking the signal
// would wake the process ten times a second for nothing. A signal that came
// meanwhile is taken once, when the rest is over.
void rest(double seconds) {
    sigset_t alarm_only, previous;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    bool held = pthread_sigmask(SIG_BLOCK, &alarm_only, &previous) == 0;
    sleep_seconds(seconds);
    if (held) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

const char* const kUnmanageable = "VM job unmanageable, restarting later.";

void temporary_exit_unmanageable(SUPERVISOR& sup, LOOP_ACTIONS& act) {
    act.leave_temporarily(sup, TEMPORARY_EXIT_DELAY, kUnmanageable, false);
}

// The VM has stopped; decides how the task ends.
void handle_machine_offline(SUPERVISOR& sup, LOOP_ACTIONS& act) {
    VM_CONTROLLER& vm = sup.vm;
    if (log_reports_no_memory(vm)) {
        log_two_lines("NOTE: VirtualBox has failed to allocate enough memory to continue.",
                      "  This might be a temporary problem and so this job will be rescheduled for "
                      "another time.");
        act.restore_process_priority(vm);
        act.power_off(vm);
        act.leave_temporarily(sup, TEMPORARY_EXIT_DELAY,
                              "VM Hypervisor was unable to allocate enough memory.", false);
    }
    act.shut_down(vm);
    if (vm.is_crashed || vm.job_duration > sup.values.elapsed_time) {
        log_line("VM Premature Shutdown Detected.");
        act.dump_diagnostic_logs(vm, true);
        int status = 0;
        act.machine_exit_status(vm, status);
        act.finish(status != 0 ? status : 194);
    }
    log_line("Virtual machine exited.");
    act.dump_diagnostic_logs(vm, false);
    act.finish(0);
}

void take_checkpoint_if_due(SUPERVISOR& sup, LOOP_ACTIONS& act) {
    VM_CONTROLLER& vm = sup.vm;
    RUN_VALUES& v = sup.values;
    if (v.elapsed_time <
        vm.minimum_checkpoint_interval + v.last_checkpoint_time + v.checkpoint_offset) {
        return;
    }
    // Asked only now: each 1 enters the runtime's protected section, which
    // complete_checkpoint (or the end of the process) leaves again.
    if (act.checkpoint_due() != 1) return;
    if (v.checkpoint_offset > 0) v.checkpoint_offset = 0;
    int r = act.take_snapshot(vm, v.elapsed_time);
    if (r != 0) {
        log_line("ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (%d)",
                 r);
        act.power_off(vm);
        temporary_exit_unmanageable(sup, act);
    }
    complete_checkpoint(sup, act);
}

void write_status_report(const SUPERVISOR& sup) {
    const RUN_VALUES& v = sup.values;
    if (sup.vm.job_duration != 0) {
        log_line("Status Report: Job Duration: '%f'", sup.vm.job_duration);
    }
    if (v.elapsed_time != 0) {
        log_line("Status Report: Elapsed Time: '%f'", v.elapsed_time);
    }
    log_line("Status Report: CPU Time: '%f'", v.cpu_time);
    if (sup.init_data.global_preferences.daily_xfer_limit_mb != 0) {
        log_line("Status Report: Network Bytes Sent (Total): '%f'", v.bytes_sent);
        log_line("Status Report: Network Bytes Received (Total): '%f'", v.bytes_received);
    }
}

void reload_preferences(SUPERVISOR& sup) {
    log_line("Preference change detected");
    tavro_load_init_data_file();
    tavro_copy_init_data(sup.init_data);
    apply_throttle_prefs(sup.init_data, sup.vm);
    log_line("Checkpoint Interval is now %d seconds.",
             static_cast<int>(sup.init_data.checkpoint_period));
}

// Steps of a running (not suspended) task: resume, times, progress,
// checkpoint, trickle-up, preferences, completion.
void run_active_steps(SUPERVISOR& sup, LOOP_ACTIONS& act) {
    VM_CONTROLLER& vm = sup.vm;
    RUN_VALUES& v = sup.values;
    auto& control = runtime_control_status();

    if (vm.is_paused) {
        int r = act.resume_machine(vm);
        if (r != 0 && is_session_lock_error(r)) {
            log_line("ERROR: VM task failed to resume, rescheduling task for a later time.");
            act.power_off(vm);
            temporary_exit_unmanageable(sup, act);
        }
    }
    if (v.loop_count % 10 == 0) v.cpu_time = act.peak_machine_cpu_time(vm) + v.base_cpu_time;
    if (vm.job_duration != 0) {
        v.current_fraction = v.elapsed_time / vm.job_duration;
    } else if (!vm.fraction_done_filename.empty()) {
        read_fraction_done_file(v.current_fraction, vm);
    }
    if (v.current_fraction > 1) v.current_fraction = 1;
    // A report with new byte totals waiting for the box goes in its place:
    // posted just before it, this one would fill the box every second and
    // keep the totals from the client.
    if (!v.report_pending) {
        act.post_progress(v.cpu_time, v.last_checkpoint_time, v.current_fraction);
    }

    if (v.elapsed_time - v.last_status_report >= 6000) {
        v.last_status_report = v.elapsed_time;
        write_status_report(sup);
    }

    take_checkpoint_if_due(sup, act);

    if (v.trickle_interval != 0 && v.elapsed_time - v.last_trickle_time >= v.trickle_interval) {
        v.last_trickle_time = v.elapsed_time;
        log_line("Status Report: Trickle-Up Event.");
        char body[512];
        snprintf(body, sizeof(body), "<cpu_time>%f</cpu_time>", v.last_trickle_time);
        int r = act.queue_trickle_up("cpu_time", body);
        if (r != 0) {
            log_line("Sending Trickle-Up Event failed (%d).", r);
        }
    }

    if (control.reload_init_data) {
        control.reload_init_data = 0;
        reload_preferences(sup);
    }

    if (vm.job_duration != 0 && v.elapsed_time > vm.job_duration) {
        act.shut_down(vm);
        if (vm.enable_vesk_dataformat) {
            FILE* f = fopen_retry("output", "w");
            if (f != nullptr) {
                fwrite("Work Unit completed!\n", 1, 21, f);
                fclose(f);
            }
        }
        act.finish(0);
    }
}

}  // namespace

void LOOP_ACTIONS::poll_state(VM_CONTROLLER& vm, bool log_state) {
    ::poll_state(vm, log_state);
}
int LOOP_ACTIONS::pause_machine(VM_CONTROLLER& vm) {
    return ::pause_machine(vm);
}
int LOOP_ACTIONS::resume_machine(VM_CONTROLLER& vm) {
    return ::resume_machine(vm);
}
int LOOP_ACTIONS::power_off(VM_CONTROLLER& vm) {
    return ::power_off(vm);
}
void LOOP_ACTIONS::shut_down(VM_CONTROLLER& vm) {
    ::shut_down(vm);
}
int LOOP_ACTIONS::take_snapshot(VM_CONTROLLER& vm, double elapsed_seconds) {
    return ::take_snapshot(vm, elapsed_seconds);
}
void LOOP_ACTIONS::restore_process_priority(VM_CONTROLLER& vm) {
    ::restore_process_priority(vm);
}
int LOOP_ACTIONS::set_cable_connected(VM_CONTROLLER& vm, bool connected) {
    return ::set_cable_connected(vm, connected);
}
int LOOP_ACTIONS::read_bytes_sent(VM_CONTROLLER& vm, double& bytes) {
    return ::read_bytes_sent(vm, bytes);
}
int LOOP_ACTIONS::read_bytes_received(VM_CONTROLLER& vm, double& bytes) {
    return ::read_bytes_received(vm, bytes);
}
double LOOP_ACTIONS::peak_machine_cpu_time(VM_CONTROLLER& vm) {
    return ::peak_machine_cpu_time(vm);
}
int LOOP_ACTIONS::machine_exit_status(VM_CONTROLLER& vm, int& status) {
    return ::machine_exit_status(vm, status);
}
void LOOP_ACTIONS::dump_diagnostic_logs(VM_CONTROLLER& vm, bool include_logs) {
    ::dump_diagnostic_logs(vm, include_logs);
}
int LOOP_ACTIONS::post_progress(double cpu_time, double checkpoint_cpu_time, double fraction_done) {
    return tavro_post_progress(cpu_time, checkpoint_cpu_time, fraction_done);
}
int LOOP_ACTIONS::post_progress_ex(double cpu_time, double checkpoint_cpu_time,
                                   double fraction_done, int other_pid, double bytes_sent,
                                   double bytes_received) {
    return tavro_post_progress_ex(cpu_time, checkpoint_cpu_time, fraction_done, other_pid,
                                  bytes_sent, bytes_received);
}
int LOOP_ACTIONS::checkpoint_due() {
    return tavro_checkpoint_due();
}
void LOOP_ACTIONS::checkpoint_done() {
    tavro_checkpoint_done_without_exit();
}
int LOOP_ACTIONS::queue_trickle_up(const char* variety, const char* body) {
    return tavro_queue_trickle_up(variety, body);
}
double LOOP_ACTIONS::now() {
    return wall_clock();
}
void LOOP_ACTIONS::rest(double seconds) {
    ::rest(seconds);
}
void LOOP_ACTIONS::finish(int status) {
    tavro_finish(status);
}
void LOOP_ACTIONS::leave_temporarily(SUPERVISOR& sup, int delay, const char* reason, bool notice) {
    ::leave_temporarily(sup, delay, reason, notice);
}

void complete_checkpoint(SUPERVISOR& sup, LOOP_ACTIONS& actions) {
    RUN_VALUES& v = sup.values;
    v.last_checkpoint_time = v.elapsed_time;
    write_checkpoint_file(v.elapsed_time, v.cpu_time, sup.vm);
    // A quit or abort that came during the snapshot, or comes now, must not
    // end the process on the way out of the protected section: that would
    // skip the power-off and the temporary-exit marker, and an abort would
    // leave the VM registered. The loop's own quit and abort steps act on it
    // in the next iteration.
    actions.checkpoint_done();
}

void complete_checkpoint(SUPERVISOR& sup) {
    LOOP_ACTIONS actions;
    complete_checkpoint(sup, actions);
}

void leave_at_quit(SUPERVISOR& sup, LOOP_ACTIONS& act) {
    int signal_number = tavro_stop_signal();
    if (signal_number != 0) {
        log_line("Quit requested by signal %d: powering the VM off; the task will run again later.",
                 signal_number);
    }
    act.restore_process_priority(sup.vm);
    act.power_off(sup.vm);
    act.leave_temporarily(sup, TEMPORARY_EXIT_DELAY, nullptr, false);
}

void leave_at_quit(SUPERVISOR& sup) {
    LOOP_ACTIONS actions;
    leave_at_quit(sup, actions);
    // The program's own temporary exit never comes back.
    abort();
}

ITERATION_PACE pace_iteration(double measured) {
    ITERATION_PACE pace;
    double d = measured;
    if (d < 0 || d > 60) d = 0;
    double rest = 1 - d;
    if (rest > 0) {
        pace.sleep = rest;
        pace.increment = 1;
    } else {
        pace.increment = d;
    }
    return pace;
}

void run_loop_iteration(SUPERVISOR& sup, LOOP_ACTIONS& act) {
    VM_CONTROLLER& vm = sup.vm;
    RUN_VALUES& v = sup.values;
    auto& control = runtime_control_status();

    double iteration_start = act.now();
    v.loop_count += 1;
    act.poll_state(vm, true);

    if (control.heartbeat_lost || control.quit_requested) leave_at_quit(sup, act);
    if (control.abort_requested) {
        act.restore_process_priority(vm);
        act.shut_down(vm);
        act.dump_diagnostic_logs(vm, true);
        act.finish(194);
    }

    if (!vm.is_online) {
        handle_machine_offline(sup, act);
    } else if (log_reports_guest_out_of_memory(vm)) {
        log_line("ERROR: VM reports there is not enough memory to finish the task.");
        act.restore_process_priority(vm);
        act.dump_diagnostic_logs(vm, true);
        act.power_off(vm);
        act.finish(205);
    }

    if (control.is_suspended) {
        if (!vm.is_paused) {
            int r = act.pause_machine(vm);
            if (r != 0 && is_session_lock_error(r)) {
                log_line("ERROR: VM task failed to pause, rescheduling task for a later time.");
                act.power_off(vm);
                temporary_exit_unmanageable(sup, act);
            }
        }
    } else {
        run_active_steps(sup, act);
    }

    if (vm.enable_network) {
        if (control.network_paused && !vm.network_off) {
            act.set_cable_connected(vm, false);
        } else if (!control.network_paused && vm.network_off) {
            act.set_cable_connected(vm, true);
        }
    }

    if (sup.init_data.global_preferences.daily_xfer_limit_mb != 0 && vm.enable_network &&
        !vm.is_paused) {
        v.counter_countdown -= 1;
        if (v.counter_countdown <= 0) {
            v.counter_countdown = 600;
            double total = 0;
            if (act.read_bytes_sent(vm, total) == 0 && total != v.bytes_sent) {
                v.bytes_sent = total;
                v.report_pending = true;
            }
            total = 0;
            if (act.read_bytes_received(vm, total) == 0 && total != v.bytes_received) {
                v.bytes_received = total;
                v.report_pending = true;
            }
        }
    }

    if (v.report_pending) {
        int r = act.post_progress_ex(v.elapsed_time, v.last_checkpoint_time, v.current_fraction,
                                     vm.machine_pid, v.bytes_sent, v.bytes_received);
        if (r == 0) v.report_pending = false;
    }

    ITERATION_PACE pace = pace_iteration(act.now() - iteration_start);
    if (pace.sleep > 0) act.rest(pace.sleep);
    if (!control.is_suspended && !vm.is_paused) v.elapsed_time += pace.increment;
}

void run_supervision_loop(SUPERVISOR& sup) {
    LOOP_ACTIONS actions;
    for (;;) run_loop_iteration(sup, actions);
}

void read_fraction_done_file(double& fraction, const VM_CONTROLLER& vm) {
    // The guest writes this file: only a regular one is read, and only its
    // last 32 bytes, which hold the latest value.
    std::string text;
    if (load_file_string(vm.fraction_done_filename.c_str(), text, 32, true) != 0) return;
    double value = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        double number;
        // "nan" and "inf" convert too, but are no fraction to report.
        if (sscanf(line.c_str(), "%lf", &number) == 1 && std::isfinite(number)) value = number;
    }
    if (value < 0) value = 0;
    if (value > 1) value = 1;
    fraction = value;
}

int throttle_cpu_cap(const GLOBAL_PREFS& prefs) {
    double cap = prefs.cpu_usage_limit;
    if (cap == 0) cap = 100;
    if (cap < 1) cap = 1;
    return static_cast<int>(cap);
}

int throttle_network_kilobytes(const GLOBAL_PREFS& prefs) {
    // The smaller of the two limits that are set.
    double rate = prefs.max_bytes_sec_up;
    if (prefs.max_bytes_sec_down != 0 && (rate == 0 || rate > prefs.max_bytes_sec_down)) {
        rate = prefs.max_bytes_sec_down;
    }
    if (rate == 0) return -1;
    double kilobytes = rate / 1024;
    // 0 would mean "no limit" to set_network_throttle: a limit below 1 KB/s
    // still throttles, at the smallest rate that can be set.
    if (kilobytes < 1) return 1;
    // Beyond the int range (or not a number): as good as no limit, but cut
    // to a value the conversion can hold.
    if (!(kilobytes < static_cast<double>(INT_MAX))) return INT_MAX;
    return static_cast<int>(kilobytes);
}

void apply_throttle_prefs(const TASK_INIT_DATA& init_data, VM_CONTROLLER& vm) {
    set_cpu_cap(vm, throttle_cpu_cap(init_data.global_preferences));
    int kilobytes = throttle_network_kilobytes(init_data.global_preferences);
    if (kilobytes >= 0) set_network_throttle(vm, kilobytes);
}
