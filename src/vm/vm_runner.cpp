// The one path to VirtualBox: every command runs through vbm_popen.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os/clock.h"
#include "os/file_utils.h"
#include "vm/vm_internal.h"
#include "xml/error_codes.h"

namespace {

const char kTool[] = "VBoxManage -q ";

// After the shell has exited, a daemon it started may still hold the pipe
// open for ever; stop waiting for the end of the output after this many real
// seconds. Deliberately not reading to the end: what such a daemon prints
// later belongs to no command.
const double kDrainAfterExitSeconds = 2.0;
// Starts, snapshots and restores ask for no time-out: on a slow disk they may
// take many minutes. A tool that hangs must still not hold the task forever.
const int kUnlimitedCommandCeilingSeconds = 3600;

// What one attempt keeps of the tool's output, and what one trace record or
// error block carries of it: its head and its tail.
const size_t kCaptureKeepBytes = 1024 * 1024;
const size_t kRecordKeepBytes = 64 * 1024;

// The text as a reader sees it: the head, one line saying how much was left
// out, and the tail from its first whole line on (a tail that began inside a
// line could otherwise pass a fragment off as a line of the tool's own).
std::string joined_text(const std::string& head, std::string tail, unsigned long long left_out) {
    size_t newline = tail.find('\n');
    if (newline != std::string::npos && newline + 1 < tail.size()) {
        left_out += newline + 1;
        tail.erase(0, newline + 1);
    } else if (!tail.empty()) {
        tail.insert(0, "...");  // the end of one long line: marked as a fragment
    }
    char line[96];
    snprintf(line, sizeof line, "[... %llu bytes of output left out ...]\n", left_out);
    std::string text = head;
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += line;
    text += tail;
    return text;
}

// Keeps the first and the last limit/2 bytes of a stream of any length.
class BOUNDED_TEXT {
  public:
    explicit BOUNDED_TEXT(size_t limit) : half_(limit / 2) {}

    void append(const char* data, size_t length) {
        total_ += length;
        if (head_.size() < half_) {
            size_t take = half_ - head_.size();
            if (take > length) take = length;
            head_.append(data, take);
            data += take;
            length -= take;
        }
        if (length == 0) return;
        tail_.append(data, length);
        // Trimmed in large steps, so that each byte is moved about once.
        if (tail_.size() > 2 * half_) {
            size_t drop = tail_.size() - half_;
            tail_.erase(0, drop);
            dropped_ += drop;
        }
    }

    unsigned long long total() const { return total_; }

    std::string text() const {
        if (dropped_ == 0 && head_.size() + tail_.size() <= 2 * half_) return head_ + tail_;
        std::string tail = tail_;
        unsigned long long left_out = dropped_;
        if (tail.size() > half_) {
            left_out += tail.size() - half_;
            tail.erase(0, tail.size() - half_);
        }
        return joined_text(head_, tail, left_out);
    }

  private:
    size_t half_;
    std::string head_, tail_;
    unsigned long long dropped_ = 0;
    unsigned long long total_ = 0;
};

// The text cut to limit bytes or about that, where text holds the head and
// the tail of an output of original_size bytes (at least text.size()).
std::string bounded_record(const std::string& text, unsigned long long original_size,
                           size_t limit) {
    if (text.size() <= limit) return text;
    size_t half = limit / 2;
    std::string tail = text.substr(text.size() - half);
    unsigned long long kept = half + half;
    unsigned long long left_out = original_size > kept ? original_size - kept : 0;
    return joined_text(text.substr(0, half), tail, left_out);
}

// One attempt; total is the number of bytes the tool printed.
int capture_attempt(const std::string& command_line, std::string& output, int timeout,
                    unsigned long long& total);

void write_trace_record(const std::string& command_line, const std::string& output, int result,
                        unsigned long long original_size) {
    append_replay_log(command_line);
    FILE* f = fopen_retry("vbox_trace.txt", "a");
    if (!f) return;
    fprintf(f, "%s\nCommand: %s\nExit Code: %d\nOutput:\n%s\n", LogPrefix().text,
            command_line.c_str(), result,
            bounded_record(output, original_size, kRecordKeepBytes).c_str());
    fclose(f);
}

// The descriptors above standard error that the parent had open just before
// the split, listed by the parent: the child may not allocate, and closing
// every number up to a limit costs a system call each and misses any above
// it. Filled and read on the main thread only.
struct OPEN_DESCRIPTORS {
    std::vector<int> numbers;
    bool listed = false;  // false: the list could not be read
};

void list_open_descriptors(OPEN_DESCRIPTORS& open_fds) {
    open_fds.numbers.clear();
    open_fds.listed = false;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    int own = dirfd(dir);
    while (struct dirent* item = readdir(dir)) {
        if (item->d_name[0] < '0' || item->d_name[0] > '9') continue;
        long fd = strtol(item->d_name, nullptr, 10);
        if (fd > STDERR_FILENO && fd != own && fd <= INT_MAX) {
            open_fds.numbers.push_back(static_cast<int>(fd));
        }
    }
    closedir(dir);
    open_fds.listed = true;
}

// Closes every descriptor above standard error in the child.
void close_inherited_descriptors(const OPEN_DESCRIPTORS& open_fds, int max_fd) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return;
#endif
    if (open_fds.listed) {
        for (int fd : open_fds.numbers) close(fd);
        return;
    }
    for (int fd = 3; fd < max_fd; ++fd) close(fd);
}

// The highest descriptor number a child may have inherited, for closing them
// one by one where neither the kernel can close a range nor the parent could
// list its descriptors.
int descriptor_limit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
    return limit.rlim_cur > 65536 ? 65536 : static_cast<int>(limit.rlim_cur);
}

// The child's side of spawn_shell. It shares the parent's memory until the
// exec, and the parent's other thread keeps running meanwhile, so it only
// makes system calls on values prepared before the split; it never returns.
[[noreturn]] void exec_shell_child(char* const argv[], int out_fd, const OPEN_DESCRIPTORS& open_fds,
                                   int max_fd, pid_t parent) {
    // The tool must not outlive the task: one left behind by a killed task
    // would act on the VM of the task's next run. Set before anything else,
    // and given up if the parent is already gone (then no death will come).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // Own process group, so that a time-out can end the tool and all it
    // started. Every caught signal back to its default before the mask
    // opens: a handler of the parent's must not run in this half-made child,
    // and exec keeps the mask and what is ignored (SIGPIPE must not be).
    setpgid(0, 0);
    struct sigaction plain;
    memset(&plain, 0, sizeof plain);
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction current;
        if (sigaction(sig, nullptr, &current) != 0) continue;
        if (sig == SIGPIPE || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)) {
            sigaction(sig, &plain, nullptr);
        }
    }
    if (out_fd == STDOUT_FILENO) {
        fcntl(STDOUT_FILENO, F_SETFD, 0);
    } else {
        dup2(out_fd, STDOUT_FILENO);
    }
    // Outside the terminal's foreground group a read of the terminal would
    // stop the tool, so it gets no input at all.
    int nothing = open("/dev/null", O_RDONLY);
    if (nothing >= 0 && nothing != STDIN_FILENO) {
        dup2(nothing, STDIN_FILENO);
        close(nothing);
    }
    close_inherited_descriptors(open_fds, max_fd);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve("/bin/sh", argv, environ);
    _exit(127);
}

// Starts the shell line with standard output on out_fd, standard input on
// /dev/null, in its own process group, with a clean signal state and every
// other descriptor closed. By vfork: the parent's address space is neither
// copied nor given a stack to map and unmap, once a second, and the parent
// sleeps only until the exec. A shell that cannot be run ends the child
// with 127, as the shell itself does for a missing command.
pid_t spawn_shell(const std::string& shell_line, int out_fd) {
    static const int max_fd = descriptor_limit();
    static OPEN_DESCRIPTORS open_fds;
    list_open_descriptors(open_fds);
    const pid_t parent = getpid();
    char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                          const_cast<char*>(shell_line.c_str()), nullptr};
    // Nothing may be delivered to the child before its handlers are reset.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid = vfork();
    if (pid == 0) exec_shell_child(argv, out_fd, open_fds, max_fd, parent);
    int saved = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = saved;
    return pid;
}

void wait_for_child(pid_t pid) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::string shell_quote(const std::string& value) {
    std::string quoted;
    quoted.reserve(value.size() + 2);
    quoted += '\'';
    for (char c : value) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

int32_t vbm_result_code(const std::string& output) {
    // Only the tool's own error lines count: the rest of the output repeats
    // values chosen outside (the VM's description, the slot's paths) that
    // may hold anything.
    static const char kErrorLine[] = "VBoxManage: error:";
    const size_t prefix_length = sizeof kErrorLine - 1;
    int32_t result = 0;
    bool have_code = false;
    bool unavailable = false;
    for (size_t start = 0; start < output.size();) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        if (end - start >= prefix_length && output.compare(start, prefix_length, kErrorLine) == 0) {
            std::string line = output.substr(start, end - start);
            size_t open = line.find("(0x");
            if (!have_code && open != std::string::npos) {
                have_code = true;
                size_t digits = open + 1;
                size_t close = line.find(')', digits);
                std::string number = line.substr(
                    digits, close == std::string::npos ? std::string::npos : close - digits);
                char* stop = nullptr;
                unsigned long long value = strtoull(number.c_str(), &stop, 16);
                if (stop != number.c_str()) {
                    result = static_cast<int32_t>(static_cast<uint32_t>(value));
                }
            }
            if (contains(line, "RPC_S_SERVER_UNAVAILABLE")) unavailable = true;
        }
        start = end + 1;
    }
    if (unavailable) result = SERVICE_UNAVAILABLE_ERROR;
    return result;
}

int vbm_capture(const std::string& command_line, std::string& output, int timeout) {
    unsigned long long total = 0;
    return capture_attempt(command_line, output, timeout, total);
}

namespace {

int capture_attempt(const std::string& command_line, std::string& output, int timeout,
                    unsigned long long& total) {
    output.clear();
    total = 0;
    // The shell gives way to the tool, so that the tool itself is the child
    // that the time-out ends and that dies with the task.
    std::string shell_line = "exec " + command_line + " 2>&1";

    int fds[2];
    pid_t pid = -1;
    if (pipe2(fds, O_CLOEXEC) == 0) {
        pid = spawn_shell(shell_line, fds[1]);
        if (pid < 0) {
            int saved = errno;
            close(fds[0]);
            close(fds[1]);
            errno = saved;
        }
    }
    if (pid < 0) {
        log_line("vbm_popen popen failed! errno = %d", errno);
        return RC_FOPEN_FAILED;
    }
    close(fds[1]);

    if (timeout <= 0) timeout = kUnlimitedCommandCeilingSeconds;
    // On the monotonic clock, so that a jump of the time of day, such as a
    // host waking from suspend, kills no command.
    const double deadline = monotonic_clock() + timeout;
    // Read to the end (or the time-out) whatever the tool prints, keeping
    // only a bounded part, so that the tool is never blocked on a full pipe
    // and the task never holds more than the bound.
    BOUNDED_TEXT kept(kCaptureKeepBytes);
    bool timed_out = false;
    bool child_done = false;
    double drain_end = 0;
    char piece[4096];
    // First wait for the end of the output alone: a tool that prints less
    // than the pipe holds, as nearly every command does, then wakes the task
    // once, not once for its text and again for its exit. A wait that runs
    // out or is cut short (more output than the pipe holds, a daemon holding
    // the pipe, the runtime's timer signal) reads as the text comes from
    // then on.
    short wanted = 0;
    for (;;) {
        // Signals (the runtime's 0.1 s timer) cut polls and reads short: they
        // only lead to the checks below and another round.
        struct pollfd watch = {fds[0], wanted, 0};
        int ready = poll(&watch, 1, 100);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) wanted = POLLIN;
        if (ready > 0) {
            ssize_t n = read(fds[0], piece, sizeof piece);
            if (n == 0) break;
            if (n > 0) {
                kept.append(piece, static_cast<size_t>(n));
            } else if (errno != EINTR && errno != EAGAIN) {
                break;
            }
        }
        if (monotonic_clock() >= deadline) {
            timed_out = true;
            break;
        }
        if (!child_done) {
            pid_t done = waitpid(pid, nullptr, WNOHANG);
            if (done == pid || (done < 0 && errno == ECHILD)) {
                child_done = true;
                drain_end = monotonic_seconds() + kDrainAfterExitSeconds;
            }
        } else if (monotonic_seconds() >= drain_end) {
            break;
        }
    }
    close(fds[0]);
    // The end of the output is not the end of the tool: one that closed its
    // output may still run, and the time-out holds for it all the same. The
    // wait starts short, since a tool that has just exited is reaped at once.
    for (double nap = 0.001; !child_done && !timed_out; nap = nap < 0.05 ? nap * 2 : 0.1) {
        pid_t done = waitpid(pid, nullptr, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD)) {
            child_done = true;
        } else if (monotonic_clock() >= deadline) {
            timed_out = true;
        } else {
            struct timespec pause = {0, static_cast<long>(nap * 1e9)};
            nanosleep(&pause, nullptr);
        }
    }
    output = kept.text();
    total = kept.total();
    if (timed_out) {
        kill(-pid, SIGKILL);
        if (!child_done) wait_for_child(pid);
        return RC_TIMEOUT;
    }
    return vbm_result_code(output);
}

}  // namespace

void append_replay_log(const std::string& command_line) {
    FILE* f = fopen_retry("vbox_replay.txt", "a");
    if (!f) return;
    fprintf(f, "%s\n", command_line.c_str());
    fclose(f);
}

void append_trace_log(const std::string& command_line, const std::string& output, int result) {
    write_trace_record(command_line, output, result, output.size());
}

int vbm_popen(std::string& command, std::string& output, const char* item, bool log_error,
              bool retry_failures, int timeout, bool log_trace) {
    int retries = 0;
    double delay = 1.0;
    std::string notes;
    command = kTool + command;

    int result;
    unsigned long long printed = 0;
    for (;;) {
        result = capture_attempt(command, output, timeout, printed);
        if (log_trace) write_trace_record(command, output, result, printed);
        if (result == 0) break;
        // A tool that hung is no transient condition: another attempt would
        // only hang as long again, and the task meanwhile answers nobody.
        if (result == RC_TIMEOUT) break;

        if (result == SESSION_LOCK_ERROR) {
            if (!contains(notes, "Another VirtualBox management")) {
                notes +=
                    "Another VirtualBox management application has locked the session for\n"
                    "this VM. TAVRO cannot properly monitor this VM\n"
                    "and so this job will be aborted.\n\n";
            }
            if (retries > 0) delay *= 2;
        }
        if (result == SERVICE_UNREACHABLE_ERROR) {
            if (!contains(notes, "Unable to communicate with VirtualBox")) {
                notes +=
                    "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
                    "be reinstalled.\n\n";
            }
            if (retries > 0) delay *= 2;
        }
        bool transient = result == SESSION_LOCK_ERROR || result == SERVICE_UNREACHABLE_ERROR;
        if (!retry_failures && !transient) break;
        if (retries > 4) break;
        ++retries;
        sleep_seconds(delay);
    }

    if (result != 0 && log_error) {
        size_t notes_start = output.size();
        if (!notes.empty()) output += "\nNotes:\n\n" + notes;
        unsigned long long original = printed + (output.size() - notes_start);
        fprintf(stderr, "%s Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s\n", LogPrefix().text,
                item, result, command.c_str(),
                bounded_record(output, original, kRecordKeepBytes).c_str());
    }
    return result;
}

int run_traced(std::string command, std::string& output, const char* item, bool log_error,
               bool retry_failures, int timeout) {
    return vbm_popen(command, output, item, log_error, retry_failures, timeout, true);
}
