// A stand-in task for the client's tests. It runs the steps given as
// arguments, in order, against the client's segment, and appends every
// message it takes to "fake_task.log" in its working directory:
//
//   attach                      attach as init_data.xml's shm_key says
//   post:BOX:TEXT               post TEXT (\n decoded) to report_box,
//                               display_box or trickle_out_box, waiting
//                               until the box is empty
//   trickle:VARIETY:BODY        write trickle_up.xml, then post the notice
//   expect:BOX:TEXT             take command_box or pulse_box messages until
//                               one contains TEXT (exit 4 after 20 s)
//   wait-empty:BOX              wait until the client has taken BOX's message
//   wait-client-death           until client_pid is gone (exit 5 after 20 s)
//   sleep:S                     sleep S real seconds
//   env:NAME                    log "env NAME=<value>"
//   finish:N                    create tavro_finish_called if N is 0; exit N
//   temp-exit:DELAY:REASON      write tavro_temporary_exit; exit 0
//   exit:N                      exit N
//
// Exit 3: the segment could not be attached; 2: a bad step.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Start of the attached segment, null until an attach step has succeeded. The steps that use a box
// check it and exit 2, so attach has to come before them on the command line. Box N starts at byte
// N * 1024: one flag byte, then the text.
char* g_segment = nullptr;

std::string read_file(const char* path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Finds the first occurrence of the opening tag by plain text search, and atoll stops at the "<"
// of the closing tag, so <shm_key>-1</shm_key> gives -1. A file that can't be read yields an empty
// document and so the fallback.
long long init_value(const std::string& name, long long fallback) {
    std::string doc = read_file("init_data.xml");
    std::string open = "<" + name + ">";
    size_t at = doc.find(open);
    if (at == std::string::npos) return fallback;
    return atoll(doc.c_str() + at + open.size());
}

// The position in this list is the box's place in the segment, so the order matters: report_box is
// 5 and starts at byte 5120. An unknown name gives -1, which main turns into exit 2.
int box_index(const std::string& name) {
    static const char* names[] = {"command_box",     "spare_box_1",   "spare_box_2",
                                  "display_box",     "pulse_box",     "report_box",
                                  "trickle_out_box", "trickle_in_box"};
    for (int i = 0; i < 8; ++i)
        if (name == names[i]) return i;
    return -1;
}

std::string decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Only the pair backslash and n is decoded. A backslash before another character, or at
        // the very end, is copied as it stands.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

void log_line(const std::string& line) {
    // Opened and closed for each line, so a line has left this process's buffer before the next
    // step runs. If the file can't be opened the line is dropped and the steps go on.
    FILE* f = fopen("fake_task.log", "a");
    if (!f) return;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

void nap() {
    struct timespec ts = {0, 5 * 1000 * 1000};
    nanosleep(&ts, nullptr);
}

double now() {
    struct timespec ts;
    // The monotonic clock keeps the 20 s deadlines right when the system time is changed.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool attach() {
    long long key = init_value("shm_key", 0);
    // A key of -1 selects the file mapping instead of a System V segment. The file name is
    // relative, so the task must run in the directory that holds the file.
    if (key == -1) {
        int fd = open("tavro_mmap_file", O_RDWR);
        if (fd < 0) return false;
        // 8192 bytes are the eight boxes of 1024. MAP_SHARED is what makes stores visible to the
        // other process.
        void* p = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // The mapping outlives the descriptor, so closing it here is fine on both the success and
        // the failure path.
        close(fd);
        if (p == MAP_FAILED) return false;
        g_segment = static_cast<char*>(p);
        return true;
    }
    // Size 0 without IPC_CREAT only looks up an existing segment; the task never creates one
    // itself.
    int id = shmget(static_cast<key_t>(key), 0, 0);
    if (id < 0) return false;
    void* p = shmat(id, nullptr, 0);
    // shmat reports failure as -1 cast to a pointer, not as null.
    if (p == reinterpret_cast<void*>(-1)) return false;
    g_segment = static_cast<char*>(p);
    return true;
}

// Waits without a deadline for the box's flag to become 0, then fills the box. The flag is stored
// last, with release order, so a reader that sees 1 through an acquire load also sees the complete
// text.
void post(int box, const std::string& text) {
    char* start = g_segment + box * 1024;
    while (__atomic_load_n(start, __ATOMIC_ACQUIRE) != 0) nap();
    // 1024 bytes less the flag and the closing NUL leave 1022 for text; anything longer is cut.
    size_t n = text.size() < 1022 ? text.size() : 1022;
    memcpy(start + 1, text.data(), n);
    start[1 + n] = '\0';
    __atomic_store_n(start, static_cast<char>(1), __ATOMIC_RELEASE);
}

// The reverse of post: the text is copied out before the flag is cleared, because from then on the
// other side may overwrite the box. An empty box returns false and leaves *text alone.
bool take(int box, std::string* text) {
    char* start = g_segment + box * 1024;
    if (__atomic_load_n(start, __ATOMIC_ACQUIRE) == 0) return false;
    // The bound keeps the read inside the box even when the writer left no NUL.
    text->assign(start + 1, strnlen(start + 1, 1022));
    __atomic_store_n(start, static_cast<char>(0), __ATOMIC_RELEASE);
    return true;
}

// "a:b:c" → the part after the first colon, split once more.
bool split(const std::string& text, std::string* head, std::string* tail) {
    // Only the first colon counts, so post:report_box:a:b splits into post and report_box:a:b, and
    // then into report_box and a:b. Without a colon the outputs are not touched, which the callers
    // rely on for their defaults.
    size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    *head = text.substr(0, colon);
    *tail = text.substr(colon + 1);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string step = argv[i], verb, arg;
        // A step with no colon, such as attach, is all verb and leaves arg empty.
        if (!split(step, &verb, &arg)) verb = step;
        if (verb == "attach") {
            if (!attach()) return 3;
            log_line("attached");
        } else if (verb == "post" || verb == "expect" || verb == "wait-empty") {
            std::string box_name = arg, text;
            // wait-empty names just a box, so the whole arg is the box name; the other two need a
            // text after a second colon.
            if (verb != "wait-empty" && !split(arg, &box_name, &text)) return 2;
            int box = box_index(box_name);
            if (box < 0 || !g_segment) return 2;
            if (verb == "post") {
                post(box, decode(text));
            } else if (verb == "wait-empty") {
                double deadline = now() + 20;
                while (__atomic_load_n(g_segment + box * 1024, __ATOMIC_ACQUIRE) != 0) {
                    if (now() > deadline) return 4;
                    nap();
                }
            } else {
                double deadline = now() + 20;
                for (;;) {
                    std::string got;
                    if (take(box, &got)) {
                        // Logged before the match is tested, so the log also holds the messages
                        // that were passed over. Those are consumed too: take has already emptied
                        // the box.
                        log_line(box_name + " " + got);
                        if (got.find(text) != std::string::npos) break;
                    }
                    if (now() > deadline) return 4;
                    nap();
                }
            }
        } else if (verb == "trickle") {
            std::string variety, body;
            if (!split(arg, &variety, &body) || !g_segment) return 2;
            FILE* f = fopen("trickle_up.xml", "wb");
            if (!f) return 2;
            fprintf(f, "<variety>%s</variety>\n%s", variety.c_str(), decode(body).c_str());
            // The file is complete and closed before the notice goes out, so a client that reacts
            // to the notice at once finds the whole trickle.
            fclose(f);
            // 6 is the index of trickle_out_box in box_index.
            post(6, "<have_new_trickle_up/>\n");
        } else if (verb == "wait-client-death") {
            pid_t client = static_cast<pid_t>(init_value("client_pid", 0));
            double deadline = now() + 20;
            // Signal 0 delivers nothing and only tests whether the process exists. Only ESRCH
            // means gone; another error, such as EPERM, still means that a process has this pid.
            while (!(kill(client, 0) != 0 && errno == ESRCH)) {
                if (now() > deadline) return 5;
                nap();
            }
            log_line("client gone");
        } else if (verb == "env") {
            const char* value = getenv(arg.c_str());
            log_line("env " + arg + "=" + (value ? value : "(unset)"));
        } else if (verb == "sleep") {
            double seconds = atof(arg.c_str());
            struct timespec ts;
            ts.tv_sec = static_cast<time_t>(seconds);
            // The fraction goes into nanoseconds: 2.5 gives tv_sec 2 and tv_nsec 500000000.
            ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
            // An interrupted nanosleep writes the time left into ts, so the loop sleeps just the
            // remainder.
            while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
            }
        } else if (verb == "finish") {
            int status = atoi(arg.c_str());
            // The marker is created before the process ends, so it is already there when the
            // client notices the exit. A nonzero status leaves no marker.
            if (status == 0) {
                FILE* f = fopen("tavro_finish_called", "w");
                if (f) fclose(f);
            }
            return status;
        } else if (verb == "temp-exit") {
            std::string delay, reason;
            if (!split(arg, &delay, &reason)) delay = arg;
            FILE* f = fopen("tavro_temporary_exit", "w");
            if (!f) return 2;
            fprintf(f, "%s\n", delay.c_str());
            if (!reason.empty()) fprintf(f, "%s\n", reason.c_str());
            fclose(f);
            return 0;
        } else if (verb == "exit") {
            return atoi(arg.c_str());
        } else {
            fprintf(stderr, "fake_task: bad step %s\n", step.c_str());
            return 2;
        }
    }
    // Running out of steps exits with 0 but without the finish marker, which sets it apart from
    // finish:0.
    return 0;
}
