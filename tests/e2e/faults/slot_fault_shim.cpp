// Preloaded into the task to watch and break its writes of chosen slot files.
//
// KELVORN_SHIM_FILES  comma-separated base-name prefixes of the files watched
//                     ("vbox_checkpoint.txt,trickle_up.xml").
// KELVORN_SHIM_LOG    file to which every open, write, fsync, close and rename
//                     of a watched file is appended, one line each.
// KELVORN_SHIM_FULL   comma-separated prefixes whose writes fail with ENOSPC,
//                     as on a full disk, after KELVORN_SHIM_FULL_AFTER
//                     (default 0) writes to them have succeeded, and only
//                     for the first KELVORN_SHIM_FULL_FOR failures if set
//                     (the disk frees up again).
// KELVORN_SHIM_SLOW_MS each write to a watched file first notes "writing FD"
//                     and then waits this many milliseconds, to widen the
//                     window in which the writer can be killed; only from
//                     the KELVORN_SHIM_SLOW_FROM-th such write on (default
//                     the first), so that earlier writes keep their pace.
// KELVORN_SHIM_JUMP_AFTER comma-separated texts: once the commands the task
//                     starts (posix_spawn) have held each of them in turn,
//                     the time of day (gettimeofday) is
//                     KELVORN_SHIM_JUMP_SECONDS (default 100000) ahead from
//                     then on; noted as "clock jump".
//
// The task's children (the shell and the tools) inherit the preload; they
// write none of the watched files.

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdarg.h>
#include <string.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const int kMaxFd = 4096;
std::atomic<char> watched[kMaxFd];
std::atomic<char> full[kMaxFd];
std::atomic<int> successful_full_writes{0};
std::atomic<int> failed_full_writes{0};
std::atomic<int> watched_writes{0};

const char* base_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool matches(const char* list, const char* path) {
    if (list == nullptr || path == nullptr) return false;
    const char* name = base_name(path);
    while (*list) {
        const char* comma = strchr(list, ',');
        size_t length = comma ? static_cast<size_t>(comma - list) : strlen(list);
        if (length > 0 && strncmp(name, list, length) == 0) return true;
        if (!comma) break;
        list = comma + 1;
    }
    return false;
}

typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef int (*int_fn)(int);
typedef int (*rename_fn)(const char*, const char*);

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void note(const char* format, ...) {
    const char* log = getenv("KELVORN_SHIM_LOG");
    if (log == nullptr) return;
    char line[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (n <= 0) return;
    if (n >= static_cast<int>(sizeof(line))) n = sizeof(line) - 1;
    static open_fn real_open = next<open_fn>("open");
    static write_fn real_write = next<write_fn>("write");
    static int_fn real_close = next<int_fn>("close");
    int fd = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    real_write(fd, line, static_cast<size_t>(n));
    real_close(fd);
}

void opened(int fd, const char* path) {
    if (fd < 0 || fd >= kMaxFd) return;
    bool watch = matches(getenv("KELVORN_SHIM_FILES"), path);
    bool fill = matches(getenv("KELVORN_SHIM_FULL"), path);
    watched[fd] = watch || fill;
    full[fd] = fill;
    if (watch || fill) note("open %d %s\n", fd, base_name(path));
}

template <typename OPEN>
int do_open(OPEN real, const char* path, int flags, mode_t mode) {
    int fd = real(path, flags, mode);
    opened(fd, path);
    return fd;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    static open_fn real = next<open_fn>("open");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    return do_open(real, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    static open_fn real = next<open_fn>("open64");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    return do_open(real, path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    static openat_fn real = next<openat_fn>("openat");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    int fd = real(dir, path, flags, mode);
    opened(fd, path);
    return fd;
}

ssize_t write(int fd, const void* data, size_t length) {
    static write_fn real = next<write_fn>("write");
    if (fd >= 0 && fd < kMaxFd && watched[fd]) {
        const char* slow = getenv("KELVORN_SHIM_SLOW_MS");
        if (slow && atoi(slow) > 0) {
            note("writing %d\n", fd);
            const char* from = getenv("KELVORN_SHIM_SLOW_FROM");
            if (++watched_writes >= (from ? atoi(from) : 1)) {
                usleep(static_cast<useconds_t>(atoi(slow)) * 1000);
            }
        }
        if (full[fd]) {
            const char* after = getenv("KELVORN_SHIM_FULL_AFTER");
            int allowed = after ? atoi(after) : 0;
            const char* limit = getenv("KELVORN_SHIM_FULL_FOR");
            bool still_full = limit == nullptr || failed_full_writes.load() < atoi(limit);
            if (successful_full_writes.load() >= allowed && still_full) {
                failed_full_writes++;
                note("write %d ENOSPC\n", fd);
                errno = ENOSPC;
                return -1;
            }
        }
        ssize_t n = real(fd, data, length);
        if (n > 0 && full[fd]) successful_full_writes++;
        note("write %d %ld\n", fd, static_cast<long>(n));
        return n;
    }
    return real(fd, data, length);
}

int fsync(int fd) {
    static int_fn real = next<int_fn>("fsync");
    int r = real(fd);
    if (fd >= 0 && fd < kMaxFd && watched[fd]) note("fsync %d %d\n", fd, r);
    return r;
}

int close(int fd) {
    static int_fn real = next<int_fn>("close");
    if (fd >= 0 && fd < kMaxFd && watched[fd]) {
        watched[fd] = 0;
        full[fd] = 0;
        note("close %d\n", fd);
    }
    return real(fd);
}

int rename(const char* from, const char* to) {
    static rename_fn real = next<rename_fn>("rename");
    int r = real(from, to);
    const char* files = getenv("KELVORN_SHIM_FILES");
    const char* filled = getenv("KELVORN_SHIM_FULL");
    if (matches(files, to) || matches(filled, to)) {
        note("rename %s %s %d\n", base_name(from), base_name(to), r);
    }
    return r;
}

}  // extern "C"

namespace {

std::atomic<int> jump_stage{0};
std::atomic<bool> clock_jumped{false};

// The text of the stage-th entry of a comma-separated list, or "" past its end.
std::string list_entry(const char* list, int stage) {
    std::string all = list ? list : "";
    size_t start = 0;
    for (int i = 0; i < stage; ++i) {
        size_t comma = all.find(',', start);
        if (comma == std::string::npos) return "";
        start = comma + 1;
    }
    size_t comma = all.find(',', start);
    return all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
}

void watch_command(char* const argv[]) {
    const char* list = getenv("KELVORN_SHIM_JUMP_AFTER");
    if (list == nullptr || clock_jumped.load()) return;
    std::string line;
    for (int i = 0; argv && argv[i]; ++i) line += std::string(argv[i]) + " ";
    std::string wanted = list_entry(list, jump_stage.load());
    if (wanted.empty() || line.find(wanted) == std::string::npos) return;
    ++jump_stage;
    if (list_entry(list, jump_stage.load()).empty()) {
        clock_jumped = true;
        note("clock jump\n");
    }
}

}  // namespace

extern "C" {

typedef int (*spawn_fn)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                        const posix_spawnattr_t*, char* const[], char* const[]);
typedef int (*time_fn)(struct timeval*, void*);

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
    static spawn_fn real = next<spawn_fn>("posix_spawn");
    watch_command(argv);
    return real(pid, path, actions, attributes, argv, envp);
}

int gettimeofday(struct timeval* __restrict tv, void* __restrict tz) noexcept {
    static time_fn real = next<time_fn>("gettimeofday");
    int r = real(tv, tz);
    if (r == 0 && clock_jumped.load()) {
        const char* seconds = getenv("KELVORN_SHIM_JUMP_SECONDS");
        tv->tv_sec += seconds ? atol(seconds) : 100000;
    }
    return r;
}

}  // extern "C"
