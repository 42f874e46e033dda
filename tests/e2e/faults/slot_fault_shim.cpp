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
//                     starts (the exec of each one's shell) have held each
//                     of them in turn,
//                     the time of day (gettimeofday) is
//                     KELVORN_SHIM_JUMP_SECONDS (default 100000) ahead from
//                     then on; noted as "clock jump".
// KELVORN_SHIM_NO_CWD when set, the task's getcwd fails with ENOENT, as for
//                     a current directory that was removed.
//
// The task's children (the shell and the tools) inherit the preload; they
// write none of the watched files. The task starts its commands by vfork, so
// until its exec a child shares the task's memory: there the shim keeps no
// books of its own and allocates nothing. (Under ThreadSanitizer that vfork
// is a fork.)

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace {

const int kMaxFd = 4096;
pid_t owner_pid = 0;

// A child of the task between its vfork and its exec: its descriptors are
// not the task's, though the memory is.
bool in_spawned_child() {
    return getpid() != owner_pid;
}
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

typedef int (*exec_fn)(const char*, char* const[], char* const[]);

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Looked up at load, never first in a vfork child, where the lookup's locks
// and allocations could meet those of the task's other thread.
open_fn real_open = nullptr;
openat_fn real_openat = nullptr;
write_fn real_write = nullptr;
int_fn real_close = nullptr;
exec_fn real_execve = nullptr;

__attribute__((constructor)) void load_shim() {
    owner_pid = getpid();
    real_open = next<open_fn>("open");
    real_openat = next<openat_fn>("openat");
    real_write = next<write_fn>("write");
    real_close = next<int_fn>("close");
    real_execve = next<exec_fn>("execve");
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
    int fd = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    real_write(fd, line, static_cast<size_t>(n));
    real_close(fd);
}

void opened(int fd, const char* path) {
    if (fd < 0 || fd >= kMaxFd || in_spawned_child()) return;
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
    open_fn real = real_open;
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
    openat_fn real = real_openat;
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
    write_fn real = real_write;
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
    int_fn real = real_close;
    if (fd >= 0 && fd < kMaxFd && watched[fd] && !in_spawned_child()) {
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

// The clock-jump state lives in a shared mapping made at load, so that the
// child that sees the command can move it for the task whether the child
// shares the task's memory (vfork) or has a copy of it (fork, as under
// ThreadSanitizer); a private fallback serves if the mapping fails.
struct JUMP_STATE {
    std::atomic<int> stage{0};
    std::atomic<bool> jumped{false};
};
JUMP_STATE private_jump;
JUMP_STATE* jump = &private_jump;

__attribute__((constructor)) void map_jump_state() {
    void* shared = mmap(nullptr, sizeof(JUMP_STATE), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared != MAP_FAILED) jump = new (shared) JUMP_STATE();
}

// The stage-th entry of a comma-separated list: its start, and its length
// in length; nullptr past the end.
const char* list_entry(const char* list, int stage, size_t& length) {
    if (list == nullptr) return nullptr;
    for (int i = 0; i < stage; ++i) {
        list = strchr(list, ',');
        if (list == nullptr) return nullptr;
        ++list;
    }
    const char* comma = strchr(list, ',');
    length = comma ? static_cast<size_t>(comma - list) : strlen(list);
    return length > 0 ? list : nullptr;
}

// Runs in the vfork child: no allocation, only the shared atomics.
void watch_command(char* const argv[]) {
    const char* list = getenv("KELVORN_SHIM_JUMP_AFTER");
    if (list == nullptr || jump->jumped.load()) return;
    size_t length = 0;
    const char* wanted = list_entry(list, jump->stage.load(), length);
    if (wanted == nullptr) return;
    bool held = false;
    for (int i = 0; argv && argv[i] && !held; ++i) {
        held = memmem(argv[i], strlen(argv[i]), wanted, length) != nullptr;
    }
    if (!held) return;
    ++jump->stage;
    if (list_entry(list, jump->stage.load(), length) == nullptr) {
        jump->jumped = true;
        note("clock jump\n");
    }
}

}  // namespace

extern "C" {

typedef int (*time_fn)(struct timeval*, void*);

int execve(const char* path, char* const argv[], char* const envp[]) {
    // Only the task's own commands: the shell's exec of the tool runs in a
    // process of its own, with a shim of its own.
    if (in_spawned_child() && getppid() == owner_pid) watch_command(argv);
    return real_execve(path, argv, envp);
}

int gettimeofday(struct timeval* __restrict tv, void* __restrict tz) noexcept {
    static time_fn real = next<time_fn>("gettimeofday");
    int r = real(tv, tz);
    if (r == 0 && jump->jumped.load()) {
        const char* seconds = getenv("KELVORN_SHIM_JUMP_SECONDS");
        tv->tv_sec += seconds ? atol(seconds) : 100000;
    }
    return r;
}

typedef char* (*getcwd_fn)(char*, size_t);

char* getcwd(char* buffer, size_t size) {
    static getcwd_fn real = next<getcwd_fn>("getcwd");
    if (!in_spawned_child() && getenv("KELVORN_SHIM_NO_CWD")) {
        errno = ENOENT;
        return nullptr;
    }
    return real(buffer, size);
}

}  // extern "C"
