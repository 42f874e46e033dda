// When poll_state asks VirtualBox for the VM's state. Each question costs the
// host a tool start and a turn of VirtualBox's service, so it is asked when
// something may have changed: after a command of ours, when the VM's log
// shows a change of state, when the VM's process is gone, when the log cannot
// be followed, and at the latest every STATE_QUERY_INTERVAL seconds.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "os/process_utils.h"
#include "vm/vm_internal.h"

namespace {

// What one look reads of the log at most; a log that grew by more is not
// read but answered by a question. A line longer than kLineBytes is no state
// line: only its start is kept.
const long long kLookBytes = 64 * 1024;
const size_t kLineBytes = 1024;

// The VM's folder is in the slot, the current directory.
std::string machine_log_path(const VM_CONTROLLER& vm) {
    return "./" + vm.machine_name + "/Logs/VBox.log";
}

// A line of the VM's or the console's state machine, with or without the
// final period and with any state names: "Changing the VM state from 'A' to
// 'B'." and "Console: Machine state changed to 'C'". The guest's own lines
// come into the log too, and are not the VM's word.
bool is_state_line(const std::string& line) {
    if (line.find("Guest Log:") != std::string::npos) return false;
    size_t at = line.find("Changing the VM state from '");
    if (at != std::string::npos) {
        size_t to = line.find("' to '", at);
        return to != std::string::npos && line.find('\'', to + 6) != std::string::npos;
    }
    at = line.find("Machine state changed to '");
    return at != std::string::npos &&
           line.find('\'', at + sizeof("Machine state changed to '") - 1) != std::string::npos;
}

// Reads the bytes the log gained since the last look and tells whether they
// hold a state line; true also when the log cannot be followed.
bool log_shows_change(VM_CONTROLLER& vm) {
    STATE_WATCH& w = vm.state_watch;
    const std::string path = machine_log_path(vm);
    struct stat st;
    // The look of most seconds: the same log, grown by nothing.
    if (w.log_known && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<unsigned long long>(st.st_dev) == w.log_device &&
        static_cast<unsigned long long>(st.st_ino) == w.log_inode &&
        static_cast<long long>(st.st_size) == w.log_offset) {
        return false;
    }
    // Partly the guest's text: a regular file only, never through a link, and
    // never an open that a FIFO could hold.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        w.log_known = false;
        return true;
    }
    const long long size = static_cast<long long>(st.st_size);
    const bool same_log =
        w.log_known && static_cast<unsigned long long>(st.st_dev) == w.log_device &&
        static_cast<unsigned long long>(st.st_ino) == w.log_inode && size >= w.log_offset;
    const long long grown = same_log ? size - w.log_offset : 0;
    if (!same_log || grown > kLookBytes) {
        // A new log (the VM restarted and rotated it, or it was replaced or
        // cut) or too much to look at: the question answers for all of it,
        // and the next look starts from here.
        close(fd);
        w.log_known = true;
        w.log_device = static_cast<unsigned long long>(st.st_dev);
        w.log_inode = static_cast<unsigned long long>(st.st_ino);
        w.log_offset = size;
        w.partial_line.clear();
        return true;
    }
    bool change = false;
    std::string text;
    if (grown > 0) {
        text.resize(static_cast<size_t>(grown));
        size_t got = 0;
        while (got < text.size()) {
            ssize_t n = pread(fd, &text[got], text.size() - got,
                              static_cast<off_t>(w.log_offset + static_cast<long long>(got)));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got < text.size()) change = true;  // a log that shrank meanwhile
        text.resize(got);
        w.log_offset += static_cast<long long>(got);
    }
    close(fd);
    size_t start = 0;
    for (;;) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) break;
        std::string line = w.partial_line;
        line.append(text, start, end - start < kLineBytes ? end - start : kLineBytes);
        w.partial_line.clear();
        if (is_state_line(line)) change = true;
        start = end + 1;
    }
    if (start < text.size() && w.partial_line.size() < kLineBytes) {
        size_t room = kLineBytes - w.partial_line.size();
        size_t rest = text.size() - start;
        w.partial_line.append(text, start, rest < room ? rest : room);
    }
    return change;
}

bool is_steady_state(const std::string& word) {
    return word == "running" || word == "paused";
}

}  // namespace

void request_state_query(VM_CONTROLLER& vm) {
    vm.state_watch.query_requested = true;
}

bool state_query_due(VM_CONTROLLER& vm, bool log_state, double now) {
    const STATE_WATCH& w = vm.state_watch;
    // A change answered to a poll that did not log it is logged by asking
    // again: the messages stay those of a question at each logging poll.
    bool due = w.query_requested || !w.answered ||
               (log_state && w.answered_word != last_machine_state()) ||
               !is_steady_state(w.answered_word) || now < w.answered_at ||
               now - w.answered_at >= STATE_QUERY_INTERVAL;
    if (vm.machine_pid <= 0 || !process_is_alive(vm.machine_pid)) due = true;
    // Looked at in any case, so that the next look starts after what this
    // question answers for.
    if (log_shows_change(vm)) due = true;
    return due;
}
