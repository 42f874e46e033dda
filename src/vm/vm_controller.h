#pragma once

// The VM controller: one VM_CONTROLLER per task knows the VM's names, files,
// job settings and last known state, and turns every operation on the VM into
// VBoxManage commands run through vbm_popen.

#include <cstdint>
#include <string>

class FloppyIO;

// VirtualBox's own result codes, as printed by VBoxManage in parentheses.
constexpr int32_t SESSION_LOCK_ERROR = static_cast<int32_t>(0x80BB0007u);
constexpr int32_t SERVICE_UNREACHABLE_ERROR = static_cast<int32_t>(0x80080005u);
constexpr int32_t SERVICE_UNAVAILABLE_ERROR = static_cast<int32_t>(0x800706BAu);

// The VirtualBox environment needs cleaning up before the task can run.
constexpr int RC_NEEDS_CLEANUP = -1000;

// The VM of a run without a client; no other VM is ever removed by such a run.
constexpr char STANDALONE_MACHINE_NAME[] = "tavro_standalone";

// Guest-log time stamp at the start of a VirtualBox log line ("%d:%d:%d.%d").
struct GUEST_LOG_STAMP {
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    int fraction = 0;
};

// What the echo of guest-log lines into the task's log has used of its
// budget: lines in the current minute (from window_start, on the monotonic
// clock) and in the whole run.
struct GUEST_ECHO_BUDGET {
    bool window_open = false;
    double window_start = 0;
    int window_lines = 0;
    bool window_note_written = false;
    long total_lines = 0;
    bool total_note_written = false;
};

// What a stat of a file tells of its content: any write changes the size or
// the change times, a replacement the inode.
struct FILE_STAMP {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    long long size = -1;
    long long modified_ns = 0;
    long long changed_ns = 0;
};

// Where the last incremental copy of a log file stopped, so that the next copy
// appends only what the source gained since.
// The slot's copy of a VM log keeps the log's latest bytes only: once a
// copy would grow past LOG_COPY_LIMIT it starts again from the log's last
// LOG_COPY_KEEP bytes.
constexpr long long LOG_COPY_LIMIT = 8LL << 20;
constexpr long long LOG_COPY_KEEP = 4LL << 20;

struct LOG_COPY_STATE {
    bool valid = false;
    unsigned long long source_device = 0;
    unsigned long long source_inode = 0;
    unsigned long long dest_device = 0;
    unsigned long long dest_inode = 0;
    long long source_offset = 0;  // bytes of the source copied so far
    long long copied_size = 0;    // size of the copy
    // The last bytes copied: a source rewritten in place no longer has them.
    int mark_length = 0;
    char mark[64] = {};
    // The source as it stood when the mark was last found in it: while it
    // stands so, it has not been rewritten.
    bool source_checked = false;
    FILE_STAMP checked_source;
    // The last copy left the destination as it was, which dest_now describes.
    bool untouched = false;
    FILE_STAMP dest_now;
    // The tail last read from the copy, and the copy as it stood before.
    bool tail_loaded = false;
    FILE_STAMP tail_source;
    std::string tail;
};

// What poll_state keeps to decide whether VirtualBox must be asked for the
// VM's state: one question costs the host far more than a look at the VM's
// log, which has a line for each change of state.
struct STATE_WATCH {
    bool query_requested = true;  // a command that may change the state was sent
    bool answered = false;        // a question has been answered
    double answered_at = 0;       // monotonic time of the last answer
    std::string answered_word;    // the state word of the last answer
    bool log_known = false;       // the log below has been looked at
    unsigned long long log_device = 0;
    unsigned long long log_inode = 0;
    long long log_offset = 0;  // bytes of the log looked at
    std::string partial_line;  // the start of a line the log has not ended yet
};

// poll_state asks VirtualBox at least this often, whatever the log shows.
constexpr double STATE_QUERY_INTERVAL = 30;

struct VM_CONTROLLER {
    std::string vbox_user_home;
    std::string version_text;
    FloppyIO* floppy_channel = nullptr;  // owned; deleted with the record
    std::string exec_log_tail;
    GUEST_LOG_STAMP last_guest_log_stamp;
    GUEST_ECHO_BUDGET guest_echo;
    // The tail and the stamp as the last echo of the guest's lines left them.
    bool guest_log_scanned = false;
    std::string scanned_log_tail;
    GUEST_LOG_STAMP scanned_log_stamp;
    std::string machine_name;
    std::string machine_description;
    std::string machine_ref;
    std::string cpu_count;
    std::string vm_disk_controller_type = "ide";
    std::string vm_disk_controller_model = "PIIX4";
    std::string os_name;
    std::string memory_size_mb;
    std::string disk_image_name;
    std::string floppy_image_name;
    double job_duration = 0;
    double peak_cpu_time = 0;
    double minimum_checkpoint_interval = 600.0;
    std::string fraction_done_filename;
    bool is_paused = false;
    bool network_off = false;
    bool is_online = false;
    bool is_saving = false;
    bool is_restoring = false;
    bool is_crashed = false;
    bool enable_vesk_dataformat = false;
    bool enable_shared_directory = false;
    // The job asks for the shared directory but the slot's "shared" is not a
    // directory of its own: a VM made by an earlier run loses its folder.
    bool withdraw_shared_directory = false;
    bool enable_floppyio = false;
    bool enable_remotedesktop = false;
    bool enable_network = false;
    bool register_only = false;
    int pf_host_port = 0;
    int pf_guest_port = 0;
    int desktop_port = 0;
    bool run_headless = true;
    int machine_pid = 0;

    // Progress of the incremental copy of the VM's execution log into the slot.
    LOG_COPY_STATE machine_log_copy;
    STATE_WATCH state_watch;

    // What the last start_machine leaves for the diagnosis of its failure:
    // what "startvm" printed, whether the VM wrote a log of this start (the
    // log of an earlier start does not count), and whether the kernel
    // driver's device was missing then.
    bool start_attempted = false;
    std::string start_output;
    bool start_wrote_log = false;
    bool start_driver_device_missing = false;
    // The last revert_to_snapshot found no snapshot to restore: the VM
    // starts from its disk as it stands, not from a checkpoint.
    bool restored_nothing = false;

    VM_CONTROLLER() = default;
    ~VM_CONTROLLER();
    VM_CONTROLLER(const VM_CONTROLLER&) = delete;
    VM_CONTROLLER& operator=(const VM_CONTROLLER&) = delete;
};

// ---- Command runner ----

// Quotes a value for the shell so that it reaches the tool as one literal
// argument, an empty value included: 'text', with ' written as '\''.
std::string shell_quote(const std::string& value);

// Runs "VBoxManage -q " + command (command is replaced by that whole line)
// through the shell with standard error merged, retrying transient codes (and
// any failure with retry_failures), at most six attempts; an attempt that
// times out ends the call with RC_TIMEOUT. Returns the last attempt's result
// (see vbm_attempt_result). timeout: seconds per attempt; 0 means a ceiling of
// an hour, for commands that may legitimately take long. output holds at
// most about 1 MB of what the last attempt printed (its head and tail); a
// trace record and the error block carry at most about 64 KB of it.
int vbm_popen(std::string& command, std::string& output, const char* item, bool log_error,
              bool retry_failures, int timeout, bool log_trace);

// One attempt of command_line; kills the attempt's process group and returns
// RC_TIMEOUT when it outlives its timeout (0: an hour), else the result of
// vbm_attempt_result. Reads all the tool prints and keeps its first and last
// 512 KB, with a line "[... N bytes of output left out ...]" for each part
// it cut; the first block of error lines is kept wherever it falls.
int vbm_capture(const std::string& command_line, std::string& output, int timeout);

// Derives the result code from the tool's error lines (those beginning with
// "VBoxManage: error:"): the number of the first "Details: code NAME (0x...)"
// line, else the first "(0x..." number in them; SERVICE_UNREACHABLE_ERROR
// when they say the VirtualBox object could not be created because the COM
// server is not running or failed to start (whatever code they print);
// SERVICE_UNAVAILABLE_ERROR when one of them holds "RPC_S_SERVER_UNAVAILABLE".
int32_t vbm_result_code(const std::string& output);

// The result of an attempt whose shell ended with wait_status (as waitpid
// gives it): vbm_result_code when that is not 0, else the negated exit
// status, or -(128 + N) for a tool killed by signal N. A tool that fails
// without printing a code (a usage error, a missing tool: -127) thus never
// reads as success.
int32_t vbm_attempt_result(const std::string& output, int wait_status);

// True when one of the tool's own error lines holds needle; the rest of an
// output repeats names and values chosen outside the program.
bool vbm_error_lines_contain(const std::string& output, const char* needle);

void append_trace_log(const std::string& command_line, const std::string& output, int result);
void append_replay_log(const std::string& command_line);

// ---- Provisioning ----

enum PORT_PURPOSE { PORT_REMOTE_DESKTOP, PORT_FORWARDING };

int check_registration(VM_CONTROLLER& vm);
bool disk_already_registered(VM_CONTROLLER& vm);
int remove_stale_registration(VM_CONTROLLER& vm);
bool has_machine_file(VM_CONTROLLER& vm);
int register_machine(VM_CONTROLLER& vm);
int create_machine(VM_CONTROLLER& vm);
int deregister_machine(VM_CONTROLLER& vm, bool delete_media);
// Sets network_off first. A VM that is off gets "modifyvm --cableconnected1";
// a running one (is_online) "controlvm setlinkstate1", since it holds its
// session and cannot be modified.
int set_cable_connected(VM_CONTROLLER& vm, bool connected);
bool has_extension_pack(VM_CONTROLLER& vm);
int pick_free_port(VM_CONTROLLER& vm, PORT_PURPOSE purpose);
int prune_snapshots(VM_CONTROLLER& vm, bool delete_all);

// ---- Runtime control ----

int launch(VM_CONTROLLER& vm, bool restore);
int start_machine(VM_CONTROLLER& vm);
// Reports a VM process that is gone, asks VirtualBox for the state when
// state_query_due says so (applying the answer as apply_state_answer), then
// reads the VM's log tail and echoes the guest's new lines.
void poll_state(VM_CONTROLLER& vm, bool log_state);
// Has the next poll ask VirtualBox: a command that may change the VM's state
// was sent.
void request_state_query(VM_CONTROLLER& vm);
// Whether the VM's state must be asked now (now: monotonic seconds): a
// question was requested or has not been answered yet; with log_state, the
// last answer is not the last state logged; the last answer was a
// state on its way to another (neither running nor paused) or is
// STATE_QUERY_INTERVAL old; the VM's process id is unknown or its process is
// gone; the VM's log cannot be read (a regular file, never through a link),
// was replaced or rotated, grew by more than can be looked at in one go, or
// has a new line of the VM's or the console's state machine. Looks at what
// the log gained since the last call, a bounded read.
bool state_query_due(VM_CONTROLLER& vm, bool log_state, double now);
// Applies the result and output of "showvminfo --machinereadable" as poll_state
// does: the flags, and with log_state the change messages. An answer with a
// state is recorded at now; false for one without (asked again next time).
bool apply_state_answer(VM_CONTROLLER& vm, int result, const std::string& output, bool log_state,
                        double now);
int pause_machine(VM_CONTROLLER& vm);
int resume_machine(VM_CONTROLLER& vm);
// Polls the state first, so that out-of-date flags neither skip the
// power-off of a running VM nor fail that of a stopped one; a VM whose
// process still lives a few seconds after a reading said it is off is
// powered off all the same. Waits up to 300 s (monotonic) for it to stop.
int power_off(VM_CONTROLLER& vm);
void shut_down(VM_CONTROLLER& vm);
int take_snapshot(VM_CONTROLLER& vm, double elapsed_seconds);
int revert_to_snapshot(VM_CONTROLLER& vm);
void restore_process_priority(VM_CONTROLLER& vm);
void lower_process_priority(VM_CONTROLLER& vm);
int set_network_throttle(VM_CONTROLLER& vm, int kilobytes);
int set_cpu_cap(VM_CONTROLLER& vm, int percent);
int read_bytes_received(VM_CONTROLLER& vm, double& bytes);
int read_bytes_sent(VM_CONTROLLER& vm, double& bytes);
double peak_machine_cpu_time(VM_CONTROLLER& vm);
int machine_exit_status(VM_CONTROLLER& vm, int& status);

// The state word that poll_state compares against when logging changes; one
// per process, "poweroff" at start.
const std::string& last_machine_state();
void reset_last_machine_state();

// ---- Hypervisor environment and logs ----

int prepare_environment(VM_CONTROLLER& vm);
bool is_virtualbox_newer(const VM_CONTROLLER& vm, int major, int minor, int release);
// The three numbers at the start of version_text ("6.1.50_Ubuntur161033":
// 6, 1, 50); false when version_text does not begin with three numbers.
bool virtualbox_version(const VM_CONTROLLER& vm, int numbers[3]);
// The version line of a "--version" output; see prepare_environment.
std::string version_line(const std::string& output, bool log_others);
// Also takes the host as not ready when the output carries the banner of a
// missing kernel driver, Oracle's or Debian's.
bool check_host_ready(VM_CONTROLLER& vm, std::string& reason);
// True when /dev/vboxdrv, the kernel driver's device, is known to be absent
// (a failed look that is not "no such file" does not count).
bool driver_device_missing();
// VirtualBox's home when VBOX_USER_HOME is not set, for the user whose home
// directory is home: home"/.VirtualBox" when that is a directory (links
// followed), else xdg_config_home"/VirtualBox" when that variable is set and
// not empty, else home"/.config/VirtualBox".
std::string default_vbox_user_home(const std::string& home, const char* xdg_config_home);
// The home directory of the first account with this uid in the text of a
// passwd file, or "" when there is none.
std::string passwd_home(const std::string& passwd_text, unsigned long uid);
// The home directory VirtualBox works from: for root the home of root's
// account (from /etc/passwd), whatever HOME says; otherwise, and when root
// has no entry there, home_variable.
std::string user_home_directory(const std::string& home_variable);
// The slot directory (the current directory) however long its path; false,
// with errno and an empty path, when it cannot be read.
bool slot_directory(std::string& path);
int read_machine_log(VM_CONTROLLER& vm, std::string& text, bool tail);
int read_service_log(VM_CONTROLLER& vm, std::string& text, bool tail);
int read_trace_log(VM_CONTROLLER& vm, std::string& text, bool tail);
int read_machine_pid(VM_CONTROLLER& vm);
// Echoes the guest-log lines of exec_log_tail newer than the last one echoed,
// with control characters shown as '?', each cut at 1 KB, within a budget of
// lines per minute and per run (one note when a budget is reached).
void scan_guest_log(VM_CONTROLLER& vm);
void dump_diagnostic_logs(VM_CONTROLLER& vm, bool include_logs);
