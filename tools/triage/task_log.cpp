/*
 * Turns a task's log into one record per run that says how the run ended. Bytes go through feed,
 * which cuts them into lines; line finds the run a text belongs to by its process id and notes
 * what the text tells. The verdict waits until close, which weighs the gathered facts in a fixed
 * order and hands the run to the sink or to the list that finish returns. Several runs may be open
 * at once, so finish must be called last or the open ones are lost. read_task_log drives these
 * steps for a file.
 */
#include "task_log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bounded_read.h"
#include "xml/error_codes.h"

namespace triage {

namespace {

// Longest line kept; the rest of a longer line is dropped. Every text the
// triage looks for stands within the first few hundred bytes of its line.
constexpr size_t kMaxLine = 2048;
// Runs of different processes that write at once (a second task waiting for
// the slot's lock) are told apart by process id; older ones close beyond this.
constexpr size_t kMaxOpenRuns = 8;

// A text shorter than the prefix compares unequal, so callers need no length check.
bool starts_with(const std::string& text, const char* prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// Reads n bytes without a bounds check, so callers test the length of the line first.
bool digits(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

// The form of the prefix decides which texts a line is compared with: finish, lock and lost-client
// messages count on runtime lines, start lines and the other messages on supervisor lines.
enum class Prefix { none, supervisor, runtime };

// "YYYY-MM-DD HH:MM:SS (PID):" (supervisor and controller) or
// "HH:MM:SS (PID):" (runtime). On success text is what follows the colon
// and one blank, and bare is true when nothing follows the colon.
Prefix parse_prefix(const char* s, size_t n, long& pid, std::string& text, bool& bare) {
    Prefix kind = Prefix::none;
    size_t i = 0;
    // The two forms can't both match: a date has a digit at index 2 where the short form needs a
    // colon. The 19 bytes of date and time plus one more make the 20 asked for here, so the fixed
    // indexes stay inside the line.
    if (n >= 20 && digits(s, 4) && s[4] == '-' && digits(s + 5, 2) && s[7] == '-' &&
        digits(s + 8, 2) && s[10] == ' ' && digits(s + 11, 2) && s[13] == ':' &&
        digits(s + 14, 2) && s[16] == ':' && digits(s + 17, 2)) {
        kind = Prefix::supervisor;
        i = 19;
    } else if (n >= 9 && digits(s, 2) && s[2] == ':' && digits(s + 3, 2) && s[5] == ':' &&
               digits(s + 6, 2)) {
        kind = Prefix::runtime;
        i = 8;
    } else {
        return Prefix::none;
    }
    // In "2026-12-22 10:00:00 (100): x" i is 19, the blank, and the parenthesis stands at 20. The
    // length test comes first because a line may end right after its time.
    if (i + 2 > n || s[i] != ' ' || s[i + 1] != '(') return Prefix::none;
    i += 2;
    size_t start = i;
    while (i < n && i - start < 10 && s[i] >= '0' && s[i] <= '9') ++i;
    // The loop stops after ten digits, so an id of eleven meets a digit here instead of the
    // closing parenthesis and the line counts as unprefixed.
    if (i == start || i >= n || s[i] != ')') return Prefix::none;
    pid = strtol(std::string(s + start, i - start).c_str(), nullptr, 10);
    ++i;
    if (i >= n || s[i] != ':') return Prefix::none;
    ++i;
    // A colon followed by one blank and nothing else isn't bare; it gives an empty text.
    bare = i == n;
    if (!bare && s[i] != ' ') return Prefix::none;
    text = bare ? std::string() : std::string(s + i + 1, n - i - 1);
    return kind;
}

bool is_start_line(const std::string& text) {
    // "kelvorn (%d.%d.%d): starting"
    if (!starts_with(text, "kelvorn (")) return false;
    // The tail must end the text: for "kelvorn (7.3.26085): starting" close is 18, and 18 plus the
    // 11 characters of the tail is the full 29.
    size_t close = text.find("): starting");
    if (close == std::string::npos || close + 11 != text.size()) return false;
    for (size_t i = 9; i < close; ++i)
        if (!(text[i] == '.' || (text[i] >= '0' && text[i] <= '9'))) return false;
    return true;
}

// A signal's text as it stands alone on an unprefixed line. A fatal one makes the run a crash; the
// others are kept as a note.
struct SignalLine {
    const char* line;
    const char* name;
    bool fatal;
};
const SignalLine kSignalLines[] = {
    {"SIGHUP: terminal line hangup", "SIGHUP", false},
    {"SIGINT: interrupt program", "SIGINT", true},
    {"SIGILL: illegal instruction", "SIGILL", true},
    {"SIGABRT: abort called", "SIGABRT", true},
    {"SIGBUS: bus error", "SIGBUS", true},
    {"SIGSEGV: segmentation violation", "SIGSEGV", true},
    {"SIGPIPE: write on a pipe with no reader", "SIGPIPE", false},
    {"SIGSYS: system call given invalid argument", "SIGSYS", true},
};

// Messages after which the task leaves with a temporary exit, and its reason.
struct TemporaryCause {
    const char* message;  // the text after the prefix, from its start
    const char* reason;
};
// Matched as prefixes, so an entry that ends in "(" leaves room for an error code or text. close
// compares two of these reasons word for word to pick hung_vm and unmanageable_vm, so a change of
// wording here must be made there too.
const TemporaryCause kTemporaryCauses[] = {
    {"Could not detect VM Hypervisor. Rescheduling execution for a later date.",
     "Detection of VM Hypervisor failed."},
    {"Invalid configuration detected.", "Incompatible configuration detected."},
    {"Incompatible version of VirtualBox detected. Please upgrade to a later version.",
     "Incompatible version of VirtualBox detected; please upgrade."},
    {"NOTE: VM failed to enter an online state within the timeout period.",
     "VM Hypervisor failed to enter an online state in a timely fashion."},
    {"NOTE: VirtualBox has failed to allocate enough memory to continue.",
     "VM Hypervisor was unable to allocate enough memory."},
    {"ERROR: VM task failed to pause, rescheduling task for a later time.",
     "VM job unmanageable, restarting later."},
    {"ERROR: VM task failed to resume, rescheduling task for a later time.",
     "VM job unmanageable, restarting later."},
    {"ERROR: Checkpoint maintenance failed, rescheduling task for a later time.",
     "VM job unmanageable, restarting later."},
    {"ERROR: Invalid configuration.  VM type requires acceleration but the current "
     "configuration cannot support it.",
     "Please upgrade TAVRO to the latest version."},
    {"ERROR: The client's shared memory could not be attached (",
     "Client's shared memory could not be attached."},
    {"ERROR: The slot's init data file could not be used (", "Init data file could not be read."},
    {"ERROR: The slot directory's path cannot be read (",
     "The slot directory's path cannot be read."},
};

// The last line of a run whose temporary-exit marker could not be written:
// "...(REASON): CAUSE." with "no reason" for a quit.
const char kEndedWithoutMarker[] = "ERROR: Ending without 'tavro_temporary_exit' (";

// The host check's warnings, and the reason each one leaves for the exit
// that "Could not communicate with VM Hypervisor." announces.
const TemporaryCause kHostWarnings[] = {
    {"WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).",
     "Communication with VM Hypervisor failed. (Possibly Out of Memory)."},
    {"WARNING: Communication with VM Hypervisor failed.",
     "Communication with VM Hypervisor failed."},
    {"WARNING: Please update/recompile VirtualBox kernel drivers.",
     "Please update/recompile VirtualBox kernel drivers."},
};

// Lines of the launch failure notes (printed after a bare prefix line).
const TemporaryCause kLaunchNotes[] = {
    {"    TAVRO will be notified that it needs to clean up the environment.",
     "VM environment needed to be cleaned up."},
    {"   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware "
     "acceleration",
     "Forign VM Hypervisor locked hardware acceleration features."},
    {"   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual "
     "machine.",
     "VM Hypervisor was unable to allocate enough memory to start VM."},
    {"   NOTE: VirtualBox could not start the VM: its kernel driver is missing or not loaded.",
     "Please update/recompile VirtualBox kernel drivers."},
    {"   NOTE: VirtualBox could not start the VM: its service (VBoxSVC) is not running or failed "
     "to start.",
     "Communication with VM Hypervisor failed."},
    {"   NOTE: VirtualBox could not start the VM, and the VM wrote no log of this start:",
     "VM Hypervisor failed to start the VM."},
};

// message is matched as a prefix, since such lines may go on with more words; label is what the
// run's list keeps.
struct Acceleration {
    const char* message;
    const char* label;
};
const Acceleration kAcceleration[] = {
    {"Hardware acceleration CPU extensions not detected.", "not detected"},
    {"Running under Hypervisor.", "Running under Hypervisor"},
    {"Legacy fallback configuration detected.", "Legacy fallback"},
    {"Hardware acceleration failed with previous execution.", "failed with previous execution"},
};

// Compared with the whole message. A text and its ending NUL must fit in 48 bytes.
const char kClientGone[][48] = {
    "No heartbeat from client for 30 sec - exiting",
    "TAVRO client no longer exists - exiting",
};

// Keeps the order of first appearance. The cap of 64 bounds both the list and the linear search;
// texts beyond it are dropped silently.
void add_once(std::vector<std::string>& list, const std::string& text) {
    if (list.size() >= 64) return;
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

// Strips blanks but not tabs; a text of blanks alone gives an empty string.
std::string trimmed(const std::string& text) {
    size_t a = text.find_first_not_of(' ');
    if (a == std::string::npos) return std::string();
    size_t b = text.find_last_not_of(' ');
    return text.substr(a, b - a + 1);
}

// What the lines of one run have told so far. Nothing is decided here, because a later line can
// change the verdict: a premature shutdown, for instance, counts once a nonzero finish follows.
struct OPEN_RUN {
    long pid = 0;
    // Set by a start line. Other lines can open a run first, such as those of a process waiting
    // for the lock, so a start line for an open id means a reused id only when this is already
    // set.
    bool started = false;
    bool in_dump = false;     // inside a diagnostic block of VirtualBox's logs
    bool note_block = false;  // lines after a bare prefix line: a note
    int note_lines = 0;       // lines of the note so far
    bool premature = false;
    bool guest_oom = false;
    bool client_gone = false;
    bool finished = false;
    int finish_status = 0;
    // Points at static text. The first fatal signal stays; later ones don't replace it.
    const char* crash_signal = nullptr;
    bool temporary = false;
    bool quit_without_marker = false;
    // The latest cause wins.
    std::string temporary_reason;
    // Held until the "Could not communicate with VM Hypervisor." line turns it into the temporary
    // reason.
    std::string host_reason;
    // The latest supervisor message that wasn't a guest line; close recognises a quit by it.
    std::string last_message;
    RUN run;
};

}  // namespace

// The order of open matters: the front is the run to close when room is needed, and the back is
// the run the marker file speaks for.
struct LogReader::State {
    std::vector<OPEN_RUN> open;  // in order of their first line
    std::vector<RUN> done;       // closed runs, when there is no sink
    RUN_SINK sink;
    long current = -1;  // pid of the run the last prefixed line belonged to
    // The run whose diagnostic block is open (-1: none), and the runs that
    // began inside it. The block ends when its run writes again; runs begun
    // before that were quoted text, not runs.
    long dump_owner = -1;
    std::vector<long> quoted;

    bool is_quoted(long pid) const {
        return std::find(quoted.begin(), quoted.end(), pid) != quoted.end();
    }
    // The quoted runs are erased without close, so the sink doesn't see them. Erasing moves
    // elements, so a pointer from find must not be held across this call.
    void end_dump() {
        for (long pid : quoted) {
            for (size_t i = 0; i < open.size(); ++i) {
                if (open[i].pid == pid) {
                    open.erase(open.begin() + i);
                    break;
                }
            }
        }
        quoted.clear();
        dump_owner = -1;
    }

    // The pointer holds until open is next changed.
    OPEN_RUN* find(long pid) {
        for (auto& r : open)
            if (r.pid == pid) return &r;
        return nullptr;
    }
    OPEN_RUN* current_run() { return current < 0 ? nullptr : find(current); }

    // Turns the facts of a run into its end. The tests go by weight: a crash, then a finish line,
    // then the marker file, then causes found in the log; when none applies the kind stays no_end.
    // The run is moved out but its entry stays in open, so the caller must remove it.
    void close(OPEN_RUN& r, const std::string* temporary_file) {
        RUN_END& end = r.run.end;
        if (r.crash_signal) {
            end.kind = EndKind::crash;
            // A crashed run may also have a finish line, whose status is then kept.
            end.status = r.finished ? r.finish_status : 193;
            end.detail = r.crash_signal;
        } else if (r.finished) {
            end.status = r.finish_status;
            // A status of 0 means finished even if trouble was reported before. The guest's memory
            // complaint counts only with status 205; with 194 and a premature shutdown, the
            // shutdown is reported.
            if (r.finish_status == 0)
                end.kind = EndKind::finished;
            else if (r.guest_oom && r.finish_status == 205)
                end.kind = EndKind::guest_out_of_memory;
            else if (r.premature)
                end.kind = EndKind::premature_shutdown;
            else
                end.kind = EndKind::final_error;
        } else if (temporary_file) {
            end.kind = EndKind::temporary_exit;
            const std::string& t = *temporary_file;
            size_t nl = t.find('\n');
            // The reason is the second line. In "86400\nVM environment needed to be cleaned up.\n"
            // nl is 5, e is 45 and the reason is the 39 bytes from index 6; "86400\n" has nothing
            // after nl and gives no reason. Without a second newline the reason runs to the end of
            // the text.
            if (nl != std::string::npos && nl + 1 < t.size()) {
                size_t e = t.find('\n', nl + 1);
                end.reason = t.substr(nl + 1, e == std::string::npos ? e : e - nl - 1);
                end.has_reason = true;
            } else {
                end.detail = r.client_gone ? "the client was gone" : "the client's quit";
            }
        } else if (r.temporary) {
            end.kind = EndKind::temporary_exit;
            end.reason = r.temporary_reason;
            end.has_reason = true;
        } else if (r.client_gone) {
            end.kind = EndKind::temporary_exit;
            end.detail = "the client was gone";
        } else if (r.quit_without_marker || r.last_message == "Successfully powered off VM." ||
                   r.last_message == "VM did not power off when requested.") {
            // The quit step powers the VM off and leaves without a word.
            end.kind = EndKind::temporary_exit;
            end.detail = "the client's quit";
        }
        // Both special kinds are temporary exits known by their reason, whether it came from the
        // log or the marker file, so this step has to follow the choice above.
        if (end.kind == EndKind::temporary_exit && end.has_reason) {
            if (end.reason == "VM Hypervisor failed to enter an online state in a timely fashion.")
                end.kind = EndKind::hung_vm;
            else if (end.reason == "VM job unmanageable, restarting later.")
                end.kind = EndKind::unmanageable_vm;
        }
        if (sink)
            sink(std::move(r.run));
        else
            done.push_back(std::move(r.run));
    }

    // Meant for an id that isn't open. Adding or erasing can move the elements, so earlier
    // pointers and references into open are void afterwards.
    OPEN_RUN& open_run(long pid) {
        if (open.size() >= kMaxOpenRuns) {
            // The oldest, unless its block is open: it is written to yet.
            size_t oldest = open.front().pid == dump_owner ? 1 : 0;
            // A stale id left in quoted would make end_dump erase a later run that has the same
            // id.
            if (is_quoted(open[oldest].pid)) {
                quoted.erase(std::find(quoted.begin(), quoted.end(), open[oldest].pid));
            }
            // No marker is passed, as it belongs to the last run of the log.
            close(open[oldest], nullptr);
            open.erase(open.begin() + oldest);
        }
        open.emplace_back();
        open.back().pid = pid;
        return open.back();
    }
};

LogReader::LogReader(RUN_SINK sink) : state_(new State) {
    state_->sink = std::move(sink);
}
LogReader::~LogReader() {
    delete state_;
}

// Bytes collect in partial_ until a newline completes the line, so a piece may end anywhere.
void LogReader::feed(const char* data, size_t size) {
    const char* end = data + size;
    while (data < end) {
        const char* nl = static_cast<const char*>(memchr(data, '\n', end - data));
        const char* stop = nl ? nl : end;
        // With 2000 bytes held, room is 48. Once 2048 are held it is 0, and further bytes are
        // passed over until the next newline.
        size_t room = kMaxLine - std::min(kMaxLine, partial_.size());
        size_t take = std::min(room, static_cast<size_t>(stop - data));
        if (take < static_cast<size_t>(stop - data)) partial_overlong_ = true;
        partial_.append(data, take);
        // The unfinished line waits for the next piece or for finish.
        if (!nl) return;
        line(partial_.data(), partial_.size());
        partial_.clear();
        partial_overlong_ = false;
        data = nl + 1;
    }
}

// Takes one line without its newline. An unprefixed line belongs to the run that wrote the last
// accepted prefixed one. For a prefixed line it is first settled whether it is quoted and which
// run it belongs to, and then its message is compared with the tables.
void LogReader::line(const char* text, size_t size) {
    // With CRLF line ends, the comparisons of whole texts would otherwise fail.
    if (size > 0 && text[size - 1] == '\r') --size;
    State& s = *state_;
    long pid = 0;
    std::string message;
    bool bare = false;
    Prefix kind = parse_prefix(text, size, pid, message, bare);

    if (kind == Prefix::none) {
        OPEN_RUN* r = s.current_run();
        // Text before the first prefixed line has no owner.
        if (!r) return;
        std::string raw(text, size);
        // This must come before the signal test, because a signal's text inside the block is
        // quoted.
        if (r->in_dump) return;
        for (const SignalLine& sig : kSignalLines) {
            if (raw == sig.line) {
                if (sig.fatal) {
                    if (!r->crash_signal) r->crash_signal = sig.name;
                } else {
                    add_once(r->run.notes, raw);
                }
                return;
            }
        }
        if (starts_with(raw, "unknown signal ")) {
            if (!r->crash_signal) r->crash_signal = "unknown signal";
            return;
        }
        // A header met while a block is already open leaves the owner as it is, so only the outer
        // run can end the block.
        if (raw == "    Hypervisor System Log:") {
            r->in_dump = true;
            if (s.dump_owner < 0) s.dump_owner = r->pid;
            return;
        }
        if (r->note_block) {
            // The table texts include their leading blanks, so raw is compared and not the trimmed
            // text.
            for (const TemporaryCause& c : kLaunchNotes) {
                if (starts_with(raw, c.message)) {
                    r->temporary = true;
                    r->temporary_reason = c.reason;
                }
            }
            // A note's first line says what it is about; later ones only
            // when they are notes of their own.
            std::string t = trimmed(raw);
            // Cut to 200 bytes before the duplicate test, so notes that differ only further on
            // count as one.
            if (r->note_lines++ == 0 || starts_with(t, "NOTE: "))
                add_once(r->run.notes, t.substr(0, 200));
        }
        return;
    }

    // The same text behind a runtime prefix starts nothing.
    bool start = kind == Prefix::supervisor && is_start_line(message);
    // Bare prefix lines are let by because the quoted trace log has them under the run's own id;
    // taken as the run writing again, they would end the block too early.
    if (s.dump_owner >= 0 && !bare) {
        if (pid == s.dump_owner) {
            // The block's run writes again: what looked like lines of other
            // runs inside the block was quoted.
            if (start) return;
            // Must come before the find below, since it erases from open.
            s.end_dump();
        } else if (!s.is_quoted(pid)) {
            // A line of another process inside the block is quoted text;
            // a start line may yet be a new run, if the block's run was
            // killed while writing it.
            if (!start || s.find(pid) || s.quoted.size() >= kMaxOpenRuns / 2) return;
            // It gathers facts like any run until end_dump drops it, or finish closes it because
            // the block's run stayed silent.
            s.quoted.push_back(pid);
        }
    }
    OPEN_RUN* r = s.find(pid);
    if (!r) {
        // A line of another process inside a dump of VirtualBox's logs is
        // quoted text, not a run of its own.
        OPEN_RUN* cur = s.current_run();
        if (cur && cur->in_dump && !start) return;
        r = &s.open_run(pid);
    } else if (start && r->started) {
        // The same process id again: a later run whose id was reused.
        s.close(*r, nullptr);
        // The index is taken from the pointer, which is void after the erase. The new run goes to
        // the back, which keeps open in the order of first lines.
        s.open.erase(s.open.begin() + (r - s.open.data()));
        r = &s.open_run(pid);
    }
    // Set for a bare line too, so that the note lines after it find their run.
    s.current = pid;
    // The trace log quoted in a dump has a bare prefix line per command; the
    // dump ends at the next message.
    r->note_block = bare && !r->in_dump;
    r->note_lines = 0;
    if (bare) return;
    r->in_dump = false;
    if (start) {
        r->started = true;
        return;
    }

    if (kind == Prefix::runtime) {
        if (starts_with(message, "called tavro_finish(")) {
            // The prefix is 20 characters long. For "called tavro_finish(-108)" strtol reads -108
            // and after points at the parenthesis; without a number, or with other text right
            // behind it, the line is ignored.
            const char* p = message.c_str() + 20;
            char* after = nullptr;
            long status = strtol(p, &after, 10);
            if (after != p && *after == ')') {
                r->finished = true;
                r->finish_status = static_cast<int>(status);
            }
        } else if (starts_with(message, "Can't acquire lockfile (") &&
                   message.find(") - exiting") != std::string::npos) {
            // The "waiting" form of the message doesn't get here, as that process may still go on
            // to start.
            r->temporary = true;
            r->temporary_reason = "Waiting to acquire lock";
        } else {
            for (const char* gone : kClientGone)
                if (message == gone) r->client_gone = true;
        }
        return;
    }

    // This return stands before last_message is set, so guest output after a power-off doesn't
    // hide a quit.
    if (starts_with(message, "Guest Log:")) return;  // the guest's words, not ours
    r->last_message = message;
    if (starts_with(message, "Detected: VirtualBox ")) {
        // The first version seen stays; 21 is the length of the text before it.
        if (r->run.version.empty()) r->run.version = message.substr(21, 64);
        return;
    }
    if (message == "VM Premature Shutdown Detected.") {
        r->premature = true;
        return;
    }
    if (message == "ERROR: VM reports there is not enough memory to finish the task.") {
        r->guest_oom = true;
        return;
    }
    for (const Acceleration& a : kAcceleration) {
        if (starts_with(message, a.message)) {
            add_once(r->run.acceleration, a.label);
            return;
        }
    }
    for (const TemporaryCause& w : kHostWarnings) {
        // Compared whole, because one warning is the beginning of another and a prefix test would
        // depend on the order of the table.
        if (message == w.message) {
            r->host_reason = w.reason;
            add_once(r->run.notes, message);
            return;
        }
    }
    if (message ==
        "Could not communicate with VM Hypervisor. Rescheduling execution for a "
        "later date.") {
        r->temporary = true;
        // A later warning replaces host_reason, so the last one before this line gives the reason.
        r->temporary_reason = r->host_reason;
        return;
    }
    for (const TemporaryCause& c : kTemporaryCauses) {
        if (starts_with(message, c.message)) {
            r->temporary = true;
            r->temporary_reason = c.reason;
            // No return here: a cause that begins with "NOTE: " is also kept as a note below.
            break;
        }
    }
    if (starts_with(message, kEndedWithoutMarker)) {
        // The reason may hold parentheses of its own; the cause follows the last "): ".
        size_t from = sizeof kEndedWithoutMarker - 1;
        size_t close = message.rfind("): ");
        if (close != std::string::npos && close >= from) {
            std::string reason = message.substr(from, close - from);
            if (reason == "no reason") {
                // The flag is needed because this line has itself become last_message, which hides
                // the power-off text that close looks for.
                r->quit_without_marker = true;
            } else {
                r->temporary = true;
                r->temporary_reason = reason;
            }
        }
        return;
    }
    if (starts_with(message, "NOTE: ") || starts_with(message, "WARNING: "))
        add_once(r->run.notes, message.substr(0, 200));
}

// Takes a last line that has no newline, closes what is open and resets the state. With a sink the
// returned list is empty.
std::vector<RUN> LogReader::finish(const std::string* temporary_exit_file) {
    if (!partial_.empty()) line(partial_.data(), partial_.size());
    partial_.clear();
    State& s = *state_;
    // Runs still in quoted are closed like the others: their block's run didn't write again, so
    // they count as real.
    for (size_t i = 0; i < s.open.size(); ++i) {
        bool last = i + 1 == s.open.size();
        s.close(s.open[i], last ? temporary_exit_file : nullptr);
    }
    s.open.clear();
    s.current = -1;
    s.dump_owner = -1;
    s.quoted.clear();
    std::vector<RUN> runs;
    runs.swap(s.done);
    return runs;
}

// After a failure runs may hold those read so far.
bool read_task_log(const std::string& path, std::vector<RUN>& runs, std::string* error) {
    runs.clear();
    return read_task_log(
        path, [&runs](RUN&& run) { runs.push_back(std::move(run)); }, error);
}

bool read_task_log(const std::string& path, const RUN_SINK& sink, std::string* error) {
    // O_NONBLOCK lets the open of a FIFO return at once, so that the type test below can refuse
    // it.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = strerror(errno);
        return false;
    }
    struct stat st;
    // Asked of the descriptor and not of the path, so the file tested is the file read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        if (error) *error = "not a regular file";
        return false;
    }
    LogReader reader(sink);
    // 64 KiB per thread, kept between calls. The sink runs while feed is still reading from it, so
    // a sink must not call read_task_log on the same thread.
    static thread_local std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        // A signal interrupted the read before any data came, so it is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The text is made before close, which can change errno. finish isn't called, so runs
            // still open are dropped with the reader.
            if (error) *error = strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        reader.feed(buffer.data(), static_cast<size_t>(n));
    }
    close(fd);
    std::string beside = path;
    size_t slash = beside.rfind('/');
    // The slash is kept with the directory, so "a/b/log" gives "a/b/tavro_temporary_exit"; a path
    // without a slash leads to the working directory.
    beside = (slash == std::string::npos ? std::string() : beside.substr(0, slash + 1)) +
             "tavro_temporary_exit";
    std::string marker;
    bool have_marker = read_bounded_regular(beside, marker, 4096);
    reader.finish(have_marker ? &marker : nullptr);
    return true;
}

std::string way_label(const RUN_END& end) {
    switch (end.kind) {
        case EndKind::finished:
            return "finished (0)";
        case EndKind::final_error: {
            std::string label = "final error " + std::to_string(end.status);
            if (end.status == 194) {
                label += " (aborted)";
            } else if (end.status < -65535) {
                // VirtualBox's own code, passed on.
                char hex[32];
                // The cast shows a negative status as its 32 bits: -2135228409 becomes 0x80bb0007.
                // The text takes 24 characters, so it fits with its NUL.
                snprintf(hex, sizeof hex, " (VirtualBox 0x%08x)",
                         static_cast<unsigned>(end.status));
                label += hex;
            } else if (end.status < 0) {
                label += std::string(" (") + error_text(end.status) + ")";
            }
            return label;
        }
        case EndKind::premature_shutdown:
            return "premature shutdown (" + std::to_string(end.status) + ")";
        case EndKind::guest_out_of_memory:
            return "guest out of memory (205)";
        case EndKind::temporary_exit:
            if (end.has_reason) return "temporary exit: \"" + end.reason + "\"";
            return "temporary exit, no reason (" + end.detail + ")";
        case EndKind::hung_vm:
            return "hung VM: temporary exit \"" + end.reason + "\"";
        case EndKind::unmanageable_vm:
            return "unmanageable VM: temporary exit \"" + end.reason + "\"";
        case EndKind::crash:
            return "crash of the wrapper (" + end.detail + ", " + std::to_string(end.status) + ")";
        case EndKind::no_end:
            break;
    }
    return "no end recorded (killed, or still running)";
}

int exit_status_seen(const RUN_END& end) {
    switch (end.kind) {
        case EndKind::finished:
        case EndKind::final_error:
        case EndKind::premature_shutdown:
        case EndKind::guest_out_of_memory:
        case EndKind::crash:
            // Only the low 8 bits of an exit status reach the parent: -108 is 0xffffff94, so 0x94
            // or 148 is seen, while 194 stays 194.
            return end.status & 0xff;
        default:
            // Temporary exits show as 0, the same as success, so this number alone can't tell them
            // apart.
            return 0;
    }
}

std::string way_meaning(const RUN_END& end) {
    switch (end.kind) {
        case EndKind::finished:
            return "the task finished its work and succeeded";
        case EndKind::final_error:
            if (end.status == 194) return "the task was aborted, or its VM stopped; it failed";
            if (end.status == -108)
                return "the job file could not be read (or --register_only stopped the task); it "
                       "failed";
            if (end.status == -112) return "the job file is malformed; the task failed";
            if (end.status == -148)
                return "the hypervisor cannot run this VM on this host (see the note); the task "
                       "failed";
            return "the task failed for good";
        case EndKind::premature_shutdown:
            return "the VM stopped before the job's time was up; the task failed";
        case EndKind::guest_out_of_memory:
            return "the guest ran out of memory; the task failed";
        case EndKind::temporary_exit:
            return "the task stopped for now and the client will start it again later";
        case EndKind::hung_vm:
            return "the VM never came online; the client will start the task again later";
        case EndKind::unmanageable_vm:
            return "VirtualBox refused to pause, resume or snapshot the VM; the client will start "
                   "the "
                   "task again later";
        case EndKind::crash:
            return "the wrapper itself crashed";
        case EndKind::no_end:
            break;
    }
    return "the log ends without an end: the wrapper was killed, or is still running";
}

}  // namespace triage
