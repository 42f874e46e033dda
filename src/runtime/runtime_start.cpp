#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/clock.h"
#include "os/diagnostics.h"
#include "os/file_utils.h"
#include "runtime/runtime_state.h"
#include "runtime/tavro_runtime.h"
#include "xml/error_codes.h"

void* timer_worker_main(void*);

namespace {

const char kLockFileName[] = "tavro_lockfile";
const char kInitDataFileName[] = "init_data.xml";
const char kMappedFileName[] = "tavro_mmap_file";
const char kFinishMarkerName[] = "tavro_finish_called";
const char kTemporaryExitName[] = "tavro_temporary_exit";

const double kLockWaitSeconds = 35;
const int kLockRetryDelay = 600;
const int kHeartbeatTicks = 300;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define KELVORN_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define KELVORN_SANITIZED_BUILD 1
#endif
#endif

#ifdef KELVORN_SANITIZED_BUILD
// Sanitizer run-times need far more stack than the worker itself.
const size_t kWorkerStackSize = 1 << 20;
#else
const size_t kWorkerStackSize = 32768;
#endif

// Written only by the SIGALRM handler.
struct rusage sampled_usage;

void sample_resource_usage(int) {
    int saved = errno;
    getrusage(RUSAGE_SELF, &sampled_usage);
    errno = saved;
}

// The client's quit by other means: a system shutdown sends SIGTERM, a
// closed terminal SIGHUP, Ctrl-C SIGINT. Each only asks for the quit, which
// the supervisor carries out as it does the client's (the VM powered off,
// a temporary exit); ending at once would leave the VM running.
std::atomic<int> stop_signal{0};

void quit_on_signal(int signal_number) {
    int saved = errno;
    runtime_state().status.quit_requested = 1;
    if (stop_signal.exchange(signal_number) == 0) {
        const char* line = signal_number == SIGHUP   ? "SIGHUP: terminal line hangup"
                           : signal_number == SIGINT ? "SIGINT: interrupt program"
                                                     : "SIGTERM: termination requested";
        write_stderr_text(line);
        write_stderr_text(" - taken as a quit request\n");
    }
    errno = saved;
}

// Signals ignored when the task started (nohup) stay ignored.
void install_quit_signal_handlers() {
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
        struct sigaction current;
        if (sigaction(sig, nullptr, &current) != 0) continue;
        if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) continue;
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = quit_on_signal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
}

void close_lock_descriptor() {
    RUNTIME_STATE& state = runtime_state();
    if (state.slot_lock.descriptor != -1) {
        close(state.slot_lock.descriptor);
        state.slot_lock.descriptor = -1;
    }
}

void release_init_data_text() {
    RUNTIME_STATE& state = runtime_state();
    free(state.init_data.project_preferences);
    state.init_data.project_preferences = nullptr;
}

RUNTIME_STATE* create_state() {
    RUNTIME_STATE* state = new RUNTIME_STATE;
    state->init_data.reset();
    return state;
}

// Creates the state and registers its at-exit actions at program load.
const bool state_created_at_load = [] {
    runtime_state();
    atexit(release_init_data_text);
    atexit(close_lock_descriptor);
    return true;
}();

// Anything at all under the init data's name, a dangling link included: the
// client made this slot, so the run is a client run.
bool slot_has_init_data() {
    struct stat st;
    return lstat(kInitDataFileName, &st) == 0;
}

int start_timer_thread(RUNTIME_STATE& state) {
    char prefix[256];
    state.main_thread = pthread_self();
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kWorkerStackSize);
    // The worker starts with SIGALRM blocked, so it never takes the timer.
    sigset_t alarm_only, previous;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_only, &previous);
    pthread_t worker;
    int r = pthread_create(&worker, &attributes, timer_worker_main, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    if (r != 0) {
        fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d",
                runtime_time_prefix(prefix, sizeof(prefix)), r);
        return r;
    }
    pthread_detach(worker);

    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = sample_resource_usage;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGALRM, &action, nullptr) != 0) {
        perror("tavro start_timer_thread() sigaction");
        return -1;
    }
    struct itimerval timer;
    timer.it_value.tv_sec = 0;
    timer.it_value.tv_usec = 100000;
    timer.it_interval = timer.it_value;
    if (setitimer(ITIMER_REAL, &timer, nullptr) != 0) {
        perror("tavro start_timer_thread() setitimer");
        return -1;
    }
    return 0;
}

}  // namespace

RUNTIME_STATE& runtime_state() {
    // Never destroyed: the worker may still tick while the process exits.
    static RUNTIME_STATE* const state = create_state();
    return *state;
}

CONTROL_STATUS& runtime_control_status() {
    return runtime_state().status;
}

char* runtime_time_prefix(char* buffer, size_t size) {
    if (size == 0) return buffer;
    auto fail = [&](const char* text) {
        snprintf(buffer, size, "%s", text);
        return buffer;
    };
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) return fail("time() failed");
    struct tm local;
    if (!localtime_r(&now, &local)) return fail("localtime() failed");
    char clock_text[256];
    if (strftime(clock_text, sizeof(clock_text), "%H:%M:%S", &local) == 0) {
        return fail("strftime() failed");
    }
    if (snprintf(buffer, size, "%s (%d):", clock_text, static_cast<int>(getpid())) < 0) {
        return fail("sprintf() failed");
    }
    return buffer;
}

int load_init_data_file(RUNTIME_STATE& state) {
    char prefix[256];
    free(state.init_data.project_preferences);
    state.init_data.project_preferences = nullptr;
    state.init_data.reset();
    state.init_data.checkpoint_period = 300.0;

    FILE* f = file_exists(kInitDataFileName) ? fopen_retry(kInitDataFileName, "r") : nullptr;
    if (!f) {
        fprintf(stderr, "%s Can't open init data file - running in standalone mode\n",
                runtime_time_prefix(prefix, sizeof(prefix)));
        return RC_FOPEN_FAILED;
    }
    int r = parse_init_data_file(f, state.init_data);
    fclose(f);
    if (r != 0) {
        fprintf(stderr, "%s Can't parse init data file - running in standalone mode\n",
                runtime_time_prefix(prefix, sizeof(prefix)));
        return r;
    }
    state.watched_client_pid = state.init_data.client_pid;
    return 0;
}

int runtime_init(RUNTIME_STATE& state, const RUNTIME_OPTIONS& options) {
    char prefix[256];
    state.options = options;
    state.client_setup_failure = 0;
    state.client_segment_failed = false;
    if (!diagnostics_started()) {
        int r = start_diagnostics();
        if (r != 0) {
            // Nothing else is set up, so no mailbox may ever be used.
            state.standalone = true;
            if (slot_has_init_data()) state.client_setup_failure = r;
            return r;
        }
    }
    state.status.heartbeat_lost = 0;
    state.status.is_suspended = 0;
    state.status.quit_requested = 0;
    state.status.abort_requested = 0;

    if (state.options.hold_slot_lock) {
        int r = state.slot_lock.acquire(kLockFileName);
        if (r != 0) {
            fprintf(stderr, "%s Can't acquire lockfile (%d) - waiting %ds\n",
                    runtime_time_prefix(prefix, sizeof(prefix)), r,
                    static_cast<int>(kLockWaitSeconds));
            sleep_seconds(kLockWaitSeconds);
            r = state.slot_lock.acquire(kLockFileName);
            if (r != 0) {
                fprintf(stderr, "%s Can't acquire lockfile (%d) - exiting\n",
                        runtime_time_prefix(prefix, sizeof(prefix)), r);
                // Comes back only if its marker file could not be written;
                // this copy must not go on beside the one holding the lock.
                int marker =
                    tavro_temporary_exit(kLockRetryDelay, "Waiting to acquire lock", false);
                fprintf(stderr, "%s Can't write the temporary exit file (%d) - exiting\n",
                        runtime_time_prefix(prefix, sizeof(prefix)), marker);
                end_process(0);
            }
        }
    }

    int loaded = load_init_data_file(state);
    if (loaded != 0) {
        state.standalone = true;
        if (slot_has_init_data()) state.client_setup_failure = loaded;
    } else {
        SHMEM_CHANNELS* segment = nullptr;
        int r = state.init_data.shm_key != -1 ? attach_shmem(state.init_data.shm_key, segment)
                                              : attach_mapped_file(kMappedFileName, segment);
        if (r != 0) {
            fprintf(stderr, "%s Can't set up shared mem: %d. Will run in standalone mode.\n",
                    runtime_time_prefix(prefix, sizeof(prefix)), -1);
            state.standalone = true;
            // The client wrote good init data, so this is its run: running
            // standalone would start the task's VM where no client can stop it.
            state.client_setup_failure = r;
            state.client_segment_failed = true;
        } else {
            state.segment = segment;
        }
    }

    state.checkpoint_countdown = checkpoint_interval(state);
    if (state.standalone) state.options.watch_heartbeat = 0;
    state.heartbeat_deadline = state.tick_count + kHeartbeatTicks;
    return 0;
}

int tavro_runtime_start(const RUNTIME_OPTIONS& options) {
    RUNTIME_STATE& state = runtime_state();
    int r = runtime_init(state, options);
    // After the flags are cleared, so that no early signal is lost; also
    // when start-up failed, since the task may still run a VM.
    install_quit_signal_handlers();
    if (r != 0) return r;
    return start_timer_thread(state);
}

int tavro_stop_signal() {
    return stop_signal.load();
}

int tavro_load_init_data_file() {
    return load_init_data_file(runtime_state());
}

int tavro_copy_init_data(TASK_INIT_DATA& data) {
    data = runtime_state().init_data;
    return 0;
}

bool tavro_standalone_mode() {
    return runtime_state().standalone;
}

int tavro_client_setup_failure() {
    return runtime_state().client_setup_failure;
}

bool tavro_client_segment_failed() {
    return runtime_state().client_segment_failed;
}

void end_process(int status) {
    RUNTIME_STATE& state = runtime_state();
    if (state.options.hold_slot_lock && state.slot_lock.locked) {
        state.slot_lock.release(kLockFileName);
    }
    stop_diagnostics();
    fflush(nullptr);
    crash_exit_code = status;
    exit(status);
}

void tavro_finish(int status) {
    char prefix[256];
    RUNTIME_STATE& state = runtime_state();
    fprintf(stderr, "%s called tavro_finish(%d)\n", runtime_time_prefix(prefix, sizeof(prefix)),
            status);
    state.finish_requested = true;
    sleep_seconds(2.0);
    state.worker_idle = true;
    if (state.options.hold_slot_lock && status == 0) {
        int fd = open_file_for_writing(kFinishMarkerName, false);
        if (fd >= 0) close(fd);
    }
    end_process(status);
}

void tavro_end_without_marker() {
    end_process(0);
}

int tavro_temporary_exit(int delay, const char* reason, bool notice) {
    std::string text = std::to_string(delay) + "\n";
    if (reason) {
        text += reason;
        text += "\n";
        if (notice) text += "notice\n";
    }
    // Replaced whole, so the client never reads a half-written marker.
    if (write_file_atomic(kTemporaryExitName, text) != 0) return RC_FOPEN_FAILED;
    end_process(0);
}
