/*
 * Carries the task's reports to the client: progress goes straight into the shared report_box, a
 * trickle-up into a file plus a flag, and display texts wait in the state behind their own flags.
 * Checkpoints are a pair of calls: a 1 from checkpoint_due raises protected_depth, and
 * checkpoint_done restarts the countdown and lowers it again. A quit or abort requested meanwhile
 * can end the process once the depth is back at 0.
 */
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "os/file_utils.h"
#include "runtime/runtime_state.h"
#include "runtime/shmem.h"
#include "runtime/tavro_runtime.h"
#include "xml/error_codes.h"

namespace {

const char kTrickleUpFileName[] = "trickle_up.xml";
const int kDefaultCheckpointInterval = 300;
const size_t kDisplayTextMax = 255;

void set_pending_text(RUNTIME_STATE& state, std::atomic<bool>& pending, char* text,
                      const char* value) {
    if (state.standalone) return;
    std::lock_guard<std::mutex> hold(state.display_text_lock);
    snprintf(text, kDisplayTextMax + 1, "%s", value ? value : "");
    // Raised after the text is complete and with the lock still held, so a reader that sees the
    // flag and then locks finds the new text.
    pending = true;
}

}  // namespace

int checkpoint_interval(const RUNTIME_STATE& state) {
    double period = state.init_data.checkpoint_period;
    // NaN would fail both comparisons below and reach the int cast, which is undefined for it.
    if (std::isnan(period)) return kDefaultCheckpointInterval;
    // Cut toward zero; a period beyond the int range means "hardly ever".
    int seconds = period >= static_cast<double>(INT_MAX) ? INT_MAX
                  : period <= 0                          ? 0
                                                         : static_cast<int>(period);
    // The cut comes first: 90.7 gives 90, but 0.5 becomes 0 and so yields 300.
    return seconds > 0 ? seconds : kDefaultCheckpointInterval;
}

int post_progress(RUNTIME_STATE& state, double cpu_time, double checkpoint_cpu_time,
                  double fraction_done, int other_pid, double bytes_sent, double bytes_received) {
    if (state.standalone || !state.segment) return 0;
    char report[MAILBOX_SIZE];
    compose_status_report(report, sizeof(report), cpu_time, checkpoint_cpu_time, fraction_done,
                          other_pid, bytes_sent, bytes_received);
    // While the client has not emptied the box, the new report is dropped, not queued.
    return mailbox_post(state.segment->report_box, report) ? 0 : RC_WRITE_FAILED;
}

int checkpoint_due(RUNTIME_STATE& state) {
    if (!state.checkpoint_due) return 0;
    state.protected_depth += 1;
    return 1;
}

void leave_protected_section(RUNTIME_STATE& state, bool may_end_process) {
    int depth = state.protected_depth - 1;
    // A call without a matching entry stays at 0 and still acts on a pending quit or abort.
    if (depth < 0) depth = 0;
    state.protected_depth = depth;
    if (depth != 0 || !may_end_process) return;
    // Tested before the abort, so with both flags set the exit status is 0, not 194.
    if (state.status.quit_requested) end_process(0);
    if (state.status.abort_requested) end_process(194);
}

int checkpoint_done(RUNTIME_STATE& state, bool may_end_process) {
    state.checkpoint_countdown = checkpoint_interval(state);
    leave_protected_section(state, may_end_process);
    state.checkpoint_due = false;
    return 0;
}

int queue_trickle_up(RUNTIME_STATE& state, const char* variety, const char* body) {
    if (!state.options.allow_trickle_ups) return RC_NO_OPTION;
    std::string text = "<variety>";
    text += variety ? variety : "";
    text += "</variety>\n";
    size_t body_length = body ? strlen(body) : 0;
    if (body_length > 0) text.append(body, body_length);
    // Replaced whole, so the client never reads a half-written message.
    int r = write_file_atomic(kTrickleUpFileName, text);
    if (r == RC_FOPEN_FAILED || r == RC_RENAME_FAILED) return RC_FOPEN_FAILED;
    // An empty body returns an error even though the file has been replaced, and raises no flag.
    if (r != 0 || body_length == 0) return RC_WRITE_FAILED;
    state.trickle_up_pending = true;
    return 0;
}

void publish_graphics_url(RUNTIME_STATE& state, const char* url) {
    set_pending_text(state, state.pending_graphics_url, state.graphics_url, url);
}

void publish_desktop_addr(RUNTIME_STATE& state, const char* address) {
    set_pending_text(state, state.pending_desktop_addr, state.desktop_addr, address);
}

int tavro_post_progress_ex(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                           int other_pid, double bytes_sent, double bytes_received) {
    return post_progress(runtime_state(), cpu_time, checkpoint_cpu_time, fraction_done, other_pid,
                         bytes_sent, bytes_received);
}

int tavro_post_progress(double cpu_time, double checkpoint_cpu_time, double fraction_done) {
    // The zeros make compose_status_report leave out the pid and both byte counts.
    return tavro_post_progress_ex(cpu_time, checkpoint_cpu_time, fraction_done, 0, 0, 0);
}

int tavro_checkpoint_due() {
    return checkpoint_due(runtime_state());
}

int tavro_checkpoint_done() {
    return checkpoint_done(runtime_state(), true);
}

int tavro_checkpoint_done_without_exit() {
    // A pending quit or abort stays flagged, for a later call that may exit.
    return checkpoint_done(runtime_state(), false);
}

int tavro_queue_trickle_up(const char* variety, const char* body) {
    return queue_trickle_up(runtime_state(), variety, body);
}

void tavro_publish_graphics_url(const char* url) {
    publish_graphics_url(runtime_state(), url);
}

void tavro_publish_desktop_addr(const char* address) {
    publish_desktop_addr(runtime_state(), address);
}
