/*
 * Gives the runtime's tests their surroundings: temporary directories, shared memory, the client's
 * half of the mailboxes and child programs. Objects that own something release it in their
 * destructors, so a failed assertion leaves little behind. A mailbox is a flag byte followed by
 * text, and the flag alone decides whose turn it is to touch the text. Child programs are reached
 * through pipes, with timeouts measured on this process's steady clock and not on the probe's
 * sped-up one.
 */
#include "test_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "file_text.h"

#ifndef RUNTIME_PROBE_PATH
// Lets the file compile when the build does not define the path.
#define RUNTIME_PROBE_PATH ""
#endif

namespace {

// Works depth first, because rmdir only removes an empty directory. lstat does not follow symbolic
// links, so a link is itself unlinked and its target is left alone.
void remove_tree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        std::string listing = path + "/";
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d)) {
                if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
                remove_tree(listing + e->d_name);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// The steady clock does not jump when the system time is set, so timeouts keep their length.
double real_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

TempSlot::TempSlot() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : P_tmpdir) + "/kelvorn-rt-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer ending
    // in a null byte.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
}

TempSlot::~TempSlot() {
    remove_tree(path_);
}

ScopedChdir::ScopedChdir(const std::string& dir) {
    char buffer[4096];
    if (getcwd(buffer, sizeof(buffer))) previous_ = buffer;
    if (chdir(dir.c_str()) != 0) throw std::runtime_error("chdir failed");
}

ScopedChdir::~ScopedChdir() {
    // Reports the failure instead of throwing, since an exception leaving a destructor would end
    // the program.
    if (!previous_.empty() && chdir(previous_.c_str()) != 0) perror("chdir back");
}

SysvSegment::SysvSegment(size_t size) {
    std::random_device seed;
    std::mt19937 random(seed() ^ static_cast<unsigned>(getpid()));
    // IPC_EXCL makes shmget fail with EEXIST when the key is taken, and only then is another key
    // tried. Any other error would come back with each key, so it ends the loop.
    for (int attempt = 0; attempt < 100 && id_ < 0; ++attempt) {
        // Keys run from 1000 to 2000000999, which fits an int and avoids 0, the value of
        // IPC_PRIVATE.
        key_ = static_cast<int>(random() % 2000000000u) + 1000;
        id_ = shmget(static_cast<key_t>(key_), size, IPC_CREAT | IPC_EXCL | 0600);
        if (id_ < 0 && errno != EEXIST) break;
    }
    if (id_ < 0) throw std::runtime_error("shmget failed");
    void* p = shmat(id_, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        // The destructor does not run when the constructor throws, and a System V segment outlives
        // its process, so it is removed here.
        shmctl(id_, IPC_RMID, nullptr);
        throw std::runtime_error("shmat failed");
    }
    memory_ = static_cast<char*>(p);
    memset(memory_, 0, size);
}

SysvSegment::~SysvSegment() {
    if (memory_) shmdt(memory_);
    if (id_ >= 0) shmctl(id_, IPC_RMID, nullptr);
}

// The acquire load pairs with the release stores below: whoever sees the flag change also sees the
// text written before it.
bool client_box_full(const char* segment, int offset) {
    return __atomic_load_n(segment + offset, __ATOMIC_ACQUIRE) != 0;
}

bool client_post(char* segment, int offset, const std::string& text) {
    if (client_box_full(segment, offset)) return false;
    // Flag, at most 1022 characters and the terminator make 1024 bytes, so longer text is cut and
    // the next box stays untouched.
    size_t n = text.size() < 1022 ? text.size() : 1022;
    memcpy(segment + offset + 1, text.data(), n);
    segment[offset + 1 + n] = '\0';
    __atomic_store_n(segment + offset, static_cast<char>(1), __ATOMIC_RELEASE);
    return true;
}

bool client_take(char* segment, int offset, std::string& text) {
    if (!client_box_full(segment, offset)) return false;
    text.assign(segment + offset + 1, strnlen(segment + offset + 1, 1023));
    // Cleared only after the copy, since the other side may overwrite the text as soon as the flag
    // is 0.
    __atomic_store_n(segment + offset, static_cast<char>(0), __ATOMIC_RELEASE);
    return true;
}

void write_text_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string read_text_file(const std::string& path) {
    return read_file_or_missing(path);
}

bool path_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string init_data_xml(const std::string& inner) {
    return "<app_init_data>\n" + inner + "</app_init_data>\n";
}

// The child must be reaped: until then it is a zombie whose id still counts as existing. _exit
// keeps it from flushing output buffers copied from the test.
pid_t vanished_pid() {
    pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

ProbeProcess::ProbeProcess(const std::string& slot, double speedup,
                           const std::vector<std::string>& args) {
    int in_pipe[2], out_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
    std::string factor = std::to_string(speedup);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(in_pipe[0], STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        // The child must not keep its copy of the write end of its own input, or it would never
        // see end of file after the test closes that pipe.
        close(in_pipe[0]);
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(out_pipe[1]);
        if (chdir(slot.c_str()) != 0) _exit(126);
        // Set after the fork, so only the probe's clock runs faster. An epoch inherited from the
        // environment is dropped for the same process.
        setenv("KELVORN_TEST_SPEEDUP", factor.c_str(), 1);
        unsetenv("KELVORN_TEST_EPOCH");
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(RUNTIME_PROBE_PATH));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(RUNTIME_PROBE_PATH, argv.data());
        _exit(127);
    }
    close(in_pipe[0]);
    // With this write end left open here, read_line would never get the end of file when the probe
    // exits.
    close(out_pipe[1]);
    to_child_ = in_pipe[1];
    from_child_ = out_pipe[0];
    // A probe that has exited must not kill the test through SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
}

ProbeProcess::~ProbeProcess() {
    if (to_child_ >= 0) close(to_child_);
    if (from_child_ >= 0) close(from_child_);
    // Once wait_exit has reaped the child its id may be given to another process, so it must not
    // be signalled again.
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void ProbeProcess::send(const std::string& line) {
    std::string text = line + "\n";
    ssize_t ignored = write(to_child_, text.data(), text.size());
    (void)ignored;
}

// Serves buffered text before reading more. A chunk "a\nb\nc" yields "a", then "b" without another
// read, while "c" waits for its newline; at end of file such a rest is not returned.
std::string ProbeProcess::read_line(double real_timeout) {
    double until = real_now() + real_timeout;
    for (;;) {
        size_t newline = buffered_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffered_.substr(0, newline);
            buffered_.erase(0, newline + 1);
            return line;
        }
        double left = until - real_now();
        if (left <= 0) return "<timeout>";
        struct pollfd p = {from_child_, POLLIN, 0};
        // The added millisecond rounds up: with 0.4 ms left the wait is 1 ms, not 0, which would
        // make the loop spin.
        int r = poll(&p, 1, static_cast<int>(left * 1000) + 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        char chunk[4096];
        ssize_t n = read(from_child_, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "<eof>";
        buffered_.append(chunk, static_cast<size_t>(n));
    }
}

// Polls every 10 ms without blocking so that the deadline can be checked. Both ways out set
// reaped_, which the destructor relies on.
int ProbeProcess::wait_exit(double real_timeout) {
    double until = real_now() + real_timeout;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (real_now() >= until) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            reaped_ = true;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reaped_ = true;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

const char* probe_path() {
    return RUNTIME_PROBE_PATH;
}

// Output is drained before the exit status is collected, because a program that fills the pipe
// would block and never end. If the pipe or fork fails, the default result comes back: status -1
// and no output.
ProgramRun run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       double real_timeout) {
    ProgramRun run;
    int out_pipe[2];
    if (pipe(out_pipe) != 0) return run;
    pid_t child = fork();
    if (child < 0) return run;
    if (child == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        close(out_pipe[0]);
        close(out_pipe[1]);
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
        // putenv keeps the pointer it is given, so each entry needs its own copy; execv then
        // replaces the memory that holds it.
        for (const std::string& entry : env) putenv(strdup(entry.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out_pipe[1]);
    double until = real_now() + real_timeout;
    bool killed = false;
    for (;;) {
        double left = until - real_now();
        if (left <= 0) {
            kill(child, SIGKILL);
            killed = true;
            break;
        }
        struct pollfd p = {out_pipe[0], POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left * 1000) + 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        char chunk[4096];
        ssize_t n = read(out_pipe[0], chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        run.output.append(chunk, static_cast<size_t>(n));
    }
    close(out_pipe[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // After SIGKILL the status would read as 128 + 9 = 137, so the flag is needed to tell a
    // timeout from a program killed by someone else.
    if (killed) {
        run.status = -1;
    } else if (WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        run.status = 128 + WTERMSIG(status);
    }
    return run;
}
