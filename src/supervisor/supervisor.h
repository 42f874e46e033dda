#pragma once

// The job supervisor: the program's entry, its start-up sequence and its
// supervision loop, with the job file, the checkpoint file, the guest
// hand-off and the diagnosis of failures.

#include <string>
#include <vector>

#include "records/task_init_data.h"
#include "vm/vm_controller.h"

// Version printed in the start-up line.
constexpr int KELVORN_MAJOR_VERSION = 7;
constexpr int KELVORN_MINOR_VERSION = 3;
constexpr int KELVORN_RELEASE = 26085;

// Delay, in seconds, of every temporary exit the supervisor takes.
constexpr int TEMPORARY_EXIT_DELAY = 86400;

// Status with which main returns when the job already ran its full length.
constexpr int JOB_ALREADY_COMPLETE_STATUS = 197;

constexpr const char* JOB_FILE_NAME = "vbox_job.xml";
constexpr const char* CHECKPOINT_FILE_NAME = "vbox_checkpoint.txt";
constexpr const char* PORT_FORWARD_FILE_NAME = "vbox_port_forward.xml";
constexpr const char* REMOTE_DESKTOP_FILE_NAME = "vbox_remote_desktop.xml";
constexpr const char* SHARED_DIRECTORY_NAME = "shared";

// The command-line values and the values the supervisor keeps for the whole
// run of the task.
struct RUN_VALUES {
    // From the command line.
    double trickle_interval = 0;
    double thread_count = 0;
    int image_number = 0;

    double elapsed_time = 0;
    double cpu_time = 0;
    double base_cpu_time = 0;
    double last_checkpoint_time = 0;
    double checkpoint_offset = 0;
    double current_fraction = 0;
    double last_status_report = 0;
    double last_trickle_time = 0;
    double bytes_sent = 0;
    double bytes_received = 0;
    int counter_countdown = 600;
    bool report_pending = false;
    int loop_count = 0;
};

// Everything the supervisor owns for the whole run.
struct SUPERVISOR {
    VM_CONTROLLER vm;
    TASK_INIT_DATA init_data;
    std::vector<std::string> copy_to_shared;
    std::string host_message;
    RUN_VALUES values;

    SUPERVISOR();
    SUPERVISOR(const SUPERVISOR&) = delete;
    SUPERVISOR& operator=(const SUPERVISOR&) = delete;
};

// ---- Entry ----

// Reads "--trickle", "--nthreads", "--vmimage" (each consuming the next
// argument) and "--register_only"; anything else is passed over. A value
// option given as the last argument sets its value to 0.
void scan_command_line(int argc, const char* const* argv, RUN_VALUES& values, VM_CONTROLLER& vm);

// The whole program: start-up, then the supervision loop. Returns only the
// status main returns (197); every other end leaves through the runtime.
int kelvorn_main(int argc, char** argv);

// ---- Job description file ----

// Reads the job file (default "vbox_job.xml", through a soft link if it is
// one) into the job fields of vm and appends each copy_to_shared entry.
// 0, RC_FOPEN_FAILED or RC_BAD_XML.
int parse_job_file(VM_CONTROLLER& vm, std::vector<std::string>& copy_to_shared,
                   const char* job_name = JOB_FILE_NAME);

// An entry may be copied into the shared directory only when it cannot name a
// path outside it: not absolute, and without a ".." component.
bool is_safe_shared_entry(const std::string& entry);

// Copies each safe entry E to "shared/E" unless that exists, logging the
// outcome; unsafe entries are refused with a log line.
void copy_files_to_shared(const std::vector<std::string>& copy_to_shared);

// Writes the line that refuses an unsafe copy_to_shared entry.
void log_unsafe_shared_entry(const std::string& entry);

// ---- Checkpoint file ----

// Replaces "vbox_checkpoint.txt" atomically with "%f %f %d %d\n" of the two
// times and vm's pf_host_port and desktop_port. Failures are silent.
void write_checkpoint_file(double elapsed_time, double cpu_time, const VM_CONTROLLER& vm);

// Reads "vbox_checkpoint.txt": the four values when all four convert, else
// all four 0 (both times, pf_host_port and desktop_port).
void read_checkpoint_file(double& elapsed_time, double& cpu_time, VM_CONTROLLER& vm);

// ---- Failure diagnosis ----

bool log_reports_guest_out_of_memory(const VM_CONTROLLER& vm);
bool log_reports_no_memory(const VM_CONTROLLER& vm);
bool log_reports_no_extensions(const VM_CONTROLLER& vm);
bool log_reports_extensions_in_use(const VM_CONTROLLER& vm);
bool log_reports_extensions_disabled(const VM_CONTROLLER& vm);
bool is_session_lock_error(int code);

// What a failed start shows of a host that cannot start VMs: its kernel
// driver missing, its service not running, or a start that ended before the
// VM wrote a log of it.
enum HOST_START_FAILURE {
    HOST_START_NONE = 0,
    HOST_START_DRIVER,
    HOST_START_SERVICE,
    HOST_START_OTHER,
};
HOST_START_FAILURE host_start_failure(const VM_CONTROLLER& vm);

// How a failed launch ends the task.
struct LAUNCH_FAILURE_PLAN {
    // The classifying row, 1 to 10, or 11: a start that failed for the host
    // (tested after row 9, before row 10).
    int row = 10;
    bool finish = true;      // final end; else a temporary exit
    bool keep_vm = false;    // skip the shut-down of a final end
    bool dump_logs = false;  // diagnostic block with the logs
    const char* note = "";
    const char* reason = "";
    int delay = TEMPORARY_EXIT_DELAY;
    int code = 0;  // the finish status
};

// Classifies the launch result r and the VM's log tail.
LAUNCH_FAILURE_PLAN classify_launch_failure(int r, const VM_CONTROLLER& vm);

// Ends the task after launch returned r != 0.
[[noreturn]] void launch_failure_procedure(SUPERVISOR& sup, int r);

// The end of a quit request or a dead client: the VM powered off and left
// registered, then a temporary exit without a reason.
[[noreturn]] void leave_at_quit(SUPERVISOR& sup);

// Ends the task through a temporary exit. When its marker file cannot be
// written (a full disk), going on would reach an end that deletes the VM and
// its disk; instead it says so and tries again every second, still honouring
// an abort. After a minute of tries, or once the client is gone or asks for
// the quit, the process ends without the marker, saying why.
[[noreturn]] void leave_temporarily(SUPERVISOR& sup, int delay, const char* reason, bool notice);

// ---- Guest hand-off ----

// The init data text the guest receives: the slot's "init_data.xml" byte for
// byte, or the six key=value lines. 0, or the code of the failed file read
// (text then empty).
int compose_guest_init_data(const TASK_INIT_DATA& init_data, const VM_CONTROLLER& vm,
                            std::string& text);
void send_guest_init_data(const TASK_INIT_DATA& init_data, VM_CONTROLLER& vm);
// 0 when the text went to the floppy channel, 1 when there is none.
int send_to_guest(VM_CONTROLLER& vm, const std::string& text);
void write_port_forward_file(const TASK_INIT_DATA& init_data, VM_CONTROLLER& vm);
void write_remote_desktop_file(const TASK_INIT_DATA& init_data, VM_CONTROLLER& vm);

// ---- Start-up ----

// Runs the start-up sequence: 0 when the VM is online and the guest served,
// or 197 when the job already ran its full length.
int run_startup(SUPERVISOR& sup, int argc, const char* const* argv);

// Offset of the first checkpoint from a random fraction: 0 to 599 seconds.
int checkpoint_offset_from(double fraction);

// The VM's CPU count as decimal text, from the init data's ncpus and the
// command line's thread count.
std::string cpu_count_text(double ncpus, double thread_count);

// VirtualBox versions this program refuses to run with.
bool is_incompatible_version(const std::string& version_text);

// Names the VM and its image files (machine_name, machine_description,
// disk_image_name, floppy_image_name).
void name_machine(VM_CONTROLLER& vm, const TASK_INIT_DATA& init_data, bool standalone,
                  int image_number);

// MD5 digest of the bytes, as 32 lower-case hexadecimal digits.
std::string md5_hex(const std::string& bytes);

// ---- Supervision loop ----

// What the supervision loop does to the VM, the runtime, the clock and the
// task's end. The program's own actions forward to the VM controller, the
// runtime, wall_clock and sleep_seconds; a test steps the loop with its own.
class LOOP_ACTIONS {
  public:
    virtual ~LOOP_ACTIONS() = default;

    virtual void poll_state(VM_CONTROLLER& vm, bool log_state);
    virtual int pause_machine(VM_CONTROLLER& vm);
    virtual int resume_machine(VM_CONTROLLER& vm);
    virtual int power_off(VM_CONTROLLER& vm);
    virtual void shut_down(VM_CONTROLLER& vm);
    virtual int take_snapshot(VM_CONTROLLER& vm, double elapsed_seconds);
    virtual void restore_process_priority(VM_CONTROLLER& vm);
    virtual int set_cable_connected(VM_CONTROLLER& vm, bool connected);
    virtual int read_bytes_sent(VM_CONTROLLER& vm, double& bytes);
    virtual int read_bytes_received(VM_CONTROLLER& vm, double& bytes);
    virtual double peak_machine_cpu_time(VM_CONTROLLER& vm);
    virtual int machine_exit_status(VM_CONTROLLER& vm, int& status);
    virtual void dump_diagnostic_logs(VM_CONTROLLER& vm, bool include_logs);

    virtual int post_progress(double cpu_time, double checkpoint_cpu_time, double fraction_done);
    virtual int post_progress_ex(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                 int other_pid, double bytes_sent, double bytes_received);
    virtual int checkpoint_due();
    // Leaves the runtime's protected section without ending the process.
    virtual void checkpoint_done();
    virtual int queue_trickle_up(const char* variety, const char* body);

    // The wall clock, and the rest at the end of an iteration.
    virtual double now();
    virtual void rest(double seconds);

    // The task's ends; neither returns.
    [[noreturn]] virtual void finish(int status);
    [[noreturn]] virtual void leave_temporarily(SUPERVISOR& sup, int delay, const char* reason,
                                                bool notice);
};

// leave_at_quit with the given actions: its end goes through
// actions.leave_temporarily.
void leave_at_quit(SUPERVISOR& sup, LOOP_ACTIONS& actions);

// One iteration of the loop with the given actions. Returns at the end of
// the iteration; an end of the task goes through actions.finish or
// actions.leave_temporarily.
void run_loop_iteration(SUPERVISOR& sup, LOOP_ACTIONS& actions);

// Runs the loop with the program's own actions until the task ends; never
// returns.
[[noreturn]] void run_supervision_loop(SUPERVISOR& sup);

// After a snapshot that succeeded: records its time, writes the checkpoint
// file and leaves the runtime's protected section without ever ending the
// process, so that a pending quit or abort reaches the loop's own steps.
void complete_checkpoint(SUPERVISOR& sup);
void complete_checkpoint(SUPERVISOR& sup, LOOP_ACTIONS& actions);

// The rest of one iteration that measured `measured` seconds.
struct ITERATION_PACE {
    double sleep = 0;      // seconds to sleep
    double increment = 0;  // elapsed time the iteration counts for
};
ITERATION_PACE pace_iteration(double measured);

// Reads the last number of the fraction-done file's last 32 bytes, clamped
// to 0..1, into fraction; leaves it alone when the file cannot be opened.
void read_fraction_done_file(double& fraction, const VM_CONTROLLER& vm);

// The CPU cap in percent, and the network throttle in kilobytes per second
// (-1 when neither byte-rate limit is set, else at least 1), that the
// preferences ask for.
int throttle_cpu_cap(const GLOBAL_PREFS& prefs);
int throttle_network_kilobytes(const GLOBAL_PREFS& prefs);
void apply_throttle_prefs(const TASK_INIT_DATA& init_data, VM_CONTROLLER& vm);
