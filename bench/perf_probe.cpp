// Watches one run of a program from outside, without changing it: started in
// the program's place, it leaves a detached watcher behind and then executes
// the program under its own process id, so the program's parent and id stay
// what the caller expects.
//
//   kelvorn_perf_probe REPORT CALL_LOG -- PROGRAM [ARGS...]
//
// The watcher samples /proc/<pid> every few milliseconds until the process
// ends and writes REPORT as "key value" lines:
//   exec_time        real time just before the program is executed
//   first_call_time  real time the first line reached CALL_LOG (0 if none)
//   call_latency     seconds from starting `sh -c "VBoxManage --version"` to
//                    its call record, measured beforehand in a scratch home
//   own_ticks        user + system clock ticks of the process itself
//   child_ticks      ticks of the children it has waited for
//   clock_ticks      ticks per second
//   peak_rss_kb      VmHWM, the peak resident set
//   threads          the most threads seen
//   samples          how many samples were taken
// then one "call TIME TEXT" line per call record, one "cpu TIME NS" line each
// half second (scheduler run time of all its threads, nanoseconds) and one
// "child START END" line per stretch of time in which the main thread had a
// child process (the tool calls), all times being real seconds. The sampling
// period is PERF_PROBE_PERIOD_MS milliseconds (default 5).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shell_word.h"

namespace {

double real_now() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Sample {
    bool valid = false;
    bool zombie = false;
    long long own_ticks = 0;
    long long child_ticks = 0;
    long threads = 0;
};

// Reads the fields this watcher needs from /proc/<pid>/stat; the command
// name may hold blanks and parentheses, so fields are counted from the last ')'.
Sample read_stat(int stat_fd) {
    Sample sample;
    char text[2048];
    ssize_t length = pread(stat_fd, text, sizeof text - 1, 0);
    if (length <= 0) return sample;
    text[length] = '\0';
    char* rest = strrchr(text, ')');
    if (!rest) return sample;
    rest += 2;
    // Field 3 is the state; fields 14-17 are utime, stime, cutime, cstime;
    // field 20 is the thread count.
    char state = *rest;
    std::vector<long long> fields;
    char* cursor = rest + 1;
    for (int field = 4; field <= 20; ++field) {
        char* end = nullptr;
        long long value = strtoll(cursor, &end, 10);
        if (end == cursor) return sample;
        fields.push_back(value);
        cursor = end;
    }
    sample.valid = true;
    sample.zombie = state == 'Z' || state == 'X';
    sample.own_ticks = fields[14 - 4] + fields[15 - 4];
    sample.child_ticks = fields[16 - 4] + fields[17 - 4];
    sample.threads = static_cast<long>(fields[20 - 4]);
    return sample;
}

long read_hwm_kb(int pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f))
        if (!strncmp(line, "VmHWM:", 6)) kb = strtol(line + 6, nullptr, 10);
    fclose(f);
    return kb;
}

// New complete lines of the call log since offset, each stamped with now.
void take_calls(const char* path, long long& offset, std::string& partial, double now,
                std::vector<std::pair<double, std::string>>& calls) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buffer[8192];
    for (;;) {
        ssize_t got = pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset));
        if (got <= 0) break;
        offset += got;
        partial.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    size_t start = 0;
    for (size_t newline; (newline = partial.find('\n', start)) != std::string::npos;
         start = newline + 1)
        calls.emplace_back(now, partial.substr(start, newline - start));
    partial.erase(0, start);
}

// Scheduler run time of every thread of the process, in nanoseconds.
long long read_run_time_ns(int pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", pid);
    DIR* dir = opendir(path);
    if (!dir) return -1;
    long long total = 0;
    while (struct dirent* item = readdir(dir)) {
        if (item->d_name[0] < '0' || item->d_name[0] > '9') continue;
        char file[320];
        snprintf(file, sizeof file, "/proc/%d/task/%s/schedstat", pid, item->d_name);
        int fd = open(file, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char text[128];
        ssize_t got = read(fd, text, sizeof text - 1);
        close(fd);
        if (got <= 0) continue;
        text[got] = '\0';
        total += strtoll(text, nullptr, 10);
    }
    closedir(dir);
    return total;
}

// Whether the main thread has a child process now.
bool has_child(int children_fd) {
    char text[64];
    ssize_t got = pread(children_fd, text, sizeof text, 0);
    return got > 0;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

// Seconds from starting one trivial tool call through the shell to its call
// record, in a scratch VirtualBox home: the part of "first call" that is the
// shell's and the tool's own start-up. The median of five.
double measure_call_latency() {
    const char* temporary = getenv("TMPDIR");
    std::string pattern =
        std::string(temporary && *temporary ? temporary : P_tmpdir) + "/kelvorn-perf-probe-XXXXXX";
    if (!mkdtemp(&pattern[0])) return 0;
    std::string home = pattern;
    std::string log = home + "/vboxsim-calls.log";
    std::string command = "VBOX_USER_HOME=" + shell_word(home) + " HOME=" + shell_word(home) +
                          " VBoxManage -q --version >/dev/null 2>&1";
    std::vector<double> latencies;
    for (int round = 0; round < 5; ++round) {
        struct stat before;
        long long size = stat(log.c_str(), &before) == 0 ? before.st_size : 0;
        double start = real_now();
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) break;
        double seen = 0;
        for (int spin = 0; spin < 200000 && seen == 0; ++spin) {
            struct stat now;
            if (stat(log.c_str(), &now) == 0 && now.st_size > size) seen = real_now();
        }
        pclose(pipe);
        if (seen > 0) latencies.push_back(seen - start);
    }
    nftw(home.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    if (latencies.empty()) return 0;
    std::sort(latencies.begin(), latencies.end());
    return latencies[latencies.size() / 2];
}

void watch(int pid, const char* report_path, const char* call_log, double exec_time,
           double call_latency) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int stat_fd = open(path, O_RDONLY | O_CLOEXEC);
    if (stat_fd < 0) _exit(1);
    // The call log's folder is watched so that the first record is seen at once.
    int notify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    std::string folder = call_log;
    size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? "." : folder.substr(0, slash);
    if (notify >= 0) inotify_add_watch(notify, folder.c_str(), IN_MODIFY | IN_CREATE);

    snprintf(path, sizeof path, "/proc/%d/task/%d/children", pid, pid);
    int children_fd = open(path, O_RDONLY | O_CLOEXEC);
    const char* period_text = getenv("PERF_PROBE_PERIOD_MS");
    int period_ms = period_text ? atoi(period_text) : 5;
    if (period_ms < 1) period_ms = 1;
    std::vector<std::pair<double, long long>> run_times;
    std::vector<std::pair<double, double>> child_spans;
    double child_since = 0;
    double next_run_time = 0;

    Sample last;
    long peak_kb = 0;
    long threads = 0;
    long long samples = 0;
    long long call_offset = 0;
    std::string partial;
    std::vector<std::pair<double, std::string>> calls;
    double next_hwm = 0;
    for (;;) {
        Sample sample = read_stat(stat_fd);
        if (!sample.valid) break;  // reaped
        ++samples;
        if (!sample.zombie) {
            last = sample;
            if (sample.threads > threads) threads = sample.threads;
        } else {
            last.own_ticks = sample.own_ticks;
            last.child_ticks = sample.child_ticks;
            break;
        }
        double now = real_now();
        if (now >= next_hwm) {
            long kb = read_hwm_kb(pid);
            if (kb > peak_kb) peak_kb = kb;
            next_hwm = now + 0.05;
        }
        if (now >= next_run_time) {
            long long ns = read_run_time_ns(pid);
            if (ns >= 0) run_times.emplace_back(now, ns);
            next_run_time = now + 0.5;
        }
        if (children_fd >= 0) {
            bool busy = has_child(children_fd);
            if (busy && child_since == 0) child_since = now;
            if (!busy && child_since != 0) {
                child_spans.emplace_back(child_since, now);
                child_since = 0;
            }
        }
        struct pollfd wait_for {
            notify, POLLIN, 0
        };
        int ready = notify >= 0 ? poll(&wait_for, 1, period_ms) : 0;
        if (notify < 0) usleep(static_cast<useconds_t>(period_ms) * 1000);
        if (ready > 0) {
            char events[4096];
            while (read(notify, events, sizeof events) > 0) {
            }
            take_calls(call_log, call_offset, partial, real_now(), calls);
        }
    }
    take_calls(call_log, call_offset, partial, real_now(), calls);
    FILE* report = fopen(report_path, "w");
    if (!report) _exit(1);
    fprintf(report, "exec_time %.6f\n", exec_time);
    fprintf(report, "first_call_time %.6f\n", calls.empty() ? 0.0 : calls.front().first);
    fprintf(report, "call_latency %.6f\n", call_latency);
    fprintf(report, "own_ticks %lld\n", last.own_ticks);
    fprintf(report, "child_ticks %lld\n", last.child_ticks);
    fprintf(report, "clock_ticks %ld\n", sysconf(_SC_CLK_TCK));
    fprintf(report, "peak_rss_kb %ld\n", peak_kb);
    fprintf(report, "threads %ld\n", threads);
    fprintf(report, "samples %lld\n", samples);
    for (const auto& call : calls)
        fprintf(report, "call %.6f %s\n", call.first, call.second.c_str());
    for (const auto& point : run_times)
        fprintf(report, "cpu %.6f %lld\n", point.first, point.second);
    for (const auto& span : child_spans)
        fprintf(report, "child %.6f %.6f\n", span.first, span.second);
    fclose(report);
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || strcmp(argv[3], "--") != 0) {
        fprintf(stderr, "usage: %s REPORT CALL_LOG -- PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    const char* report = argv[1];
    const char* call_log = argv[2];
    double call_latency = measure_call_latency();
    int self = getpid();
    // The watcher says when it is watching; then it is sent the exec time.
    int ready[2], stamp[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(stamp, O_CLOEXEC) != 0) return 1;
    pid_t middle = fork();
    if (middle < 0) return 1;
    if (middle == 0) {
        pid_t watcher = fork();
        if (watcher == 0) {
            close(ready[0]);
            close(stamp[1]);
            setsid();
            int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
            }
            if (write(ready[1], "r", 1) != 1) _exit(1);
            double exec_time = 0;
            if (read(stamp[0], &exec_time, sizeof exec_time) != sizeof exec_time) _exit(1);
            watch(self, report, call_log, exec_time, call_latency);
        }
        _exit(watcher < 0 ? 1 : 0);
    }
    waitpid(middle, nullptr, 0);
    close(ready[1]);
    close(stamp[0]);
    char byte;
    if (read(ready[0], &byte, 1) != 1) return 1;
    close(ready[0]);
    double exec_time = real_now();
    if (write(stamp[1], &exec_time, sizeof exec_time) != sizeof exec_time) return 1;
    close(stamp[1]);
    execv(argv[4], argv + 4);
    perror("kelvorn_perf_probe: exec");
    return 127;
}
