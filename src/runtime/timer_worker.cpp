#include <signal.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "os/clock.h"
#include "os/process_utils.h"
#include "runtime/runtime_state.h"
#include "runtime/shmem.h"

namespace {

const double kTickSeconds = 0.1;
const int kHeartbeatTicks = 300;
const int kTicksPerSecond = 10;
const int kPidCheckTicks = 100;

// Posts one waiting display text if the box is free. The flag is dropped
// before the post, so a text published meanwhile is posted later, not lost.
bool post_display_text(RUNTIME_STATE& state, std::atomic<bool>& pending, const char* text,
                       const char* format) {
    if (!pending || mailbox_has_message(state.segment->display_box)) return false;
    char message[MAILBOX_SIZE];
    {
        std::lock_guard<std::mutex> hold(state.display_text_lock);
        pending = false;
        snprintf(message, sizeof(message), format, text);
    }
    if (!mailbox_post(state.segment->display_box, message)) pending = true;
    return true;
}

}  // namespace

void apply_pulse_message(RUNTIME_STATE& state, const char* message) {
    CONTROL_STATUS& status = state.status;
    if (strstr(message, "<heartbeat/>")) {
        state.heartbeat_deadline = state.tick_count + kHeartbeatTicks;
    }
    double value = 0;
    if (parse_double_item(message, "<wss>", value)) status.working_set = value;
    if (parse_double_item(message, "<max_wss>", value)) status.working_set_limit = value;
    // Every pulse clears the flag unless it carries the item set; the new value
    // is stored once, so that the main thread never sees a passing 0 (which
    // would reconnect the VM's cable for one iteration).
    bool paused = false;  // stays false when the item is absent
    parse_bool_item(message, "suspend_network", paused);
    status.network_paused = paused ? 1 : 0;
}

void read_pulse_box(RUNTIME_STATE& state) {
    char message[MAILBOX_SIZE];
    if (!mailbox_take(state.segment->pulse_box, message)) return;
    apply_pulse_message(state, message);
}

void apply_control_message(RUNTIME_STATE& state, const char* message) {
    CONTROL_STATUS& status = state.status;
    if (strstr(message, "<suspend/>")) status.is_suspended = 1;
    if (strstr(message, "<resume/>")) status.is_suspended = 0;
    if (status.quit_requested || strstr(message, "<quit/>")) status.quit_requested = 1;
    if (status.abort_requested || strstr(message, "<abort/>")) status.abort_requested = 1;
    if (strstr(message, "<reread_app_info/>")) status.reload_init_data = 1;
    if (strstr(message, "<network_available/>")) state.network_available = true;
}

bool client_is_dead(RUNTIME_STATE& state) {
    char prefix[256];
    int tick = state.tick_count;
    int pid = state.watched_client_pid;
    if (pid == 0) {
        if (tick <= state.heartbeat_deadline) return false;
        fprintf(stderr, "%s No heartbeat from client for 30 sec - exiting\n",
                runtime_time_prefix(prefix, sizeof(prefix)));
        return true;
    }
    if (tick % kPidCheckTicks != 0 || process_is_alive(pid)) return false;
    fprintf(stderr, "%s TAVRO client no longer exists - exiting\n",
            runtime_time_prefix(prefix, sizeof(prefix)));
    return true;
}

void timer_tick(RUNTIME_STATE& state) {
    char prefix[256];
    if (state.worker_idle) return;
    if (state.finish_requested) {
        state.worker_idle = true;
        return;
    }
    int tick = ++state.tick_count;
    SHMEM_CHANNELS* segment = state.segment;
    if (segment) {
        if (state.options.watch_heartbeat) read_pulse_box(state);
        char message[MAILBOX_SIZE];
        if (state.options.handle_control && mailbox_take(segment->command_box, message)) {
            std::lock_guard<std::mutex> hold(state.control_lock);
            apply_control_message(state, message);
        }
    }
    if (tick % kTicksPerSecond != 0) return;

    if (!state.checkpoint_due) {
        if (--state.checkpoint_countdown <= 0) state.checkpoint_due = true;
    }
    if (state.protected_depth == 0 && state.options.watch_heartbeat && client_is_dead(state)) {
        fprintf(stderr, "%s timer handler: client dead, exiting\n",
                runtime_time_prefix(prefix, sizeof(prefix)));
        state.status.heartbeat_lost = 1;
    }
    if (!segment) return;
    if (state.options.allow_trickle_ups && !state.standalone) {
        // Dropped before the post: a trickle-up queued meanwhile is announced
        // again rather than lost.
        if (state.trickle_up_pending.exchange(false) &&
            !mailbox_post(segment->trickle_out_box, "<have_new_trickle_up/>\n")) {
            state.trickle_up_pending = true;
        }
    }
    // One display message a second at most: the URL first, the address once
    // the client has emptied the box.
    if (!post_display_text(state, state.pending_graphics_url, state.graphics_url,
                           "<web_graphics_url>%s</web_graphics_url>")) {
        post_display_text(state, state.pending_desktop_addr, state.desktop_addr,
                          "<remote_desktop_addr>%s</remote_desktop_addr>");
    }
}

void* timer_worker_main(void*) {
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);
    RUNTIME_STATE& state = runtime_state();
    for (;;) {
        sleep_seconds(kTickSeconds);
        timer_tick(state);
    }
    return nullptr;
}
