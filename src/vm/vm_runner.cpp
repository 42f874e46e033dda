// The one path to VirtualBox: every command runs through vbm_popen.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/clock.h"
#include "os/file_utils.h"
#include "vm/vm_internal.h"
#include "xml/error_codes.h"

namespace {

const char kTool[] = "VBoxManage -q ";

// After the shell has exited, a daemon it started may still hold the pipe
// open; stop waiting for the end of the output after this many real seconds.
const double kDrainAfterExitSeconds = 2.0;
// Starts, snapshots and restores ask for no time-out: on a slow disk they may
// take many minutes. A tool that hangs must still not hold the task forever.
const int kUnlimitedCommandCeilingSeconds = 3600;

double monotonic_seconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Time-outs run on the monotonic clock (at the test speed-up), so that a jump
// of the time of day, such as a host waking from suspend, kills no command.
double attempt_clock() {
    return monotonic_seconds() * clock_speedup();
}

// Closes every descriptor above standard error in the child. Only
// async-signal-safe calls: the parent has other threads.
void close_inherited_descriptors(int max_fd) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return;
#endif
    for (int fd = 3; fd < max_fd; ++fd) close(fd);
}

// Starts the shell line with standard output on out_fd, standard input on
// /dev/null, in its own process group, with an empty signal mask and every
// other descriptor closed; the same child as the fork path below, without
// copying the parent's address space once a second. -1 when the spawn
// cannot be done this way (the fork path then runs, which reproduces every
// outcome, the shell missing included).
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
// The spawn's settings for one output descriptor, made once per thread and
// descriptor: each file action asks the system for the descriptor limit.
struct SPAWN_SETTINGS {
    bool ready = false;
    int out_fd = -1;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;

    ~SPAWN_SETTINGS() { clear(); }
    void clear() {
        if (!ready) return;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ready = false;
    }
    bool make(int fd) {
        if (ready && out_fd == fd) return true;
        clear();
        if (posix_spawn_file_actions_init(&actions) != 0) return false;
        if (posix_spawnattr_init(&attributes) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return false;
        }
        sigset_t none, pipe_only;
        sigemptyset(&none);
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        ready =
            posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO) == 0 &&
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) ==
                0 &&
            posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0 &&
            posix_spawnattr_setpgroup(&attributes, 0) == 0 &&
            posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
            posix_spawnattr_setsigdefault(&attributes, &pipe_only) == 0 &&
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                      POSIX_SPAWN_SETSIGDEF) == 0;
        if (!ready) {
            posix_spawnattr_destroy(&attributes);
            posix_spawn_file_actions_destroy(&actions);
            return false;
        }
        out_fd = fd;
        return true;
    }
};
#endif

pid_t spawn_shell(const std::string& shell_line, int out_fd) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    if (out_fd <= STDERR_FILENO) return -1;
    static thread_local SPAWN_SETTINGS settings;
    if (!settings.make(out_fd)) return -1;
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                    const_cast<char*>(shell_line.c_str()), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", &settings.actions, &settings.attributes, argv, environ) != 0)
        pid = -1;
    return pid;
#else
    (void)shell_line;
    (void)out_fd;
    return -1;
#endif
}

void wait_for_child(pid_t pid) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// The same child by fork, for when spawn_shell cannot be used.
pid_t fork_shell(const std::string& shell_line, int fds[2]) {
    struct rlimit limit;
    int max_fd = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        max_fd = limit.rlim_cur > 65536 ? 65536 : static_cast<int>(limit.rlim_cur);
    }
    pid_t pid = fork();
    if (pid == 0) {
        // Own process group, so that a time-out can end the tool and all it
        // started; a clean signal state, since exec keeps masks and ignores.
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        if (fds[1] == STDOUT_FILENO) {
            fcntl(STDOUT_FILENO, F_SETFD, 0);
        } else {
            dup2(fds[1], STDOUT_FILENO);
        }
        // Outside the terminal's foreground group a read of the terminal
        // would stop the tool, so it gets no input at all.
        int nothing = open("/dev/null", O_RDONLY);
        if (nothing >= 0 && nothing != STDIN_FILENO) {
            dup2(nothing, STDIN_FILENO);
            close(nothing);
        }
        close_inherited_descriptors(max_fd);
        execl("/bin/sh", "sh", "-c", shell_line.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid > 0) setpgid(pid, pid);  // both sides, whichever runs first
    return pid;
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
    int32_t result = 0;
    size_t open = output.find("(0x");
    if (open != std::string::npos) {
        size_t start = open + 1;
        size_t close = output.find(')', start);
        std::string number =
            output.substr(start, close == std::string::npos ? std::string::npos : close - start);
        char* end = nullptr;
        unsigned long long value = strtoull(number.c_str(), &end, 16);
        if (end != number.c_str()) result = static_cast<int32_t>(static_cast<uint32_t>(value));
    }
    if (contains(output, "RPC_S_SERVER_UNAVAILABLE")) result = SERVICE_UNAVAILABLE_ERROR;
    return result;
}

int vbm_capture(const std::string& command_line, std::string& output, int timeout) {
    output.clear();
    std::string shell_line = command_line + " 2>&1";

    int fds[2];
    pid_t pid = -1;
    if (pipe2(fds, O_CLOEXEC) == 0) {
        pid = spawn_shell(shell_line, fds[1]);
        if (pid < 0) pid = fork_shell(shell_line, fds);
        if (pid < 0) {
            int saved = errno;
            close(fds[0]);
            close(fds[1]);
            errno = saved;
        }
    }
    if (pid < 0) {
        fprintf(stderr, "%s vbm_popen popen failed! errno = %d\n", LogPrefix().text, errno);
        return RC_FOPEN_FAILED;
    }
    close(fds[1]);

    if (timeout <= 0) timeout = kUnlimitedCommandCeilingSeconds;
    const double deadline = attempt_clock() + timeout;
    bool timed_out = false;
    bool child_done = false;
    double drain_end = 0;
    char piece[4096];
    for (;;) {
        // Signals (the runtime's 0.1 s timer) cut polls and reads short: they
        // only lead to the checks below and another round.
        struct pollfd watch = {fds[0], POLLIN, 0};
        int ready = poll(&watch, 1, 100);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
            ssize_t n = read(fds[0], piece, sizeof piece);
            if (n == 0) break;
            if (n > 0) {
                output.append(piece, static_cast<size_t>(n));
            } else if (errno != EINTR && errno != EAGAIN) {
                break;
            }
        }
        if (attempt_clock() >= deadline) {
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
    if (timed_out) {
        kill(-pid, SIGKILL);
        if (!child_done) wait_for_child(pid);
        return RC_TIMEOUT;
    }
    if (!child_done) wait_for_child(pid);
    return vbm_result_code(output);
}

void append_replay_log(const std::string& command_line) {
    FILE* f = fopen_retry("vbox_replay.txt", "a");
    if (!f) return;
    fprintf(f, "%s\n", command_line.c_str());
    fclose(f);
}

void append_trace_log(const std::string& command_line, const std::string& output, int result) {
    append_replay_log(command_line);
    FILE* f = fopen_retry("vbox_trace.txt", "a");
    if (!f) return;
    fprintf(f, "%s\nCommand: %s\nExit Code: %d\nOutput:\n%s\n", LogPrefix().text,
            command_line.c_str(), result, output.c_str());
    fclose(f);
}

int vbm_popen(std::string& command, std::string& output, const char* item, bool log_error,
              bool retry_failures, int timeout, bool log_trace) {
    int retries = 0;
    double delay = 1.0;
    std::string notes;
    command = kTool + command;

    int result;
    for (;;) {
        result = vbm_capture(command, output, timeout);
        if (log_trace) append_trace_log(command, output, result);
        if (result == 0) break;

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
        if (!notes.empty()) output += "\nNotes:\n\n" + notes;
        fprintf(stderr, "%s Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s\n", LogPrefix().text,
                item, result, command.c_str(), output.c_str());
    }
    return result;
}

int run_traced(std::string command, std::string& output, const char* item, bool log_error,
               bool retry_failures, int timeout) {
    return vbm_popen(command, output, item, log_error, retry_failures, timeout, true);
}
