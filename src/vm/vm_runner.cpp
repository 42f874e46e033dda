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

const char kErrorLine[] = "VBoxManage: error:";
const size_t kErrorLineLength = sizeof kErrorLine - 1;
// What is kept of the first block of error lines when it falls in a part of
// the output that is left out.
const size_t kErrorBlockKeepBytes = 16 * 1024;

// Finds the first block of the tool's error lines (consecutive lines that
// begin with kErrorLine) in a text fed piece by piece: where it starts and
// ends in the text, and its first kErrorBlockKeepBytes bytes.
class ERROR_BLOCK_WATCH {
  public:
    void feed(const char* data, size_t length) {
        size_t i = 0;
        while (i < length && state_ != DONE) {
            if (matched_ >= 0) {
                // The start of a line, compared with kErrorLine byte by byte.
                if (data[i] == kErrorLine[matched_]) {
                    ++i;
                    ++offset_;
                    if (++matched_ == static_cast<int>(kErrorLineLength)) {
                        if (state_ == LOOKING) {
                            state_ = IN_BLOCK;
                            start_ = line_start_;
                        }
                        matched_ = -1;
                        in_error_line_ = true;
                        keep(kErrorLine, kErrorLineLength);
                    }
                    continue;
                }
                if (state_ == IN_BLOCK) {
                    end_ = line_start_;
                    state_ = DONE;
                    return;
                }
                matched_ = -1;
                in_error_line_ = false;
            }
            // The rest of the line.
            const void* found = memchr(data + i, '\n', length - i);
            size_t stop =
                found ? static_cast<size_t>(static_cast<const char*>(found) - data) + 1 : length;
            if (in_error_line_) keep(data + i, stop - i);
            offset_ += stop - i;
            i = stop;
            if (found) {
                matched_ = 0;
                line_start_ = offset_;
            }
        }
    }

    // The block's place [start, end) in the text fed so far; false if none.
    bool found(unsigned long long& start, unsigned long long& end) const {
        if (state_ == LOOKING) return false;
        start = start_;
        // A last line that has not yet shown its prefix whole is not one.
        end = state_ == DONE ? end_ : matched_ > 0 ? line_start_ : offset_;
        if (end > start_ + bytes_.size()) end = start_ + bytes_.size();
        return true;
    }

    const std::string& bytes() const { return bytes_; }

  private:
    void keep(const char* data, size_t length) {
        size_t room = kErrorBlockKeepBytes - bytes_.size();
        bytes_.append(data, length < room ? length : room);
        if (bytes_.size() == kErrorBlockKeepBytes && state_ == IN_BLOCK) {
            end_ = start_ + bytes_.size();
            state_ = DONE;
        }
    }

    enum { LOOKING, IN_BLOCK, DONE } state_ = LOOKING;
    int matched_ = 0;  // bytes of kErrorLine matched at a line's start; -1 past it
    bool in_error_line_ = false;
    unsigned long long offset_ = 0, line_start_ = 0, start_ = 0, end_ = 0;
    std::string bytes_;
};

void append_left_out_line(std::string& text, unsigned long long left_out) {
    char line[96];
    snprintf(line, sizeof line, "[... %llu bytes of output left out ...]\n", left_out);
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += line;
}

// The text as a reader sees it, of a text of `total` bytes of which head is
// the start and tail the end: the head, the first error block where it lies
// outside both, the tail from its first whole line on (a tail that began
// inside a line could otherwise pass a fragment off as a line of the tool's
// own), and a line saying how much was left out wherever something was.
// `uncounted` bytes of the original output not in the text at all are counted
// in the last such line.
std::string joined_text(const std::string& head, const ERROR_BLOCK_WATCH& watch, std::string tail,
                        unsigned long long total, unsigned long long uncounted) {
    std::string text = head;
    const unsigned long long tail_start = total - tail.size();
    unsigned long long at = head.size();
    unsigned long long block_start, block_end;
    if (watch.found(block_start, block_end)) {
        unsigned long long from = block_start > at ? block_start : at;
        unsigned long long to = block_end < tail_start ? block_end : tail_start;
        if (from < to) {
            if (from > at) append_left_out_line(text, from - at);
            text.append(watch.bytes(), static_cast<size_t>(from - block_start),
                        static_cast<size_t>(to - from));
            at = to;
        }
    }
    if (at == tail_start && uncounted == 0) return text + tail;
    unsigned long long left_out = tail_start - at + uncounted;
    size_t newline = tail.find('\n');
    if (newline != std::string::npos && newline + 1 < tail.size()) {
        left_out += newline + 1;
        tail.erase(0, newline + 1);
    } else if (!tail.empty()) {
        tail.insert(0, "...");  // the end of one long line: marked as a fragment
    }
    append_left_out_line(text, left_out);
    text += tail;
    return text;
}

// Keeps the first and the last limit/2 bytes of a stream of any length, and
// the first error block wherever it falls.
class BOUNDED_TEXT {
  public:
    explicit BOUNDED_TEXT(size_t limit) : half_(limit / 2) {}

    void append(const char* data, size_t length) {
        watch_.feed(data, length);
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
        if (tail.size() > half_) tail.erase(0, tail.size() - half_);
        return joined_text(head_, watch_, tail, total_, 0);
    }

  private:
    size_t half_;
    std::string head_, tail_;
    ERROR_BLOCK_WATCH watch_;
    unsigned long long dropped_ = 0;
    unsigned long long total_ = 0;
};

// The text cut to limit bytes or about that, where text holds the head and
// the tail of an output of original_size bytes (at least text.size()).
std::string bounded_record(const std::string& text, unsigned long long original_size,
                           size_t limit) {
    if (text.size() <= limit) return text;
    size_t half = limit / 2;
    ERROR_BLOCK_WATCH watch;
    watch.feed(text.data(), text.size());
    unsigned long long uncounted = original_size > text.size() ? original_size - text.size() : 0;
    return joined_text(text.substr(0, half), watch, text.substr(text.size() - half), text.size(),
                       uncounted);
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

void wait_for_child(pid_t pid, int* status = nullptr) {
    while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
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

namespace {

bool is_error_line(const std::string& text, size_t start, size_t end) {
    return end - start >= kErrorLineLength &&
           text.compare(start, kErrorLineLength, kErrorLine) == 0;
}

// Calls visit(line) for each of the tool's own error lines, in order.
template <class VISIT>
void for_each_error_line(const std::string& output, VISIT visit) {
    for (size_t start = 0; start < output.size();) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        if (is_error_line(output, start, end)) visit(output.substr(start, end - start));
        start = end + 1;
    }
}

// The number after "(0x" at `open` up to the next ')': 0 without a digit.
int32_t printed_code(const std::string& line, size_t open) {
    size_t digits = open + 1;
    size_t close = line.find(')', digits);
    std::string number =
        line.substr(digits, close == std::string::npos ? std::string::npos : close - digits);
    char* stop = nullptr;
    unsigned long long value = strtoull(number.c_str(), &stop, 16);
    return stop != number.c_str() ? static_cast<int32_t>(static_cast<uint32_t>(value)) : 0;
}

}  // namespace

bool vbm_error_lines_contain(const std::string& output, const char* needle) {
    bool found = false;
    for_each_error_line(output, [&](const std::string& line) {
        if (!found && contains(line, needle)) found = true;
    });
    return found;
}

int32_t vbm_result_code(const std::string& output) {
    // Only the tool's own error lines count: the rest of the output repeats
    // values chosen outside (the VM's description, the slot's paths) that
    // may hold anything.
    int32_t first = 0, details = 0;
    bool have_first = false, have_details = false;
    bool unavailable = false, no_object = false, server_down = false;
    for_each_error_line(output, [&](const std::string& line) {
        size_t open = line.find("(0x");
        if (open != std::string::npos) {
            if (!have_first) {
                have_first = true;
                first = printed_code(line, open);
            }
            // The COM call's own code. A message may quote another number
            // in the same form first, such as a VM process's "exit code 1
            // (0x1)".
            size_t label = line.find("Details: code ");
            if (!have_details && label != std::string::npos && label < open) {
                have_details = true;
                details = printed_code(line, open);
            }
        }
        if (contains(line, "RPC_S_SERVER_UNAVAILABLE")) unavailable = true;
        if (contains(line, "Failed to create the VirtualBox object!")) no_object = true;
        if (contains(line, "COM server is not running or failed to start")) server_down = true;
    });
    int32_t result = have_details ? details : first;
    // The service's start race: on Linux it comes with NS_ERROR_FAILURE,
    // which a failed VM start gives as well, so only the text tells it.
    if (no_object && server_down) result = SERVICE_UNREACHABLE_ERROR;
    if (unavailable) result = SERVICE_UNAVAILABLE_ERROR;
    return result;
}

int32_t vbm_attempt_result(const std::string& output, int wait_status) {
    int32_t result = vbm_result_code(output);
    if (result != 0) return result;
    // A failure that printed no code, such as a usage error, is still one.
    if (WIFEXITED(wait_status)) return -WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return -(128 + WTERMSIG(wait_status));
    return 0;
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
    int wait_status = -1;  // the tool's, once it is collected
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
            int status = 0;
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) wait_status = status;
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
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) wait_status = status;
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
    return wait_status == -1 ? vbm_result_code(output) : vbm_attempt_result(output, wait_status);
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
        // An answer without an error code (a usage error, a VM that is not
        // running) is the tool's last word: asking again costs a call and a
        // second each time and gets the same answer.
        if (!output.empty() && vbm_result_code(output) == 0) break;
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
                printable_log_text(bounded_record(output, original, kRecordKeepBytes)).c_str());
    }
    return result;
}

int run_traced(std::string command, std::string& output, const char* item, bool log_error,
               bool retry_failures, int timeout) {
    return vbm_popen(command, output, item, log_error, retry_failures, timeout, true);
}

int run_ignored(const std::string& command, const char* item, int timeout) {
    std::string output;
    int result = run_traced(command, output, item, false, false, timeout);
    // A failure that printed no code (a usage error, a time-out) would show
    // nowhere but in the trace.
    if (result != 0 && vbm_result_code(output) == 0) {
        log_line("NOTE: Failure in %s for VM: %d; going on without it.", item, result);
    }
    return result;
}
