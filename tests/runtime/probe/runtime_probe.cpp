// Drives the client runtime from a script, answering each step with one line
// on standard output. Steps come from "--step TEXT" arguments when given,
// else line by line from standard input, so a test can play the client's
// side in between. Standard error goes to the slot's
// "stderr.txt" once the runtime has started.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "os/clock.h"
#include "runtime/runtime_state.h"
#include "runtime/tavro_runtime.h"

namespace {

double start_time = 0;

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    putchar('\n');
    // When standard output is a pipe it is buffered in full, so without the flush a test would
    // wait for an answer that is still held in here.
    fflush(stdout);
}

double elapsed() {
    return wall_clock() - start_time;
}

// Reads one flag by the name the script uses. The two working set figures are not covered, so
// naming them in a wait step is answered as unknown.
int field_value(const CONTROL_STATUS& s, const std::string& name, bool& known) {
    known = true;
    if (name == "heartbeat_lost") return s.heartbeat_lost;
    if (name == "is_suspended") return s.is_suspended;
    if (name == "quit_requested") return s.quit_requested;
    if (name == "reload_init_data") return s.reload_init_data;
    if (name == "abort_requested") return s.abort_requested;
    if (name == "network_paused") return s.network_paused;
    known = false;
    return 0;
}

std::string rest_of(std::istringstream& in) {
    std::string rest;
    std::getline(in, rest);
    // Drops just the blank that separated the previous word; further blanks belong to the text.
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    return rest;
}

bool option_on(int argc, char** argv, const char* name, bool fallback) {
    // Stops one short of the end, so a name without a value after it falls back to the default;
    // the first match wins.
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], name) == 0) return atoi(argv[i + 1]) != 0;
    }
    return fallback;
}

void run_step(const RUNTIME_OPTIONS& options, const std::string& line) {
    // A reference to the live status, not a copy: the wait loop below relies on seeing changes
    // made while it sleeps.
    CONTROL_STATUS& status = runtime_control_status();
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "start") {
        // Taken before the call, so the elapsed times in later answers include the start itself.
        start_time = wall_clock();
        int r = tavro_runtime_start(options);
        say("start %d standalone=%d", r, tavro_standalone_mode() ? 1 : 0);
    } else if (verb == "setup") {
        say("setup %d", tavro_client_setup_failure());
    } else if (verb == "status") {
        // 17 digits are enough to reproduce a double, and whole numbers still print plainly: 1.5e9
        // comes out as 1500000000.
        say("status heartbeat_lost=%d is_suspended=%d quit_requested=%d reload_init_data=%d "
            "abort_requested=%d working_set=%.17g working_set_limit=%.17g network_paused=%d",
            status.heartbeat_lost.load(), status.is_suspended.load(), status.quit_requested.load(),
            status.reload_init_data.load(), status.abort_requested.load(),
            status.working_set.load(), status.working_set_limit.load(),
            status.network_paused.load());
    } else if (verb == "wait") {
        // wait FIELD VALUE TIMEOUT (test-clock seconds)
        std::string name;
        int wanted = 0;
        double timeout = 0;
        in >> name >> wanted >> timeout;
        bool known = false;
        // Looked up once just to check the name; otherwise a misspelt field would sit out the
        // whole timeout, or match at once when 0 is wanted.
        field_value(status, name, known);
        if (!known) {
            say("wait %s unknown", name.c_str());
            return;
        }
        double until = wall_clock() + timeout;
        while (field_value(status, name, known) != wanted && wall_clock() < until) {
            sleep_seconds(0.02);
        }
        // Read again after the loop, so a value that arrived during the last sleep still counts as
        // ok.
        if (field_value(status, name, known) == wanted) {
            say("wait %s %d ok %.3f", name.c_str(), wanted, elapsed());
        } else {
            say("wait %s timeout", name.c_str());
        }
    } else if (verb == "wait_due") {
        double timeout = 0;
        in >> timeout;
        double until = wall_clock() + timeout;
        int r = 0;
        while ((r = tavro_checkpoint_due()) == 0 && wall_clock() < until) sleep_seconds(0.02);
        // A 1 opens a checkpoint, and the script has to close it with a done step.
        if (r == 1) {
            say("due 1 %.3f", elapsed());
        } else {
            say("due timeout");
        }
    } else if (verb == "due") {
        say("due %d", tavro_checkpoint_due());
    } else if (verb == "done") {
        say("done %d", tavro_checkpoint_done());
    } else if (verb == "depth") {
        say("depth %d", runtime_state().protected_depth.load());
    } else if (verb == "progress") {
        double cpu = 0, checkpoint = 0, fraction = 0, sent = 0, received = 0;
        int pid = 0;
        in >> cpu >> checkpoint >> fraction;
        // The extended call is used when all three extra numbers can be read; otherwise the short
        // one is.
        if (in >> pid >> sent >> received) {
            say("progress %d",
                tavro_post_progress_ex(cpu, checkpoint, fraction, pid, sent, received));
        } else {
            say("progress %d", tavro_post_progress(cpu, checkpoint, fraction));
        }
    } else if (verb == "trickle") {
        std::string variety;
        in >> variety;
        // The rest of the line is the body, blanks included, and it may be empty.
        std::string body = rest_of(in);
        say("trickle %d", tavro_queue_trickle_up(variety.c_str(), body.c_str()));
    } else if (verb == "url") {
        tavro_publish_graphics_url(rest_of(in).c_str());
        say("url ok");
    } else if (verb == "desktop") {
        tavro_publish_desktop_addr(rest_of(in).c_str());
        say("desktop ok");
    } else if (verb == "reload") {
        int r = tavro_load_init_data_file();
        TASK_INIT_DATA copy;
        tavro_copy_init_data(copy);
        say("reload %d period=%g", r, copy.checkpoint_period);
    } else if (verb == "copy") {
        TASK_INIT_DATA copy;
        tavro_copy_init_data(copy);
        say("copy slot=%d client_pid=%d shm_key=%d period=%g", copy.slot, copy.client_pid,
            copy.shm_key, copy.checkpoint_period);
    } else if (verb == "sleep") {
        double seconds = 0;
        in >> seconds;
        sleep_seconds(seconds);
        say("slept %.3f", elapsed());
    } else if (verb == "finish") {
        int code = 0;
        in >> code;
        // Gives no answer, since the process ends inside the call; a test waits for the exit
        // status instead.
        tavro_finish(code);
    } else if (verb == "temp") {
        // temp DELAY NOTICE [REASON...]; a missing reason passes null.
        int delay = 0, notice = 0;
        in >> delay >> notice;
        std::string reason = rest_of(in);
        int r = tavro_temporary_exit(delay, reason.empty() ? nullptr : reason.c_str(), notice != 0);
        // Reached when the exit could not be carried out; otherwise the process is gone and no
        // line is printed.
        say("temp %d", r);
    } else if (!verb.empty()) {
        // A blank line has no verb and gets no answer.
        say("unknown %s", verb.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    RUNTIME_OPTIONS options{};
    options.hold_slot_lock = option_on(argc, argv, "--lock", true);
    options.watch_heartbeat = option_on(argc, argv, "--heartbeat", true);
    options.allow_trickle_ups = option_on(argc, argv, "--trickle", true);
    options.handle_control = option_on(argc, argv, "--control", true);
    // Gives elapsed times a base even if no start step has run.
    start_time = wall_clock();

    bool scripted = false;
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "--step") == 0) {
            scripted = true;
            // Steps over the text as well, so it is not examined as an option name.
            run_step(options, argv[++i]);
        }
    }
    // Status 3 means the steps ran out before the runtime ended the process; the tests ask for 0
    // or 194, so the two can't be confused.
    if (scripted) return 3;
    std::string line;
    while (std::getline(std::cin, line)) run_step(options, line);
    return 3;
}
