/*
 * Plays the client towards one task: it writes the init data, then exchanges messages through the
 * mailboxes until the task is gone. A loop takes what the task posted, runs scheduled actions that
 * have come due, queues a heartbeat, and posts at most one command and one pulse. Messages to the
 * task go through two queues, because a box may still be full when they arise. Actions mostly
 * change state that later steps read, such as the heartbeat's contents, the held boxes or the init
 * data edits. Closing the control pipe ends the loop.
 */
#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "mailboxes.h"
#include "os/clock.h"

// Collects the edits that turn the fixture into this run's init data. Without a fixture it returns
// early and the writer is not enabled.
InitDataWriter::InitDataWriter(const ClientOptions& options, const SegmentInfo& segment,
                               long long client_pid) {
    raw_ = options.raw_init;
    if (options.init_fixture.empty()) return;
    fixture_ = options.init_fixture_text;
    enabled_ = true;
    InitDataEdit key;
    key.name = "shm_key";
    // The task finds its segment through this element: a real key for System V, -1 for the mapped
    // file, and no element at all when there is no segment.
    switch (segment.mode) {
        case ShmMode::sysv:
            key.text = std::to_string(segment.key);
            break;
        case ShmMode::mmap:
            key.text = "-1";
            break;
        case ShmMode::none:
            key.kind = InitDataEdit::remove;
            break;
    }
    edits_.push_back(key);
    InitDataEdit pid;
    pid.name = "client_pid";
    pid.text = std::to_string(client_pid);
    edits_.push_back(pid);
    // Edits apply in order, so those from the options come last and can override or remove the
    // shm_key and client_pid set above.
    for (const InitDataEdit& edit : options.init_edits) edits_.push_back(edit);
}

// Starts from the fixture each time, so an edit added later takes effect at the next write. In raw
// mode the edits are left out.
std::string InitDataWriter::compose() const {
    if (raw_) return fixture_;
    return apply_init_edits(fixture_, edits_);
}

// The file is replaced by a rename, so a task reading it meanwhile gets the old text or the new
// one, not a mixture.
int InitDataWriter::write(const std::string& slot_dir) const {
    return replace_file_atomically(slot_dir + "/init_data.xml", compose());
}

// The heartbeat item comes first, which post_queued relies on to recognize a heartbeat in the
// queue. Empty values leave their items out.
std::string compose_pulse(const std::string& wss, const std::string& max_wss,
                          bool network_suspended) {
    std::string pulse = "<heartbeat/>";
    if (!wss.empty()) pulse += "<wss>" + wss + "</wss>";
    if (!max_wss.empty()) pulse += "<max_wss>" + max_wss + "</max_wss>";
    if (network_suspended) pulse += "<suspend_network/>";
    return pulse;
}

namespace {

// Set by SIGUSR1: the user asks for the task's quit, as a client's own
// shut-down would.
volatile sig_atomic_t quit_asked = 0;

// Just sets a flag; the loop in Server::run turns it into a quit command.
void ask_for_quit(int) {
    quit_asked = 1;
}

// The value of the first <tag>...</tag> in a report, or empty.
std::string report_item(const std::string& report, const std::string& tag) {
    // A plain text search: a start tag with attributes is not found, and a missing end tag counts
    // as a missing item.
    std::string open = "<" + tag + ">";
    size_t begin = report.find(open);
    if (begin == std::string::npos) return "";
    begin += open.size();
    size_t end = report.find("</" + tag + ">", begin);
    if (end == std::string::npos) return "";
    return report.substr(begin, end - begin);
}

// A readable line for a command sent to the task.
std::string describe_command(const std::string& message) {
    static const struct {
        const char* item;
        const char* words;
    } known[] = {
        {"<suspend/>", "suspend"},
        {"<resume/>", "resume"},
        {"<quit/>", "quit"},
        {"<abort/>", "abort"},
        {"<reread_app_info/>", "re-read init data"},
        {"<network_available/>", "network available"},
    };
    // Items are listed in the order of the table, not of the message. A message with none of them
    // is shown whole.
    std::string words;
    for (const auto& k : known) {
        if (message.find(k.item) == std::string::npos) continue;
        if (!words.empty()) words += ", ";
        words += k.words;
    }
    if (words.empty()) return "client: sent " + message;
    return "client: " + words;
}

// The state of the serving process, used by one thread. Apart from the signal flag, the loop in
// run is what drives every change.
class Server {
  public:
    // getpid must be called in the serving process itself, since this id goes into the init data
    // as client_pid; run_server builds the object after the fork for that reason. An id given in
    // the options replaces it.
    Server(const ClientOptions& options, const SegmentInfo& segment, Transcript* transcript)
        : options_(options),
          segment_info_(segment),
          transcript_(transcript),
          writer_(options, segment, options.client_pid_given ? options.client_pid : getpid()) {
        heartbeat_every_ = options.heartbeat_every;
        wss_ = options.wss;
        max_wss_ = options.max_wss;
        network_suspended_ = options.network_suspended;
        for (int box : options.held_boxes) held_[box] = true;
    }

    int run(int control_fd, int ready_fd);

  private:
    bool attach();
    bool write_init_data();
    // Takes one message from each task-to-client box not held (or from every
    // box when `all`).
    void take_task_messages(bool all);
    void handle_report(const std::string& text);
    void handle_display(const std::string& text);
    void handle_trickle(const std::string& text);
    void run_due_actions(double now);
    void run_action(const ScheduledAction& action);
    void send_heartbeat(double now);
    void post_queued();
    void remove_segment_once_attached();
    void die();
    bool poll_control(int control_fd);

    // A reference, so the options must outlive the server.
    const ClientOptions& options_;
    SegmentInfo segment_info_;
    Transcript* transcript_;
    InitDataWriter writer_;
    // Null when there is no segment or it is too small; taking and posting then do nothing.
    char* segment_ = nullptr;
    bool segment_removed_ = false;
    // Index of the first scheduled action that has not run yet.
    size_t next_action_ = 0;
    double heartbeat_every_ = 1.0;
    double next_heartbeat_ = 0;
    std::string wss_, max_wss_;
    bool network_suspended_ = false;
    std::deque<std::string> commands_;
    std::deque<std::string> pulses_;
    // True while a heartbeat waits in pulses_, so that a task that stops reading does not make the
    // queue grow with every beat.
    bool heartbeat_queued_ = false;
    pid_t task_pid_ = 0;
    std::string last_checkpoint_cpu_;
    // Indexed by box number. A held box is left full, so the task sees a client that does not read
    // it.
    bool held_[8] = {};
    double next_progress_line_ = 0;
    bool shown_complete_ = false;
};

bool Server::attach() {
    // Running without a segment is a valid setup, not a failure.
    if (segment_info_.mode == ShmMode::none) return true;
    if (segment_info_.mode == ShmMode::sysv) {
        segment_ = attach_sysv_segment(segment_info_.id);
    } else {
        size_t size = 0;
        segment_ = map_file(segment_info_.mapped_path, &size);
    }
    if (!segment_) {
        fprintf(stderr, "tavroclient: can't attach the segment: %s\n", strerror(errno));
        return false;
    }
    if (segment_info_.size < kSegmentSize) {
        // Too small for the eight boxes: the task must refuse it, and the
        // client never reads or writes past its end.
        transcript_->record("event", "segment too small to serve: " +
                                         std::to_string(segment_info_.size) + " bytes");
        // Only the pointer is dropped. The process stays attached, so the attachment count still
        // includes it.
        segment_ = nullptr;
    }
    return true;
}

bool Server::write_init_data() {
    // With no init data to write there is nothing to fail, so the start goes on.
    if (!writer_.enabled()) return true;
    if (writer_.write(options_.slot_dir) != 0) return false;
    transcript_->record("init_data", "written");
    return true;
}

void Server::handle_report(const std::string& text) {
    // The full report goes to the transcript whatever the settings; the rest of the method only
    // serves the readable log.
    transcript_->record(box_name(Box::report), text);
    if (!transcript_->verbose()) return;
    double fraction = atof(report_item(text, "fraction_done").c_str());
    double cpu = atof(report_item(text, "current_cpu_time").c_str());
    // The task reports in this item its elapsed time at its last snapshot
    // (after a restart, until the first one, the CPU time it recorded then),
    // not the CPU time of that snapshot.
    std::string checkpoint = report_item(text, "checkpoint_cpu_time");
    char line[160];
    // Reports come every second; a readable log shows one in ten seconds,
    // and the first one that reaches completion.
    double now = transcript_->elapsed();
    bool complete = fraction >= 1.0;
    // A line shown at 3 s puts the next at 13 s. If a report at 7 s is the first with a fraction
    // of 1, it is shown at once and the next is due at 17 s.
    if (now >= next_progress_line_ || (complete && !shown_complete_)) {
        snprintf(line, sizeof line, "progress: %.2f%% done, CPU time %.1f s", fraction * 100.0,
                 cpu);
        transcript_->say(line);
        next_progress_line_ = now + 10.0;
        shown_complete_ = shown_complete_ || complete;
    }
    // Reports repeat the same value until a new checkpoint, so a line appears just when it changes
    // and is above zero.
    if (checkpoint != last_checkpoint_cpu_ && atof(checkpoint.c_str()) > 0) {
        snprintf(line, sizeof line, "checkpoint: taken at elapsed time %.1f s",
                 atof(checkpoint.c_str()));
        transcript_->say(line);
    }
    last_checkpoint_cpu_ = checkpoint;
}

void Server::handle_display(const std::string& text) {
    transcript_->record(box_name(Box::display), text);
    std::string url = report_item(text, "web_graphics_url");
    if (!url.empty()) transcript_->say("graphics URL: " + url);
    std::string addr = report_item(text, "remote_desktop_addr");
    if (!addr.empty()) transcript_->say("remote desktop: " + addr);
}

// The message in the box is merely a notice; the content is in a file in the slot, which may be
// missing.
void Server::handle_trickle(const std::string& text) {
    transcript_->record(box_name(Box::trickle_out), text);
    std::string path = options_.slot_dir + "/trickle_up.xml";
    std::string content;
    if (!read_whole_file(path, &content)) {
        transcript_->record("trickle_up_missing", "");
        transcript_->say("trickle-up announced, but trickle_up.xml is missing");
        return;
    }
    // Consumed, as a client sends it on: the next notice must bring a new file.
    unlink(path.c_str());
    transcript_->record("trickle_up", content);
    transcript_->say("trickle-up: " + report_item(content, "variety"));
}

void Server::take_task_messages(bool all) {
    if (!segment_) return;
    std::string text;
    auto take = [&](Box box) {
        // The test for a held box comes first, so box_take does not touch that box and its message
        // stays for later.
        return (all || !held_[static_cast<int>(box)]) && box_take(segment_, box, &text);
    };
    if (take(Box::report)) handle_report(text);
    if (take(Box::display)) handle_display(text);
    if (take(Box::trickle_out)) handle_trickle(text);
}

void Server::die() {
    // Recorded first, because nothing in this process runs after the kill.
    transcript_->record("event", "client dies");
    transcript_->say("client: dying abruptly");
    // The segment stays usable for the task, which is attached; removing the
    // name now means nothing is left behind once the task detaches.
    if (segment_info_.mode == ShmMode::sysv && !segment_removed_)
        remove_sysv_segment(segment_info_.id);
    // SIGKILL leaves no chance to clean up, as in a real crash. The parent notices the death and
    // keeps watching the task.
    kill(getpid(), SIGKILL);
    _exit(137);
}

void Server::run_action(const ScheduledAction& action) {
    switch (action.verb) {
        case ScheduledAction::command:
            // Queued rather than posted, because the box may still hold an earlier command.
            commands_.push_back(action.text);
            break;
        case ScheduledAction::reread:
            // The file is written before the command is queued, so the task finds the new text
            // when told to read it. The command is sent even if nothing was written.
            if (writer_.enabled() && writer_.write(options_.slot_dir) == 0)
                transcript_->record("init_data", "rewritten");
            commands_.push_back("<reread_app_info/>");
            break;
        case ScheduledAction::pulse:
            pulses_.push_back(action.text);
            break;
        case ScheduledAction::heartbeat_every:
            heartbeat_every_ = action.number;
            // Makes a beat due now instead of after the rest of the old interval. An interval of
            // zero or less stops the heartbeats.
            next_heartbeat_ = transcript_->elapsed();
            break;
        case ScheduledAction::wss:
            // Goes into heartbeats composed from now on; one already queued keeps the old value.
            wss_ = action.text;
            break;
        case ScheduledAction::max_wss:
            max_wss_ = action.text;
            break;
        case ScheduledAction::suspend_network:
            network_suspended_ = true;
            break;
        case ScheduledAction::resume_network:
            network_suspended_ = false;
            break;
        case ScheduledAction::edit_init_data:
            // Changes nothing on disk yet; the file follows with the next reread action.
            writer_.add_edit(action.edit);
            break;
        case ScheduledAction::replace_fixture:
            writer_.replace_fixture(action.text);
            break;
        case ScheduledAction::hold_box:
        case ScheduledAction::release_box: {
            bool hold = action.verb == ScheduledAction::hold_box;
            // The number must be from 0 to 7, as it also indexes held_.
            Box box = static_cast<Box>(static_cast<int>(action.number));
            held_[static_cast<int>(box)] = hold;
            transcript_->record("event",
                                std::string(hold ? "holding " : "taking ") + box_name(box));
            break;
        }
        case ScheduledAction::signal_task:
            // The id is 0 until the parent has sent it, and kill with 0 would signal the client's
            // whole process group.
            if (task_pid_ > 0) {
                int sig = static_cast<int>(action.number);
                kill(task_pid_, sig);
                transcript_->record("event", "signal " + std::to_string(sig) + " sent to task");
            } else {
                transcript_->record("event", "no task to signal");
            }
            break;
        case ScheduledAction::die:
            die();
            break;
    }
}

void Server::run_due_actions(double now) {
    // Stops at the first action that is not due, so the schedule must be sorted by time. Several
    // due at once run in their order in the list.
    while (next_action_ < options_.schedule.size() && options_.schedule[next_action_].at <= now)
        run_action(options_.schedule[next_action_++]);
}

void Server::send_heartbeat(double now) {
    if (heartbeat_every_ <= 0 || now < next_heartbeat_) return;
    // Counting from the due time keeps the rhythm: with an interval of 1, a beat due at 5.0 and
    // sent at 5.07 is followed by one at 6.0. If the loop was held up until 8.2, the missed beats
    // are dropped and the next is due at 9.2.
    next_heartbeat_ += heartbeat_every_;
    if (next_heartbeat_ <= now) next_heartbeat_ = now + heartbeat_every_;
    // One heartbeat waiting is enough; a stale one would only repeat it.
    if (heartbeat_queued_) return;
    pulses_.push_back(compose_pulse(wss_, max_wss_, network_suspended_));
    heartbeat_queued_ = true;
}

void Server::post_queued() {
    if (!segment_) return;
    // When the box is full, box_post changes nothing and the message stays at the front, so the
    // order is kept. Only a message really posted is recorded.
    if (!commands_.empty() && box_post(segment_, Box::command, commands_.front())) {
        transcript_->record(box_name(Box::command), commands_.front());
        transcript_->say(describe_command(commands_.front()));
        commands_.pop_front();
    }
    if (!pulses_.empty() && box_post(segment_, Box::pulse, pulses_.front())) {
        transcript_->record(box_name(Box::pulse), pulses_.front());
        pulses_.pop_front();
        // The pulse just sent may have been a scheduled one with a heartbeat still behind it, so
        // the flag is worked out again from the queue. The 12 is the length of the heartbeat item.
        heartbeat_queued_ = false;
        for (const std::string& p : pulses_)
            if (p.compare(0, 12, "<heartbeat/>") == 0) heartbeat_queued_ = true;
    }
}

void Server::remove_segment_once_attached() {
    if (segment_info_.mode != ShmMode::sysv || segment_removed_) return;
    // Once the task is attached too, the key is no longer needed: removing it
    // now leaves nothing behind however the client ends.
    int attached = sysv_attach_count(segment_info_.id);
    // Two attachments are this process and the task; the parent does not attach. Those attached
    // can go on using the segment after its removal.
    if (attached >= 2 || attached < 0) {
        remove_sysv_segment(segment_info_.id);
        segment_removed_ = true;
        if (attached >= 2) transcript_->record("event", "segment key released, task attached");
    }
}

// Reads the task's id or notices the parent's close. Returns false to stop.
bool Server::poll_control(int control_fd) {
    for (;;) {
        // The zero timeout makes this a quick look that does not hold up the loop. A closed pipe
        // also counts as ready, and the read then returns 0.
        struct pollfd p = {control_fd, POLLIN, 0};
        int ready = poll(&p, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return true;
        int pid = 0;
        ssize_t n = read(control_fd, &pid, sizeof pid);
        if (n < 0 && errno == EINTR) continue;
        if (n == static_cast<ssize_t>(sizeof pid)) {
            task_pid_ = pid;
            // Looks again at once, so a close that follows the id directly is noticed in the same
            // pass.
            continue;
        }
        return false;  // closed (or broken): the task has ended
    }
}

int Server::run(int control_fd, int ready_fd) {
    if (!attach() || !write_init_data()) {
        // Closing without having written the byte tells the parent that setup failed, and the task
        // is not started.
        close(ready_fd);
        return 1;
    }
    char byte = 1;
    ssize_t written;
    do {
        written = ::write(ready_fd, &byte, 1);
    } while (written < 0 && errno == EINTR);
    close(ready_fd);

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = ask_for_quit;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    // Repeated signals ask for the quit only once.
    bool quit_posted = false;
    for (;;) {
        // Actions run before the heartbeat and the posting, so a value they change or a command
        // they queue can go out in the same pass. Holding a box takes effect from the next pass.
        take_task_messages(false);
        double now = transcript_->elapsed();
        run_due_actions(now);
        if (quit_asked && !quit_posted) {
            quit_posted = true;
            transcript_->record("event", "quit asked by SIGUSR1");
            commands_.push_back("<quit/>");
        }
        send_heartbeat(now);
        post_queued();
        remove_segment_once_attached();
        if (!poll_control(control_fd)) break;
        sleep_seconds(0.1);
    }
    // The task has gone: pick up what it posted last.
    take_task_messages(true);
    return 0;
}

}  // namespace

int run_server(const ClientOptions& options, const SegmentInfo& segment, Transcript* transcript,
               int control_fd, int ready_fd) {
    // Must run in the serving process, after the fork. It blocks until the task has ended, and the
    // result becomes that process's exit status.
    Server server(options, segment, transcript);
    return server.run(control_fd, ready_fd);
}
