#include "os/diagnostics.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "os/file_utils.h"
#include "os/log_prefix.h"
#include "xml/error_codes.h"

std::atomic<int> crash_exit_code{193};

namespace {

std::atomic<bool> started{false};

const char kStderrFileName[] = "stderr";

}  // namespace

// Only async-signal-safe calls from here on: the handler may run anywhere.
void write_stderr_text(const char* text) {
    write_whole(STDERR_FILENO, text, strlen(text));
}

namespace {

// Decimal digits of value into buffer (at least 12 bytes); returns buffer.
char* format_int(int value, char* buffer) {
    char digits[12];
    int n = 0;
    unsigned int magnitude =
        value < 0 ? 0u - static_cast<unsigned int>(value) : static_cast<unsigned int>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0);
    int pos = 0;
    if (value < 0) buffer[pos++] = '-';
    while (n > 0) buffer[pos++] = digits[--n];
    buffer[pos] = '\0';
    return buffer;
}

// The frames in the C library's symbolic form. A static program has no
// dynamic symbols to name them: each frame is its bare address, which the
// release's symbol file resolves as it stands (the program is linked at a
// fixed address).
void write_stack_trace() {
    void* frames[64];
    int count = backtrace(frames, 64);
    write_stderr_text("Stack trace (");
    if (count > 0) {
        char number[12];
        write_stderr_text(format_int(count, number));
    }
    write_stderr_text(" frames):\n");
    if (count > 0) backtrace_symbols_fd(frames, count, STDERR_FILENO);
}

}  // namespace

bool diagnostics_started() {
    return started.load();
}

int start_diagnostics() {
    if (started.exchange(true)) return RC_INVALID_PARAM;
    char path[64];
    snprintf(path, sizeof path, "%s.txt", kStderrFileName);
    // Opened first and put in place with dup2, so that standard error stays
    // usable if the file cannot be opened. Never through a link, and never
    // blocking on a special file put at the name.
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    bool replaced_link = false;
    int fd = open(path, flags, 0666);
    if (fd < 0 && errno == ELOOP) {
        // The diagnostics belong in the slot: the link gives way to a file.
        if (unlink(path) != 0) return RC_FOPEN_FAILED;
        fd = open(path, flags | O_EXCL, 0666);
        replaced_link = true;
    }
    if (fd < 0) return RC_FOPEN_FAILED;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return RC_FOPEN_FAILED;
    }
    bool replaced_hard_link = false;
    if (st.st_nlink > 1) {
        // Another name of the file may lie outside the slot: the slot's name
        // gets a new file of its own, which the appends then go on in.
        close(fd);
        fd = open_file_for_writing(path, true);
        if (fd < 0) return RC_FOPEN_FAILED;
        replaced_hard_link = true;
    }
    fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
    fflush(stderr);
    // Started with standard error closed, the file already is descriptor 2.
    if (fd != STDERR_FILENO) {
        if (dup2(fd, STDERR_FILENO) < 0) {
            close(fd);
            return RC_FOPEN_FAILED;
        }
        close(fd);
    }
    setvbuf(stderr, nullptr, _IONBF, 0);
    if (replaced_link) log_line("'%s' was a symbolic link; replaced by a regular file.", path);
    if (replaced_hard_link) {
        log_line("'%s' had other hard links; replaced by a file of its own.", path);
    }
    install_crash_handlers();
    return 0;
}

void stop_diagnostics() {
    started.store(false);
}

int install_crash_handlers() {
    // The first backtrace may load the unwinder and allocate; do it now rather
    // than inside a crash.
    void* warm_up[1];
    backtrace(warm_up, 1);

    const int signals[] = {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE};
    for (int sig : signals) {
        struct sigaction current;
        if (sigaction(sig, nullptr, &current) != 0) continue;
        if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) continue;
        struct sigaction handler = current;
        handler.sa_flags &= ~SA_SIGINFO;
        handler.sa_handler = tavro_catch_signal;
        sigaction(sig, &handler, nullptr);
    }
    return 0;
}

extern "C" void tavro_catch_signal(int signal_number) {
    int saved_errno = errno;
    switch (signal_number) {
        case SIGHUP:
            write_stderr_text("SIGHUP: terminal line hangup\n");
            errno = saved_errno;
            return;
        case SIGINT:
            write_stderr_text("SIGINT: interrupt program\n");
            break;
        case SIGILL:
            write_stderr_text("SIGILL: illegal instruction\n");
            break;
        case SIGABRT:
            write_stderr_text("SIGABRT: abort called\n");
            break;
        case SIGBUS:
            write_stderr_text("SIGBUS: bus error\n");
            break;
        case SIGSEGV:
            write_stderr_text("SIGSEGV: segmentation violation\n");
            break;
        case SIGPIPE:
            write_stderr_text("SIGPIPE: write on a pipe with no reader\n");
            errno = saved_errno;
            return;
        case SIGSYS:
            write_stderr_text("SIGSYS: system call given invalid argument\n");
            break;
        default: {
            char number[12];
            write_stderr_text("unknown signal ");
            write_stderr_text(format_int(signal_number, number));
            write_stderr_text("\n");
            break;
        }
    }
    write_stack_trace();
    write_stderr_text("\nExiting...\n");
    _exit(crash_exit_code.load());
}
