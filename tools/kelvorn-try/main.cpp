// kelvorn-try: one task of a VM app, run on this machine between the
// substitute client and VirtualBox (or the simulator), watched line by line.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bounded_read.h"
#include "task_log.h"

namespace {

// The defaults named in this text are set elsewhere: the checkpoint period in OPTIONS, the length
// of a suspend in parse(), the timeout in main(). A change to one of them has to be made here as
// well.
const char kUsage[] =
    "usage: kelvorn-try --image IMAGE --job JOB [options]\n"
    "\n"
    "Makes a scratch slot, puts the disk image and the job file in it, and runs one\n"
    "task through the substitute client: against the VBoxManage on PATH (your\n"
    "VirtualBox), or against the simulator with --simulate. Prints what the client\n"
    "sees, one line each (progress, checkpoints, suspends, the end), then says how\n"
    "the task ended and where its logs are, and exits with the task's status.\n"
    "\n"
    "  --image FILE         the VM's disk image (copied in as vm_image.vdi)\n"
    "  --job FILE           the job description (copied in as vbox_job.xml)\n"
    "  --duration S         run for S seconds: the copied job's job_duration becomes S\n"
    "  --input FILE         another file the job needs in the slot (repeatable)\n"
    "  --link-image         hard-link the image instead of copying it (same file\n"
    "                       system; the VM then writes into your file and VirtualBox\n"
    "                       rewrites it, its UUID too: keep a copy)\n"
    "  --simulate           use the VirtualBox simulator, with a VirtualBox home of its\n"
    "                       own in the scratch directory\n"
    "  --speedup N          with --simulate: run the clock N times faster\n"
    "  --guest FILE         with --simulate: the simulated guest's configuration\n"
    "  --suspend-at T[:S]   the client suspends the task at T for S seconds (default 60;\n"
    "                       repeatable)\n"
    "  --quit-at T          the client tells the task to quit at T\n"
    "  --restart-after T    after a temporary exit, start the task again in the same\n"
    "                       slot T seconds later (once)\n"
    "  --checkpoint-period S  the client's checkpoint period (default 60)\n"
    "  --timeout S          the client kills a run after S seconds (default: twice the\n"
    "                       job's duration plus an hour)\n"
    "  --dir DIR            the scratch directory (made if missing; must be empty);\n"
    "                       default: a new one in the temporary directory\n"
    "  --init-data FILE     the init_data.xml to start from\n"
    "  --client FILE, --program FILE   other builds of the client and the wrapper\n"
    "  --help               this text\n"
    "\n"
    "Each kelvorn-try names its task (and so its VM) anew, so that it never takes\n"
    "over the VM of an earlier try. Ctrl-C is passed on as the client's quit: the\n"
    "task powers its VM off and leaves; a second Ctrl-C stops the task at once.\n"
    "\n"
    "Times are task-clock seconds from the start of a run. Exit status: the task's\n"
    "(0 also for a temporary exit); 2 for a bad command line or an unusable file.\n";

// What parse() hands to main(). "Not given" is -1 for duration, quit_at and restart_after, because
// 0 is a valid time for the last two. It is 0 for speedup and timeout, for which number() refuses
// a zero.
struct OPTIONS {
    std::string image, job, dir, guest, init_data;
    std::vector<std::string> inputs;
    double duration = -1;
    bool simulate = false;
    bool link_image = false;
    double speedup = 0;
    // Each pair is a start and a length, not a start and an end; run_client() adds the two to get
    // the time of the resume.
    std::vector<std::pair<double, double>> suspends;
    double quit_at = -1;
    double restart_after = -1;
    double checkpoint_period = 60;
    double timeout = 0;
    std::string client = KELVORN_TRY_CLIENT;
    // Left empty until parse() has seen every argument, since the default depends on --simulate.
    std::string program;
};

// Callers rely on this not returning: they go on to use the value they have just checked.
[[noreturn]] void usage_error(const std::string& message) {
    fprintf(stderr, "kelvorn-try: %s (try --help)\n", message.c_str());
    exit(2);
}

// The whole text has to be one finite number that is not negative: "60" and "0.5" pass, while "",
// "60s", "-1" and "inf" end the program. Zero passes unless positive is set. errno is cleared
// first because strtod() sets it on a range error but does not reset it.
double number(const std::string& option, const char* text, bool positive) {
    char* end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v) || v < 0 ||
        (positive && v == 0))
        usage_error(option + " needs a " + (positive ? "positive " : "") + "number, not '" + text +
                    "'");
    return v;
}

// Switches are dealt with first, then the options that take a value. A new option of the second
// kind needs both an entry in kWithValue and a branch below: without the entry it is unknown, and
// without the branch its value would be taken and dropped.
OPTIONS parse(int argc, char** argv) {
    OPTIONS o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            exit(0);
        }
        if (a == "--simulate") {
            o.simulate = true;
            continue;
        }
        if (a == "--link-image") {
            o.link_image = true;
            continue;
        }
        static const char* const kWithValue[] = {
            "--image",   "--job",        "--duration",  "--input",         "--speedup",
            "--guest",   "--suspend-at", "--quit-at",   "--restart-after", "--checkpoint-period",
            "--timeout", "--dir",        "--init-data", "--client",        "--program"};
        bool known = false;
        for (const char* name : kWithValue) known = known || a == name;
        if (!known) {
            usage_error(a.compare(0, 1, "-") == 0 ? "unknown option '" + a + "'"
                                                  : "unexpected argument '" + a + "'");
        }
        // The next argument is taken as the value whatever it looks like, even when it begins with
        // a dash.
        if (i + 1 >= argc) usage_error(a + " needs a value");
        const char* v = argv[++i];
        if (a == "--image") {
            o.image = v;
        } else if (a == "--job") {
            o.job = v;
        } else if (a == "--duration") {
            o.duration = number(a, v, true);
        } else if (a == "--input") {
            o.inputs.push_back(v);
        } else if (a == "--speedup") {
            o.speedup = number(a, v, true);
        } else if (a == "--guest") {
            o.guest = v;
        } else if (a == "--suspend-at") {
            // "100:30" becomes the pair 100 and 30, and "100" becomes 100 and 60. Without a colon
            // substr() yields the whole text. "100:" has an empty length, which number() refuses.
            std::string text = v;
            size_t colon = text.find(':');
            double at = number(a, text.substr(0, colon).c_str(), false);
            double length =
                colon == std::string::npos ? 60 : number(a, text.substr(colon + 1).c_str(), true);
            o.suspends.push_back({at, length});
        } else if (a == "--quit-at") {
            o.quit_at = number(a, v, false);
        } else if (a == "--restart-after") {
            o.restart_after = number(a, v, false);
        } else if (a == "--checkpoint-period") {
            o.checkpoint_period = number(a, v, true);
        } else if (a == "--timeout") {
            o.timeout = number(a, v, true);
        } else if (a == "--dir") {
            o.dir = v;
        } else if (a == "--init-data") {
            o.init_data = v;
        } else if (a == "--client") {
            o.client = v;
        } else if (a == "--program") {
            o.program = v;
        }
    }
    if (o.image.empty()) usage_error("--image is required");
    if (o.job.empty()) usage_error("--job is required");
    // Checked after the loop, because --simulate may stand behind the options that need it.
    if (!o.simulate && (o.speedup > 0 || !o.guest.empty()))
        usage_error("--speedup and --guest need --simulate");
    if (o.program.empty()) o.program = o.simulate ? KELVORN_TRY_TESTCLOCK : KELVORN_TRY_PROGRAM;
    if (o.init_data.empty()) o.init_data = KELVORN_TRY_INIT_DATA;
    return o;
}

// Reads a file the user named, so a symbolic link is followed and there is no size limit, unlike
// in read_bounded_regular(). O_NONBLOCK keeps the open from waiting on a FIFO, which the type
// check then turns away.
bool read_regular(const std::string& path, std::string& text) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        // Set after close(), which could change errno; the caller prints it as the reason.
        errno = EINVAL;
        return false;
    }
    text.clear();
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

// Creates the file and fails if the name is taken, so nothing is overwritten. write() may accept
// less than it was offered, so the loop goes on from the bytes done. The result of close() counts
// too, since some file systems report a failed write only there.
bool write_new(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return close(fd) == 0 && done == text.size();
}

// A large image is copied in pieces, never held in memory.
bool copy_file(const std::string& from, const std::string& to) {
    // Opened and checked as in read_regular(), with errno set for the caller's message.
    int in = open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        errno = EINVAL;
        return false;
    }
    // O_EXCL makes a second file of the same name an error: two inputs with one base name, or an
    // input called vbox_job.xml, stop the try instead of replacing what is in the slot.
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return false;
    }
    std::vector<char> buffer(1 << 20);
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        // One piece may need several writes. With 1048576 bytes read and 400000 accepted, the next
        // write starts at byte 400000 and offers the remaining 648576.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    // The copy keeps the image's times, as the client's copy of a download
    // would: the wrapper seeds its checkpoint offset from them.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    // Has to follow the last write, which would set the modification time to now. The times come
    // from the fstat() made before reading, so reading the image does not alter the access time
    // that is passed on.
    if (ok) futimens(out, times);
    close(in);
    // close() stands first so that the descriptor is released even when the copying has failed.
    return close(out) == 0 && ok;
}

// Puts the current directory in front without resolving "." or links: "try" in /tmp becomes
// "/tmp/try". If the directory can't be found out, the path comes back unchanged.
std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

// "data/a.txt" gives "a.txt", and a name without a slash is returned whole.
std::string base_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The job with its duration set: the element replaced, or added before the end.
std::string with_duration(const std::string& job, double seconds) {
    // Written in whole seconds: 90.4 becomes 90.
    char element[96];
    snprintf(element, sizeof element, "<job_duration>%.0f</job_duration>", seconds);
    size_t open_tag = job.find("<job_duration>");
    if (open_tag != std::string::npos) {
        // The 15 below is the length of the closing tag, so the cut falls right behind it and the
        // rest of the job is kept as it was.
        size_t close_tag = job.find("</job_duration>", open_tag);
        if (close_tag != std::string::npos)
            return job.substr(0, open_tag) + element + job.substr(close_tag + 15);
    }
    // The last closing tag is taken, so the new element becomes the final one inside the job.
    size_t end = job.rfind("</vbox_job>");
    if (end == std::string::npos) return job;  // malformed: the wrapper says so
    return job.substr(0, end) + "  " + element + "\n" + job.substr(end);
}

// 14 is the length of the opening tag, and atof() stops at the "<" that follows the number. A
// missing element and a text that is no number both give 0, which main() treats as a job of
// unknown length.
double job_duration(const std::string& job) {
    size_t at = job.find("<job_duration>");
    return at == std::string::npos ? 0 : atof(job.c_str() + at + 14);
}

// The content of a report's element, or "".
std::string item(const std::string& text, const char* tag) {
    // The content ends at the next "<" of whatever tag, so this suits elements that hold plain
    // text. An absent element and an empty one look the same to the caller.
    std::string open_tag = std::string("<") + tag + ">";
    size_t at = text.find(open_tag);
    if (at == std::string::npos) return "";
    at += open_tag.size();
    size_t end = text.find('<', at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The transcript's escapes undone as far as a line needs, control bytes kept out.
std::string shown(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // An escaped line break, tab or carriage return becomes a space, a doubled backslash a
        // single one, and any other escape a question mark. For \x1b the two hex digits are
        // skipped as well, so "\x1b[2J" is shown as "?[2J". A backslash at the very end has
        // nothing to escape and is kept.
        if (c == '\\' && i + 1 < text.size()) {
            char n = text[++i];
            out += n == 'n' || n == 't' || n == 'r' ? ' ' : n == '\\' ? '\\' : '?';
            if (n == 'x') i += 2;
        } else if (c < 0x20 || c == 0x7f) {
            out += '?';
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Follows one run's transcript and prints what the client sees.
class Watcher {
  public:
    // Nothing is opened yet: the client creates the transcript later, and poll() copes with its
    // absence.
    explicit Watcher(std::string path) : path_(std::move(path)) {}

    // Called over and over while the client runs. Each call opens the file anew, reads on from
    // offset_ and closes it again, so a transcript that is not there yet simply brings no news.
    void poll() {
        int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;
        if (lseek(fd, offset_, SEEK_SET) == offset_) {
            char buffer[65536];
            ssize_t n;
            while ((n = read(fd, buffer, sizeof buffer)) > 0) {
                offset_ += n;
                pending_.append(buffer, static_cast<size_t>(n));
            }
        }
        close(fd);
        size_t nl;
        // Only whole lines are handed on. If a read ends in the middle of one, its beginning stays
        // in pending_ until a later poll brings the rest.
        while ((nl = pending_.find('\n')) != std::string::npos) {
            record(pending_.substr(0, nl));
            pending_.erase(0, nl + 1);
        }
    }
    // Still in the transcript's escaped form; empty as long as the run has recorded no temporary
    // exit. main() decides by it whether to start the task again.
    const std::string& temporary_exit() const { return temporary_; }
    // The client's serving process, once the task has started; else 0.
    int client_pid() const { return client_pid_; }

  private:
    void say(double t, const std::string& text) {
        printf("[%8.1f s] %s\n", t, text.c_str());
        // Without the flush the lines would be held back when the output goes to a pipe or a file,
        // and the run could not be followed live.
        fflush(stdout);
    }
    // A line is a time, a tag and the remaining text, parted by single spaces. "12.5 exit 0" has
    // its spaces at 4 and 9, which gives 12.5, "exit" and "0". A line without a space is dropped,
    // one without text gets "", and a tag not handled below prints nothing.
    void record(const std::string& line) {
        size_t a = line.find(' ');
        if (a == std::string::npos) return;
        size_t b = line.find(' ', a + 1);
        double t = atof(line.c_str());
        std::string tag = line.substr(a + 1, b == std::string::npos ? b : b - a - 1);
        std::string text = b == std::string::npos ? "" : line.substr(b + 1);
        // 17 is the length of "task started pid=" and 12 that of " client_pid=". The client's
        // number is kept, not printed: run_client() needs it to pass on a Ctrl-C.
        if (tag == "event" && text.compare(0, 17, "task started pid=") == 0) {
            size_t client = text.find(" client_pid=");
            if (client != std::string::npos) client_pid_ = atoi(text.c_str() + client + 12);
            size_t space = text.find(' ', 17);
            say(t, "task started (pid " +
                       shown(text.substr(17, space == std::string::npos ? space : space - 17)) +
                       ")");
        } else if (tag == "report_box") {
            report(t, text);
        } else if (tag == "command_box") {
            // A box may hold several commands. Each one found is printed, in the order of this
            // list and not in that of the box.
            for (const char* c : {"suspend", "resume", "quit", "abort"}) {
                if (text.find(std::string("<") + c + "/>") != std::string::npos)
                    say(t, std::string("client: ") + c);
            }
        } else if (tag == "display_box") {
            std::string url = item(text, "web_graphics_url");
            if (!url.empty()) say(t, "graphics URL: " + shown(url));
            std::string desk = item(text, "remote_desktop_addr");
            if (!desk.empty()) say(t, "remote desktop: " + shown(desk));
        } else if (tag == "trickle_up") {
            say(t, "trickle-up: " + shown(item(text, "variety")));
        } else if (tag == "exit") {
            say(t, "task ended: " + shown(text));
        } else if (tag == "temporary_exit" && text != "none") {
            temporary_ = text;
            // Split before shown() is applied, because shown() turns an escaped line break into a
            // space and the border would be lost. A text of "300", an escaped break and "waiting"
            // prints as: retry in 300 s, reason "waiting". Lines after the second are not shown.
            std::vector<std::string> lines;
            std::string decoded;
            for (size_t i = 0; i < text.size(); ++i) {
                if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
                    lines.push_back(decoded);
                    decoded.clear();
                    ++i;
                } else {
                    decoded += text[i];
                }
            }
            // The last line counts even without a line break behind it.
            if (!decoded.empty()) lines.push_back(decoded);
            std::string line =
                "temporary exit: retry in " + shown(lines.empty() ? "" : lines[0]) + " s";
            if (lines.size() > 1) line += ", reason \"" + shown(lines[1]) + "\"";
            say(t, line);
        }
    }
    void report(double t, const std::string& text) {
        std::string fraction_text = item(text, "fraction_done");
        if (!fraction_text.empty()) {
            double fraction = atof(fraction_text.c_str());
            // A fraction of 0.52 gives step 10, 0.54 still 10, and 0.56 gives 11 and a new line.
            // The tiny addition keeps a product that rounding left just under a whole number from
            // being put into the step below. last_step_ starts at 0, so nothing is printed before
            // 5 %.
            int step = static_cast<int>(fraction * 20 + 1e-9);  // every 5 %
            if (step != last_step_) {
                last_step_ = step;
                char line[128];
                snprintf(line, sizeof line, "progress: %.2f%% done, CPU time %.1f s",
                         fraction * 100, atof(item(text, "current_cpu_time").c_str()));
                say(t, line);
            }
        }
        // The report's checkpoint field is the elapsed time at the last
        // snapshot. A run's first report gives the value it starts from (a
        // restarted task's earlier snapshot), no new checkpoint.
        std::string checkpoint = item(text, "checkpoint_cpu_time");
        bool first = !seen_report_;
        seen_report_ = true;
        // Reports repeat the last value, so only a change counts. If a restarted task reports 600,
        // 600 and 1200, just the 1200 is printed: the first report merely sets last_checkpoint_.
        if (!first && !checkpoint.empty() && checkpoint != last_checkpoint_ &&
            atof(checkpoint.c_str()) > 0) {
            char line[128];
            snprintf(line, sizeof line, "checkpoint: taken at elapsed time %.1f s",
                     atof(checkpoint.c_str()));
            say(t, line);
        }
        if (!checkpoint.empty()) last_checkpoint_ = checkpoint;
    }

    std::string path_;
    // Bytes of the transcript already moved into pending_. It grows together with each append, so
    // nothing is read twice or skipped.
    off_t offset_ = 0;
    std::string pending_;
    int last_step_ = 0;
    bool seen_report_ = false;
    std::string last_checkpoint_;
    std::string temporary_;
    int client_pid_ = 0;
};

// Ctrl-C (or SIGTERM) counted; the wait for the client acts on them.
volatile sig_atomic_t g_interrupts = 0;

// Does no more than count, since a signal handler may not safely call printf() and most other
// library functions. run_client() compares the count with what it has already acted on.
void count_interrupt(int) {
    g_interrupts = g_interrupts + 1;
}

// Waits in real time, whatever the speed of the task's clock. On a signal nanosleep() puts the
// time left into ts, so the loop finishes the same wait and does not start a new one.
void sleep_real(double seconds) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - ts.tv_sec) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// "%g" drops trailing zeros: 60 gives "60" and not "60.000000", and 0.5 gives "0.5".
std::string number_text(double v) {
    char text[64];
    snprintf(text, sizeof text, "%g", v);
    return text;
}

// The client writes --set values into init_data.xml as they are.
std::string xml_text(const std::string& text) {
    // The values become the text of elements, where these characters would be read as markup. A
    // directory with an ampersand in its name would otherwise spoil the XML.
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

// Runs the client once; its exit status (the task's).
int run_client(const OPTIONS& o, const std::string& slot, const std::string& project,
               const std::string& result_name, const std::string& transcript, bool with_schedule,
               double timeout, Watcher& watcher) {
    // The work unit's name is the result name without its last two characters, the "_0" that
    // fresh_result_name() appends; the two functions have to agree on that ending. The project
    // path is escaped because the user may choose it, while the result name is made of letters,
    // digits and underscores.
    std::vector<std::string> args = {o.client,
                                     "--slot",
                                     slot,
                                     "--transcript",
                                     transcript,
                                     "--init-fixture",
                                     o.init_data,
                                     "--set",
                                     "using_sandbox=0",
                                     "--set",
                                     "vbox_window=0",
                                     "--set",
                                     "project_dir=" + xml_text(project),
                                     "--set",
                                     "result_name=" + result_name,
                                     "--set",
                                     "wu_name=" + result_name.substr(0, result_name.size() - 2),
                                     "--checkpoint-period",
                                     number_text(o.checkpoint_period),
                                     "--timeout",
                                     number_text(timeout)};
    // The times count from the start of a run, so main() asks for the schedule in the first run
    // only; a restarted task would otherwise be suspended or told to quit once more. A suspend at
    // 100 for 60 seconds becomes "100:suspend" and "160:resume".
    if (with_schedule) {
        for (const auto& s : o.suspends) {
            args.push_back("--at");
            args.push_back(number_text(s.first) + ":suspend");
            args.push_back("--at");
            args.push_back(number_text(s.first + s.second) + ":resume");
        }
        if (o.quit_at >= 0) {
            args.push_back("--at");
            args.push_back(number_text(o.quit_at) + ":quit");
        }
    }
    args.push_back("--");
    args.push_back(o.program);
    // These pointers lead into the strings of args, which must not be changed or destroyed before
    // execv(). The null at the end is what execv() knows the end of the list by.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    fflush(stdout);
    pid_t child = fork();
    if (child < 0) {
        perror("kelvorn-try: fork");
        // main() reads 125 and 127 as "could not run the task". The 127 comes from the child when
        // execv() fails.
        return 125;
    }
    if (child == 0) {
        // A group of its own: Ctrl-C reaches this program alone, which
        // passes it on as the client's quit.
        setpgid(0, 0);
        // The client's own chatter goes to a file; what it sees is printed
        // from its transcript.
        int log = open((transcript + ".output").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // If the log can't be opened, the client just keeps the inherited output.
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
            close(log);
        }
        execv(argv[0], argv.data());
        // _exit() and not exit(): the child is still a copy of this program and must not run its
        // exit handlers or flush its buffers.
        _exit(127);
    }
    // Done in the parent as well as in the child, so that the group exists whichever of the two
    // runs first.
    setpgid(child, child);
    int raw = 0;
    // Starts at 0 in each run, so a Ctrl-C that came during the pause before a restart is acted on
    // in the first pass, where no task has started yet and the client is stopped.
    int handled = 0;
    for (;;) {
        // Asks without waiting, because the same loop has to follow the transcript and watch for
        // interrupts, about ten times a second.
        pid_t done = waitpid(child, &raw, WNOHANG);
        watcher.poll();
        if (done == child) break;
        if (done < 0 && errno != EINTR) break;
        if (g_interrupts > handled) {
            // The first asks for the quit, as the client does; another, or
            // one before the task has started, stops the client, which
            // stops the task at once.
            if (handled == 0 && watcher.client_pid() > 0) {
                printf(
                    "== interrupted: the client tells the task to quit (Ctrl-C again stops it "
                    "at once)\n");
                kill(watcher.client_pid(), SIGUSR1);
            } else {
                printf("== interrupted: the client stops the task\n");
                kill(child, SIGTERM);
            }
            fflush(stdout);
            // Takes over the whole count, so several signals that arrive within one pass are
            // treated as one.
            handled = g_interrupts;
        }
        sleep_real(0.1);
    }
    watcher.poll();
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    // The way shells report it: a client killed by signal 9 gives 137.
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return 125;
}

// A result name no earlier try has used: VirtualBox adopts a registered VM
// of the task's name wherever its files lie, so a second try under the same
// name would take over (and in the end delete) the first one's VM.
std::string fresh_result_name() {
    // The time alone would be the same for two tries begun within one second; the process number
    // tells them apart. UTC keeps a change of the local clock from repeating a stamp.
    char stamp[32];
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &utc);
    return std::string("kelvorn_try_") + stamp + "_" + std::to_string(getpid()) + "_0";
}

// The task's VM name ("tavro_" and 16 hex digits) from its first commands.
std::string vm_name_in(const std::string& slot) {
    // A missing file gives an empty text and so an empty name, which main() takes as "no VM to ask
    // about".
    std::string text = bounded_regular_text(slot + "/vbox_replay.txt", 65536);
    for (size_t at = text.find("tavro_"); at != std::string::npos;
         at = text.find("tavro_", at + 1)) {
        size_t end = at + 6;
        while (end < text.size() && isxdigit(static_cast<unsigned char>(text[end]))) ++end;
        // 22 is the 6 characters of the prefix plus 16 digits. Something like
        // "tavro_temporary_exit" has no hex digit after the prefix, gives 6 and is passed over; a
        // longer run of digits does not match either.
        if (end - at == 22) return text.substr(at, 22);
    }
    return "";
}

// 1 when VirtualBox lists the VM as running, 0 when not, -1 when it cannot
// be asked.
int vm_running(const std::string& name) {
    int fds[2];
    // Both ends close by themselves at the exec. The copy that dup2() makes as descriptor 1 does
    // not carry the flag, so VBoxManage keeps exactly that one.
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        dup2(fds[1], 1);
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            dup2(null_fd, 2);
        }
        // Found through PATH. With --simulate main() has put the simulator's directory in front,
        // so the question goes to the same VBoxManage that the task's processes find there.
        execlp("VBoxManage", "VBoxManage", "-q", "list", "runningvms", static_cast<char*>(nullptr));
        _exit(127);
    }
    // As long as this process held the writing end, the read below would never see the end of the
    // output.
    close(fds[1]);
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Beyond 1 MiB the output is still read but dropped. If reading stopped, VBoxManage could
        // block on a full pipe and the wait below would not end.
        if (text.size() < (1u << 20)) text.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0) return -1;
    // The quotes are part of the search, so a VM whose name merely contains this one does not
    // match.
    return text.find("\"" + name + "\"") != std::string::npos ? 1 : 0;
}

// False also for what is no directory or can't be opened, so main() refuses those with the same
// message. After fdopendir() the descriptor belongs to d and closedir() closes it; only the failed
// case closes it by hand.
bool is_empty_dir(const std::string& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return false;
    }
    bool empty = true;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) empty = false;
    }
    closedir(d);
    return empty;
}

}  // namespace

// The job and the image are checked before the scratch directory is made, so a mistake in either
// leaves nothing behind. Then come the slot, the environment for the simulator, one or two runs of
// the client and the account of how the task ended.
int main(int argc, char** argv) {
    OPTIONS o = parse(argc, argv);

    std::string job;
    if (!read_regular(o.job, job)) {
        fprintf(stderr, "kelvorn-try: can't read the job %s: %s\n", o.job.c_str(), strerror(errno));
        return 2;
    }
    struct stat st;
    if (stat(o.image.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "kelvorn-try: %s is no disk image file\n", o.image.c_str());
        return 2;
    }
    // Changes the text in memory; the user's job file stays as it is. The duration is read
    // afterwards, so the timeout and the simulated guest follow --duration.
    if (o.duration > 0) job = with_duration(job, o.duration);
    double duration = job_duration(job);

    std::string dir = o.dir;
    if (dir.empty()) {
        const char* tmp = getenv("TMPDIR");
        // mkdtemp() replaces the X's in the string itself, which then holds the name of the new
        // directory.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvorn-try-XXXXXX";
        if (!mkdtemp(&pattern[0])) {
            perror("kelvorn-try: mkdtemp");
            return 2;
        }
        dir = pattern;
    } else if (mkdir(dir.c_str(), 0755) != 0 && !(errno == EEXIST && is_empty_dir(dir))) {
        fprintf(stderr, "kelvorn-try: %s must be a new or empty directory\n", dir.c_str());
        return 2;
    }
    // The paths built from it go to other processes, which would resolve a relative one against
    // their own working directory.
    dir = absolute(dir);
    std::string slot = dir + "/slot", project = dir + "/project", home = dir + "/virtualbox-home";
    mkdir(slot.c_str(), 0755);
    mkdir(project.c_str(), 0755);

    // ok is carried through the steps below: once one has failed, no later one is tried, and the
    // slot is reported as unusable.
    bool ok = write_new(slot + "/vbox_job.xml", job);
    std::string image_in_slot = slot + "/vm_image.vdi";
    // A hard link, not a symbolic one: a task that ends for good deletes its
    // disk, and that must take only the slot's name, never the packager's file.
    ok = ok && (o.link_image ? link(o.image.c_str(), image_in_slot.c_str()) == 0
                             : copy_file(o.image, image_in_slot));
    // Inputs land directly in the slot under their base names, whatever directory they came from.
    for (const auto& input : o.inputs) {
        if (!ok) break;
        ok = copy_file(input, slot + "/" + base_name(input));
        if (!ok)
            fprintf(stderr, "kelvorn-try: can't copy %s: %s\n", input.c_str(), strerror(errno));
    }
    if (!ok) {
        fprintf(stderr, "kelvorn-try: can't fill the slot %s: %s\n", slot.c_str(), strerror(errno));
        return 2;
    }

    if (o.simulate) {
        mkdir(home.c_str(), 0755);
        std::string guest;
        // A given configuration is used unchanged. The built-in one works for the job's duration,
        // or for 3600 seconds when the job names none.
        if (!o.guest.empty()) {
            if (!read_regular(o.guest, guest)) {
                fprintf(stderr, "kelvorn-try: can't read %s\n", o.guest.c_str());
                return 2;
            }
        } else {
            // A guest that logs each minute and counts its work over the job's time.
            guest = "cpu 0.1\nlog-interval 60\nwork-seconds " +
                    number_text(duration > 0 ? duration : 3600) + "\n";
        }
        write_new(home + "/vboxsim-guest", guest);
        // The environment has to be complete before run_client(), since the client and all it
        // starts inherit it. The simulator's directory goes in front so that its VBoxManage is
        // found first, and both home variables point into the scratch directory to keep the user's
        // own VirtualBox settings out of the try.
        std::string path = std::string(KELVORN_TRY_SIMDIR) + ":" +
                           (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
        setenv("PATH", path.c_str(), 1);
        setenv("VBOX_USER_HOME", home.c_str(), 1);
        setenv("HOME", home.c_str(), 1);
        setenv("KELVORN_TEST_SPEEDUP", number_text(o.speedup > 0 ? o.speedup : 1).c_str(), 1);
    }
    // A job of 3600 seconds gets 10800. One without a duration is reckoned as 86400 seconds and
    // gets 176400.
    double timeout = o.timeout > 0 ? o.timeout : (duration > 0 ? duration : 86400) * 2 + 3600;
    // Made once, outside the loop: a restart is the same task in the same slot and has to keep its
    // name.
    const std::string result_name = fresh_result_name();

    printf("== scratch directory:  %s\n", dir.c_str());
    printf("== slot directory:     %s\n", slot.c_str());
    if (o.simulate) printf("== VirtualBox home:    %s (simulated)\n", home.c_str());
    printf("== task's log:         %s/stderr.txt\n", slot.c_str());
    printf("== result name:        %s\n", result_name.c_str());
    fflush(stdout);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = count_interrupt;
    // Lets an interrupted read() or similar call carry on. nanosleep() ends early all the same,
    // which sleep_real() deals with.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    std::vector<std::string> transcripts;
    int status = 0;
    std::string temporary;
    for (int run = 1;; ++run) {
        std::string transcript = dir + "/transcript." + std::to_string(run) + ".txt";
        transcripts.push_back(transcript);
        // A new one for each run, because the position in the transcript and the first-report rule
        // must start afresh.
        Watcher watcher(transcript);
        status = run_client(o, slot, project, result_name, transcript, run == 1, timeout, watcher);
        temporary = watcher.temporary_exit();
        // The test on run allows one restart at most. It also needs a status of 0, a recorded
        // temporary exit and no Ctrl-C, since somebody who interrupted the try does not want it to
        // go on.
        if (run == 1 && o.restart_after >= 0 && status == 0 && !temporary.empty() &&
            g_interrupts == 0) {
            printf("== the client starts the task again in %g s\n", o.restart_after);
            fflush(stdout);
            // The option is in task-clock seconds: 600 at a speedup of 10 is a real wait of 60.
            sleep_real(o.restart_after / (o.simulate && o.speedup > 0 ? o.speedup : 1));
            continue;
        }
        break;
    }

    // How it ended, in words.
    std::vector<triage::RUN> runs;
    std::string log = slot + "/stderr.txt";
    printf("\n");
    if (status == 124) {
        printf("== the client killed the task: it ran past --timeout\n");
    } else if (status == 125 || status == 127) {
        printf("== the client could not run the task (status %d); see %s.output\n", status,
               transcripts.back().c_str());
    }
    // The verdict follows the exit status: the log's reading of the end is
    // shown only where the status bears it out.
    bool told = status == 124 || status == 125 || status == 127;
    if (triage::read_task_log(log, runs, nullptr) && !runs.empty()) {
        // A restarted task logs into the same slot, so the log may describe several runs; the last
        // one belongs to the status at hand.
        const triage::RUN_END& end = runs.back().end;
        if (triage::exit_status_seen(end) == status) {
            printf("== the task ended: %s\n", triage::way_label(end).c_str());
            printf("   %s\n", triage::way_meaning(end).c_str());
            told = true;
        } else if (!told) {
            printf(
                "== the task ended with exit status %d; its log's last end (%s) says "
                "otherwise: see the log\n",
                status, triage::way_label(end).c_str());
            told = true;
        }
        if (runs.size() > 1) printf("   (%zu runs of the task in this slot)\n", runs.size());
    }
    if (!told) printf("== the task ended with exit status %d; its log tells no end\n", status);
    printf("== exit status %d\n", status);
    std::string vm = vm_name_in(slot);
    if (!vm.empty()) {
        // For -1 nothing is printed, as the state of the VM is then unknown.
        int running = vm_running(vm);
        if (running == 1) {
            printf("== the VM %s is still running: VBoxManage controlvm %s poweroff\n", vm.c_str(),
                   vm.c_str());
        } else if (running == 0) {
            printf("== the VM %s is not running\n", vm.c_str());
        }
    }
    if (!temporary.empty())
        printf("== temporary-exit file: %s/tavro_temporary_exit\n", slot.c_str());
    printf("== logs: the task's %s\n", log.c_str());
    for (const auto& t : transcripts) printf("         the client's %s\n", t.c_str());
    // Listed only if they are there, since not every try leaves these copies in the slot.
    for (const char* copy : {"VBox.log", "VBoxSVC.log"}) {
        std::string path = slot + "/" + copy;
        if (access(path.c_str(), F_OK) == 0) printf("         VirtualBox's %s\n", path.c_str());
    }
    fflush(stdout);
    return status;
}
