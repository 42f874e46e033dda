#pragma once

// The task's side of the TAVRO client protocol: start-up and exit routes,
// the flags kept from the client's messages, status reports, the checkpoint
// timer, trickle-ups and the addresses shown to the user.
//
// Everything here is called on the main thread; the runtime's timer worker
// (started by tavro_runtime_start) serves the shared mailboxes ten times a
// second.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "records/task_init_data.h"

// Options copied at start-up: ten 32-bit booleans (0 off, anything else on).
struct RUNTIME_OPTIONS {
    int32_t spare_flag;          // never read
    int32_t hold_slot_lock;      // hold "tavro_lockfile"; "tavro_finish_called" on status 0
    int32_t watch_heartbeat;     // read pulse_box and detect a dead client
    int32_t allow_trickle_ups;   // accept trickle-ups and announce them
    int32_t read_trickle_downs;  // not supported: trickle_in_box is never read
    int32_t handle_control;      // read command_box
    int32_t timer_posts_status;  // not supported: reports come from the caller only
    int32_t act_on_control;      // not supported: commands only set CONTROL_STATUS flags
    int32_t run_as_child;        // not supported: the runtime runs in the calling process
    int32_t manage_descendants;  // not supported: no other process is ever signalled
};

// What the timer worker keeps from the client's messages. Read directly by
// the supervisor; every field is atomic because the worker writes it.
struct CONTROL_STATUS {
    std::atomic<int> heartbeat_lost{0};    // the client is dead
    std::atomic<int> is_suspended{0};      // "<suspend/>" .. "<resume/>"
    std::atomic<int> quit_requested{0};    // "<quit/>"
    std::atomic<int> reload_init_data{0};  // "<reread_app_info/>"; the supervisor clears it
    std::atomic<int> abort_requested{0};   // "<abort/>"
    std::atomic<double> working_set{0.0};
    std::atomic<double> working_set_limit{0.0};
    std::atomic<int> network_paused{0};  // renewed by every pulse message
};

// Starts the runtime: diagnostics, slot lock, init data, segment (or
// standalone), timer worker, interval timer. 0 or an error code.
int tavro_runtime_start(const RUNTIME_OPTIONS& options);

// Re-reads "init_data.xml" into the runtime's record. 0, RC_FOPEN_FAILED or
// the parser's code.
int tavro_load_init_data_file();

// Copies the runtime's whole init data into the caller's record. Returns 0.
int tavro_copy_init_data(TASK_INIT_DATA& data);

// Ends the task with the status after letting the worker wind down.
[[noreturn]] void tavro_finish(int status);

// Writes "tavro_temporary_exit" (delay, then optional reason and "notice"
// lines) and exits with status 0. Returns RC_FOPEN_FAILED only if the file
// cannot be written.
int tavro_temporary_exit(int delay, const char* reason, bool notice);

// The signal (SIGHUP, SIGINT or SIGTERM) that asked the task to quit, or 0.
// Such a signal sets CONTROL_STATUS's quit_requested, as the client's quit
// does; the handlers are installed by tavro_runtime_start.
int tavro_stop_signal();

// Ends the process with status 0, as a temporary exit does, for when its
// marker cannot be written.
[[noreturn]] void tavro_end_without_marker();

// The runtime has no client.
bool tavro_standalone_mode();

// The code of the step that failed when the slot holds "init_data.xml" (its
// name, whatever it is) and the runtime still runs standalone: standard
// error could not be set up, the init data could not be read or parsed, or
// the client's shared segment could not be attached. 0 for a client run and
// for a slot without init data.
int tavro_client_setup_failure();
// True when that failure is the client's shared segment (or mapped file),
// read from good init data.
bool tavro_client_segment_failed();

// Posts a status report to the client. 0 (also when standalone), or
// RC_WRITE_FAILED when the client has not yet taken the previous report.
int tavro_post_progress_ex(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                           int other_pid, double bytes_sent, double bytes_received);
int tavro_post_progress(double cpu_time, double checkpoint_cpu_time, double fraction_done);

// 1 (entering the protected section) if a checkpoint may be taken now, else 0.
int tavro_checkpoint_due();
// Restarts the checkpoint timer and leaves the protected section; ends the
// process if a quit or abort arrived meanwhile. Returns 0.
int tavro_checkpoint_done();
// The same, but never ends the process: a quit or abort stays recorded in
// CONTROL_STATUS for the caller, which must power its VM off first. Returns 0.
int tavro_checkpoint_done_without_exit();

// Writes "trickle_up.xml" and has the worker announce it. 0, RC_NO_OPTION
// (trickle-ups off), RC_FOPEN_FAILED or RC_WRITE_FAILED (body not written).
int tavro_queue_trickle_up(const char* variety, const char* body);

// Queue an address (at most 255 characters) for display_box.
void tavro_publish_graphics_url(const char* url);
void tavro_publish_desktop_addr(const char* address);

// The flags of the runtime's one CONTROL_STATUS.
CONTROL_STATUS& runtime_control_status();

// Fills buffer with "<local %H:%M:%S> (<pid>):", cut to size-1 characters,
// or an error text when the time cannot be formatted. Returns buffer.
char* runtime_time_prefix(char* buffer, size_t size);
