#pragma once

// The runtime's process-wide state, exposed for its own tests and for
// diagnostics tools; the rest of the program uses tavro_runtime.h only.

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "os/file_utils.h"
#include "records/task_init_data.h"
#include "runtime/shmem.h"
#include "runtime/tavro_runtime.h"

struct RUNTIME_STATE {
    RUNTIME_OPTIONS options{};
    std::atomic<bool> standalone{false};
    // Why a slot that holds init data runs without its client (0: it does
    // not); see tavro_client_setup_failure.
    int client_setup_failure = 0;
    // True when that failure is the client's shared segment (or mapped file),
    // not its init data.
    bool client_segment_failed = false;
    // The client's segment; null while there is none. Set before the worker
    // starts and never changed afterwards.
    SHMEM_CHANNELS* segment = nullptr;
    TASK_INIT_DATA init_data;
    // client_pid of the last successful init-data load, for the worker (the
    // record itself belongs to the main thread).
    std::atomic<int> watched_client_pid{0};
    SLOT_LOCK slot_lock;

    std::atomic<bool> finish_requested{false};
    std::atomic<bool> worker_idle{false};
    std::atomic<int> tick_count{0};
    std::atomic<int> heartbeat_deadline{0};
    std::atomic<int> checkpoint_countdown{0};
    std::atomic<bool> checkpoint_due{false};
    std::atomic<int> protected_depth{0};
    std::atomic<bool> network_available{true};

    CONTROL_STATUS status;

    std::atomic<bool> trickle_up_pending{false};
    // Pending display texts; the texts are guarded by display_text_lock so a
    // second publish cannot tear a text the worker is copying.
    std::mutex display_text_lock;
    std::atomic<bool> pending_graphics_url{false};
    char graphics_url[256] = {0};
    std::atomic<bool> pending_desktop_addr{false};
    char desktop_addr[256] = {0};

    // Held while one command message is handled.
    std::mutex control_lock;
    pthread_t main_thread{};
};

// The one instance (never destroyed, so the worker can run until the very
// end of the process).
RUNTIME_STATE& runtime_state();

// Steps of the runtime on an explicit state, so they can be exercised
// without the worker thread.

// Options, diagnostics, lock, init data, segment, countdown, deadline.
int runtime_init(RUNTIME_STATE& state, const RUNTIME_OPTIONS& options);
// Reads "init_data.xml" of the current directory into state.init_data.
int load_init_data_file(RUNTIME_STATE& state);
// One pass of the worker's loop, without its sleep.
void timer_tick(RUNTIME_STATE& state);
// Takes one pulse_box message, if any, and applies it.
void read_pulse_box(RUNTIME_STATE& state);
void apply_pulse_message(RUNTIME_STATE& state, const char* message);
void apply_control_message(RUNTIME_STATE& state, const char* message);
// The once-a-second liveness test of the client (writes its line when dead).
bool client_is_dead(RUNTIME_STATE& state);
// checkpoint_period cut to whole seconds; 300 when not above 0.
int checkpoint_interval(const RUNTIME_STATE& state);
// Enters the protected section when a checkpoint is due: 1, else 0.
int checkpoint_due(RUNTIME_STATE& state);
// Restarts the countdown and leaves the protected section (may exit, when
// may_end_process is set).
int checkpoint_done(RUNTIME_STATE& state, bool may_end_process = true);
// Leaves the protected section; at depth 0, when may_end_process is set, a
// pending quit ends the process with 0, a pending abort with 194.
void leave_protected_section(RUNTIME_STATE& state, bool may_end_process = true);
int post_progress(RUNTIME_STATE& state, double cpu_time, double checkpoint_cpu_time,
                  double fraction_done, int other_pid, double bytes_sent, double bytes_received);
int queue_trickle_up(RUNTIME_STATE& state, const char* variety, const char* body);
void publish_graphics_url(RUNTIME_STATE& state, const char* url);
void publish_desktop_addr(RUNTIME_STATE& state, const char* address);

// Releases the lock, stops diagnostics, flushes and exits with status.
[[noreturn]] void end_process(int status);
