// tavroclient: plays the TAVRO client for one task (see README.md).
//
// Processes: this one prepares the slot and the segment, starts the serving
// process (whose id is the task's client_pid), starts the task, waits for it
// and writes the end of the transcript. A tiny reaper child removes the
// System V segment if this process is killed before it can.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client_options.h"
#include "mailboxes.h"
#include "os/clock.h"
#include "server.h"
#include "transcript.h"

namespace {

// Statuses for the client's own outcomes; otherwise run passes on the task's status, or 128 plus
// the signal that ended it.
constexpr int kClientFailure = 125;
constexpr int kTimeoutStatus = 124;
constexpr int kExecFailure = 127;

volatile sig_atomic_t g_signal = 0;

// Storing the number is all a handler does here; the loop in Client::run polls it and does the
// real work.
void on_stop_signal(int sig) {
    g_signal = sig;
}

// A signal cuts the sleep short and the rest is not slept. The callers poll in a loop, so they
// just look again sooner.
void sleep_real(double seconds) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    nanosleep(&ts, nullptr);
}

// The monotonic clock keeps deadlines right when the system's date is changed.
double real_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Creates the path one level at a time: for "/a/b" it makes "/a", then "/a/b". Searching from pos
// + 1 skips the leading slash. An existing entry is accepted on the way, and the final stat
// rejects a path that ends in something other than a directory.
bool make_directories(const std::string& path) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool file_exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// Gives the form the transcript uses, such as "status=3" or "signal=9".
std::string describe_status(int status) {
    if (WIFEXITED(status)) return "status=" + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal=" + std::to_string(WTERMSIG(status));
    return "status=unknown";
}

// Removes the segment once this process is gone, however it ended: it waits
// for end-of-file on a pipe whose only writer is this process.
pid_t start_reaper(int segment_id, int* keep_alive_fd) {
    int fds[2];
    // Close-on-exec drops the task's copy of the writing end when it starts its program. Otherwise
    // the pipe would stay open as long as the task runs.
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        // A Ctrl-C reaches the whole foreground process group; the reaper has to outlive the
        // client to do its work.
        signal(SIGINT, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        // While the reaper held its own copy of the writing end, the read below would never see
        // end-of-file.
        close(fds[1]);
        // Letting go of the inherited output keeps a program that reads the client's output
        // through a pipe from waiting for the reaper.
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            if (null_fd > 2) close(null_fd);
        }
        char byte;
        while (read(fds[0], &byte, 1) != 0) {
            if (errno != EINTR) break;
        }
        // After a normal end the segment is usually gone already, and this call merely fails.
        remove_sysv_segment(segment_id);
        _exit(0);
    }
    close(fds[0]);
    *keep_alive_fd = fds[1];
    return pid;
}

// Runs in the forked child and turns it into the task. Failures leave through _exit, so the child
// does not run the exit handlers or flush the buffers it copied from the parent.
[[noreturn]] void exec_task(const ClientOptions& options, const std::string& invocation_dir) {
    // An ignored signal stays ignored across exec, and so does a blocked one; the task should
    // start with the defaults whatever the client inherited.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir(options.slot_dir.c_str()) != 0) {
        fprintf(stderr, "tavroclient: can't enter %s: %s\n", options.slot_dir.c_str(),
                strerror(errno));
        _exit(kExecFailure);
    }
    for (const std::string& entry : options.task_env) {
        // The split is at the first equals sign, so "A=b=c" sets A to "b=c".
        size_t eq = entry.find('=');
        setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    std::vector<char*> argv;
    for (const std::string& arg : options.command) argv.push_back(const_cast<char*>(arg.c_str()));
    // The command must have at least one word. A name without a slash is left as it is, for execvp
    // to look up in PATH.
    std::string program = options.command[0];
    if (program.find('/') != std::string::npos && program[0] != '/') {
        // A relative path names the program from where the client was started,
        // not from the slot the task runs in.
        program = invocation_dir + "/" + program;
        // The pointer refers to program's own buffer, so program must not change or go out of
        // scope before execvp.
        argv[0] = const_cast<char*>(program.c_str());
    }
    argv.push_back(nullptr);
    // Returns only on failure; the parent then sees an ordinary exit with status 127.
    execvp(argv[0], argv.data());
    fprintf(stderr, "tavroclient: can't run %s: %s\n", argv[0], strerror(errno));
    _exit(kExecFailure);
}

// Waits for a child for at most `seconds` of real time, then kills it.
void wait_or_kill(pid_t pid, double seconds, int* status) {
    double deadline = real_now() + seconds;
    for (;;) {
        // When waitpid fails for a reason other than an interruption, the function returns and
        // *status keeps its old value.
        pid_t done = waitpid(pid, status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) return;
        if (real_now() >= deadline) {
            kill(pid, SIGKILL);
            // SIGKILL can't be ignored, so a blocking wait is enough to collect the child and
            // leave no zombie.
            while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
            }
            return;
        }
        sleep_real(0.01);
    }
}

// Holds what one run shares between its steps. The process that calls run owns the segment and the
// reaper; the serving process gets copies through fork.
struct Client {
    ClientOptions options;
    Transcript transcript;
    SegmentInfo segment;
    // The writing end of the reaper's pipe, or -1 without a reaper. As long as it is open, the
    // reaper waits.
    int reaper_fd = -1;
    pid_t reaper = -1;

    int run();
    bool create_segment();
    void release_segment();
    void record_end(int task_status, bool task_known);
};

// Fills in segment, which the serving process later attaches by id or path. It therefore has to
// run before that process is forked.
bool Client::create_segment() {
    segment.mode = options.shm_mode;
    segment.size = options.shm_size;
    if (options.shm_mode == ShmMode::sysv) {
        SysvSegment created;
        if (create_sysv_segment(options.shm_key, options.shm_size, &created) != 0) return false;
        segment.key = created.key;
        segment.id = created.id;
        reaper = start_reaper(segment.id, &reaper_fd);
        // The run goes on without a reaper, since release_segment removes the segment in the
        // normal course; just the cover for a killed client is lost.
        if (reaper < 0) fprintf(stderr, "tavroclient: WARNING: no reaper for the segment\n");
        transcript.record("event", "segment sysv key=" + std::to_string(segment.key) +
                                       " id=" + std::to_string(segment.id) +
                                       " size=" + std::to_string(segment.size));
    } else if (options.shm_mode == ShmMode::mmap) {
        segment.mapped_path = options.slot_dir + "/tavro_mmap_file";
        if (create_mapped_file(segment.mapped_path, options.shm_size) != 0) return false;
        transcript.record("event",
                          "segment mmap file=tavro_mmap_file size=" + std::to_string(segment.size));
    } else {
        transcript.record("event", "segment none");
    }
    return true;
}

// Called once the serving process has ended, or was never started, so that its own attachment does
// not show in the count.
void Client::release_segment() {
    if (segment.mode == ShmMode::sysv) {
        // The serving process may have removed it already, so the result is ignored and the count
        // below tells what is left.
        remove_sysv_segment(segment.id);
        int attached = sysv_attach_count(segment.id);
        if (attached < 0)
            transcript.record("event", "segment removed");
        else
            transcript.record(
                "event", "segment marked for removal, still attached=" + std::to_string(attached));
    } else if (segment.mode == ShmMode::mmap) {
        unlink(segment.mapped_path.c_str());
        transcript.record("event", "segment file removed");
    }
    if (reaper_fd >= 0) {
        // The close gives the reaper its end-of-file. It must come before the wait, which would
        // otherwise block for good.
        close(reaper_fd);
        reaper_fd = -1;
        int status;
        while (waitpid(reaper, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// Reads the outcome from files the task left in the slot, so the task must have ended by now.
void Client::record_end(int task_status, bool task_known) {
    if (task_known) transcript.record("exit", describe_status(task_status));
    const std::string slot = options.slot_dir + "/";
    bool finished = file_exists(slot + "tavro_finish_called");
    transcript.record("finish_called", finished ? "yes" : "no");
    std::string temporary;
    if (read_whole_file(slot + "tavro_temporary_exit", &temporary))
        transcript.record("temporary_exit", temporary);
    else
        transcript.record("temporary_exit", "none");
    transcript.record("lockfile", file_exists(slot + "tavro_lockfile") ? "present" : "absent");

    if (!transcript.verbose()) return;
    if (task_known) {
        std::string how = describe_status(task_status);
        // Turns "status=0" into "task ended: status 0", followed by " (finished)" if the finish
        // file exists.
        transcript.say("task ended: " + how.replace(how.find('='), 1, " ") +
                       (finished ? " (finished)" : ""));
    }
    if (!temporary.empty()) {
        std::vector<std::string> lines;
        size_t start = 0;
        // Splits the text into lines; a final newline adds no empty line. "60", "no disk" and
        // "notice" on three lines give: temporary exit: retry in 60 s, reason "no disk" (shown to
        // the user). The text is not empty here, so lines[0] exists.
        while (start < temporary.size()) {
            size_t nl = temporary.find('\n', start);
            if (nl == std::string::npos) nl = temporary.size();
            lines.push_back(temporary.substr(start, nl - start));
            start = nl + 1;
        }
        std::string shown = "temporary exit: retry in " + lines[0] + " s";
        if (lines.size() > 1) shown += ", reason \"" + lines[1] + "\"";
        if (lines.size() > 2 && lines[2] == "notice") shown += " (shown to the user)";
        transcript.say(shown);
    }
}

// The order matters: the segment exists before the serving process, and that process has reported
// ready before the task starts. At the end the task goes first, then the serving process, then the
// segment.
int Client::run() {
    if (!make_directories(options.slot_dir)) {
        fprintf(stderr, "tavroclient: can't create slot %s: %s\n", options.slot_dir.c_str(),
                strerror(errno));
        return kClientFailure;
    }
    if (!transcript.open(options.transcript_path)) {
        fprintf(stderr, "tavroclient: can't create transcript %s: %s\n",
                options.transcript_path.c_str(), strerror(errno));
        return kClientFailure;
    }
    // Taken before the forks, because the task moves to the slot and a relative program name is
    // resolved against this directory.
    char cwd[4096];
    std::string invocation_dir = getcwd(cwd, sizeof cwd) ? cwd : ".";
    // Markers of an earlier task in this slot would be taken for this one's.
    unlink((options.slot_dir + "/tavro_finish_called").c_str());
    unlink((options.slot_dir + "/tavro_temporary_exit").c_str());

    if (!create_segment()) {
        transcript.record("end", "status=" + std::to_string(kClientFailure));
        return kClientFailure;
    }

    // Over ready the serving process sends one byte once it is set up. Over control it gets the
    // task's id, and later learns from the close that the task has ended.
    int ready[2], control[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(control, O_CLOEXEC) != 0) {
        perror("tavroclient: pipe");
        release_segment();
        return kClientFailure;
    }
    pid_t server = fork();
    if (server < 0) {
        perror("tavroclient: fork");
        release_segment();
        return kClientFailure;
    }
    if (server == 0) {
        // An interrupt from the terminal must not end the serving process; it stays until the
        // parent closes control, so the task's last messages are still taken.
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_IGN);
        close(ready[0]);
        // With its own copy of the writing end open, the serving process would never see control
        // close. The reaper's pipe is dropped for the same reason: the reaper must wait for the
        // parent alone.
        close(control[1]);
        if (reaper_fd >= 0) close(reaper_fd);
        _exit(run_server(options, segment, &transcript, control[0], ready[1]));
    }
    // The parent gives up this end so that the read below returns 0, instead of hanging, if the
    // serving process dies before it writes.
    close(ready[1]);
    close(control[0]);

    char byte = 0;
    ssize_t got;
    do {
        got = read(ready[0], &byte, 1);
    } while (got < 0 && errno == EINTR);
    close(ready[0]);
    // One byte means the segment is attached and the init data is written, if there is any to
    // write; end-of-file means setup failed.
    if (got != 1) {
        fprintf(stderr, "tavroclient: the serving process failed to start\n");
        close(control[1]);
        int status;
        wait_or_kill(server, 5, &status);
        release_segment();
        transcript.record("end", "status=" + std::to_string(kClientFailure));
        return kClientFailure;
    }

    pid_t task = fork();
    if (task < 0) {
        perror("tavroclient: fork");
        close(control[1]);
        int status;
        wait_or_kill(server, 5, &status);
        release_segment();
        return kClientFailure;
    }
    if (task == 0) exec_task(options, invocation_dir);
    transcript.record("event", "task started pid=" + std::to_string(task) +
                                   " client_pid=" + std::to_string(server));
    transcript.say("task started (pid " + std::to_string(task) + ")");
    int pid_value = static_cast<int>(task);
    // The serving process needs the id only for signalling the task, so a failure here is just a
    // warning.
    if (write(control[1], &pid_value, sizeof pid_value) != sizeof pid_value)
        fprintf(stderr, "tavroclient: WARNING: can't pass the task's id on\n");

    int task_status = 0;
    bool server_alive = true;
    bool timed_out = false;
    int stop_signal = 0;
    double kill_deadline = 0;
    // Looks about every 20 ms at both children, the stop signal and the timeout. The loop ends
    // when the task does; a serving process that ends early is recorded, and the task runs on.
    for (;;) {
        int status;
        if (server_alive && waitpid(server, &status, WNOHANG) == server) {
            server_alive = false;
            transcript.record("event", "client process ended " + describe_status(status));
        }
        pid_t done = waitpid(task, &task_status, WNOHANG);
        if (done == task) break;
        if (done < 0 && errno != EINTR) {
            perror("tavroclient: waitpid");
            break;
        }
        // Only the first signal counts. The task gets SIGTERM and five seconds of real time to
        // end, then SIGKILL on each pass until it is gone.
        if (g_signal && !stop_signal) {
            stop_signal = g_signal;
            transcript.record("event", "client got signal " + std::to_string(stop_signal));
            transcript.say("client interrupted: stopping the task");
            kill(task, SIGTERM);
            kill_deadline = real_now() + 5;
        }
        if (stop_signal && real_now() >= kill_deadline) kill(task, SIGKILL);
        // A timeout of zero or less means no limit. It is measured in the transcript's elapsed
        // time, not with real_now.
        if (!timed_out && options.timeout > 0 && transcript.elapsed() >= options.timeout) {
            timed_out = true;
            transcript.record("event", "timeout, killing the task");
            transcript.say("timeout: killing the task");
            kill(task, SIGKILL);
        }
        sleep_real(0.02);
    }

    // Tells the serving process that the task has ended. It must come before the wait below, or
    // that wait would run its full five seconds and end in a kill.
    close(control[1]);
    if (server_alive) {
        int status;
        wait_or_kill(server, 5, &status);
    }
    release_segment();
    record_end(task_status, true);

    // The client's own reason wins over the task's status. After a SIGTERM to the client the
    // result is 128 + 15 = 143 however the task ended, and a timeout gives 124 although the task
    // died of SIGKILL.
    int result;
    if (stop_signal)
        result = 128 + stop_signal;
    else if (timed_out)
        result = kTimeoutStatus;
    else if (WIFEXITED(task_status))
        result = WEXITSTATUS(task_status);
    else if (WIFSIGNALED(task_status))
        result = 128 + WTERMSIG(task_status);
    else
        result = kClientFailure;
    transcript.record("end", "status=" + std::to_string(result));
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    // The program's own name is left out.
    std::vector<std::string> args(argv + 1, argv + argc);
    Client client;
    bool help = false;
    std::string error = parse_client_options(args, &client.options, &help);
    if (help) {
        fputs(client_usage(), stdout);
        return 0;
    }
    if (!error.empty()) {
        fprintf(stderr, "tavroclient: %s (try --help)\n", error.c_str());
        return kClientFailure;
    }
    // Every process of the run (this one, the task, its children) must count
    // time from the same origin when the clock is sped up.
    if (!getenv("KELVORN_TEST_EPOCH")) {
        char epoch[64];
        snprintf(epoch, sizeof epoch, "%.6f", real_wall_clock());
        setenv("KELVORN_TEST_EPOCH", epoch, 1);
    }
    client.transcript.set_origin(wall_clock());
    client.transcript.set_verbose(client.options.verbose);

    struct sigaction action;
    memset(&action, 0, sizeof action);
    // The flags stay zero, so interrupted calls return EINTR, which is why the waits retry on it.
    // A signal that arrives during setup is kept in g_signal and acted on once the task is being
    // watched.
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
    return client.run();
}
