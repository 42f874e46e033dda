// VirtualBox's user home, version and host readiness, and the log files the
// controller reads back: the VM's execution log, the service log and the
// command trace.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/file_utils.h"
#include "records/task_init_data.h"
#include "vm/vm_internal.h"
#include "xml/error_codes.h"

namespace {

const size_t kTailBytes = 8192;
const size_t kTailCutAbove = 7999;

bool same_file(const struct stat& st, unsigned long long device, unsigned long long inode) {
    return static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

FILE_STAMP stamp_of(const struct stat& st) {
    FILE_STAMP stamp;
    stamp.device = static_cast<unsigned long long>(st.st_dev);
    stamp.inode = static_cast<unsigned long long>(st.st_ino);
    stamp.size = static_cast<long long>(st.st_size);
    stamp.modified_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL +
                        static_cast<long long>(st.st_mtim.tv_nsec);
    stamp.changed_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL +
                       static_cast<long long>(st.st_ctim.tv_nsec);
    return stamp;
}

bool same_stamp(const FILE_STAMP& a, const FILE_STAMP& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
}

// Writes all of data, resuming after signals. False on a failed write.
bool write_all(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Appends source from offset to its end onto destination; adds the bytes
// copied to copied. 0, RC_FOPEN_FAILED or RC_FWRITE_FAILED.
int append_from(const std::string& source, const std::string& destination, long long offset,
                long long& copied) {
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return RC_FOPEN_FAILED;
    int out = open(destination.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (out < 0) {
        close(in);
        return RC_FOPEN_FAILED;
    }
    int result = 0;
    if (lseek(in, static_cast<off_t>(offset), SEEK_SET) < 0) result = RC_FOPEN_FAILED;
    char block[65536];
    while (result == 0) {
        ssize_t n = read(in, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!write_all(out, block, static_cast<size_t>(n))) {
            result = RC_FWRITE_FAILED;
            break;
        }
        copied += n;
    }
    close(in);
    close(out);
    return result;
}

// Reads the bytes of path just before the copied size into the state's mark.
void take_mark(const std::string& path, LOG_COPY_STATE& state) {
    state.mark_length = 0;
    long long length = state.copied_size < static_cast<long long>(sizeof state.mark)
                           ? state.copied_size
                           : static_cast<long long>(sizeof state.mark);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n = pread(fd, state.mark, static_cast<size_t>(length),
                      static_cast<off_t>(state.copied_size - length));
    close(fd);
    if (n == length) state.mark_length = static_cast<int>(length);
}

// True when the source still holds the mark just before the copied size.
bool mark_matches(const std::string& source, const LOG_COPY_STATE& state) {
    if (state.mark_length == 0) return state.copied_size == 0;
    int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char bytes[sizeof state.mark];
    ssize_t n = pread(fd, bytes, static_cast<size_t>(state.mark_length),
                      static_cast<off_t>(state.copied_size - state.mark_length));
    close(fd);
    return n == state.mark_length && memcmp(bytes, state.mark, static_cast<size_t>(n)) == 0;
}

std::string machine_log_source(const VM_CONTROLLER& vm, const std::string& slot) {
    return slot + "/" + vm.machine_name + "/Logs/VBox.log";
}

// Reads path (all of it, or its last 8192 bytes with the cut first line
// dropped) into text. Read failures leave the text empty and give false.
bool load_log_text(const std::string& path, std::string& text, bool tail) {
    text.clear();
    if (load_file_string(path.c_str(), text, tail ? kTailBytes : 0, tail) != 0) {
        text.clear();
        return false;
    }
    if (tail && text.size() > kTailCutAbove) {
        size_t newline = text.find('\n');
        if (newline != std::string::npos) text.erase(0, newline + 1);
    }
    return true;
}

// load_log_text's tail of the copy that copy_file_incremental has just
// brought up to date. A copy that stands as it stood when its tail was last
// read has that tail still: the poll of every second then reads no file.
void load_copy_tail(const std::string& copy, std::string& text, LOG_COPY_STATE& state) {
    struct stat st;
    bool known = state.untouched || stat(copy.c_str(), &st) == 0;
    FILE_STAMP before = state.untouched ? state.dest_now : known ? stamp_of(st) : FILE_STAMP();
    if (state.untouched && state.tail_loaded && same_stamp(before, state.tail_source)) {
        text = state.tail;
        return;
    }
    state.tail_loaded = load_log_text(copy, text, true) && known;
    state.tail_source = before;
    state.tail = state.tail_loaded ? text : std::string();
}

bool same_guest_stamp(const GUEST_LOG_STAMP& a, const GUEST_LOG_STAMP& b) {
    return a.hours == b.hours && a.minutes == b.minutes && a.seconds == b.seconds &&
           a.fraction == b.fraction;
}

bool stamp_is_later(const GUEST_LOG_STAMP& a, const GUEST_LOG_STAMP& b) {
    if (a.hours != b.hours) return a.hours > b.hours;
    if (a.minutes != b.minutes) return a.minutes > b.minutes;
    if (a.seconds != b.seconds) return a.seconds > b.seconds;
    return a.fraction > b.fraction;
}

}  // namespace

bool slot_directory(std::string& path) {
    char buffer[256];
    if (!getcwd(buffer, sizeof buffer)) buffer[0] = '\0';
    path = buffer;
    return !path.empty();
}

std::string slot_path() {
    std::string path;
    slot_directory(path);
    return path;
}

int copy_file_incremental(const std::string& source, const std::string& destination,
                          LOG_COPY_STATE& state) {
    state.untouched = false;
    struct stat src;
    if (stat(source.c_str(), &src) != 0) {
        state.valid = false;
        return RC_FOPEN_FAILED;
    }
    struct stat dst;
    bool dest_ok = stat(destination.c_str(), &dst) == 0;
    bool can_append = state.valid && dest_ok &&
                      same_file(src, state.source_device, state.source_inode) &&
                      same_file(dst, state.dest_device, state.dest_inode) &&
                      static_cast<long long>(dst.st_size) == state.copied_size &&
                      static_cast<long long>(src.st_size) >= state.copied_size;
    // A source that stands as it stood when the mark was last found in it
    // has not been rewritten.
    FILE_STAMP source_now = stamp_of(src);
    if (can_append && ((state.source_checked && same_stamp(source_now, state.checked_source)) ||
                       mark_matches(source, state))) {
        if (static_cast<long long>(src.st_size) == state.copied_size) {
            state.source_checked = true;
            state.checked_source = source_now;
            state.untouched = true;
            state.dest_now = stamp_of(dst);
            return 0;
        }
        state.source_checked = false;
        int result = append_from(source, destination, state.copied_size, state.copied_size);
        if (result != 0) {
            state.valid = false;
        } else {
            take_mark(source, state);
        }
        return result;
    }

    state.valid = false;
    state.source_checked = false;
    int result = copy_file(source.c_str(), destination.c_str());
    if (result != 0) return result;
    if (stat(destination.c_str(), &dst) != 0) return 0;
    state.valid = true;
    state.source_device = static_cast<unsigned long long>(src.st_dev);
    state.source_inode = static_cast<unsigned long long>(src.st_ino);
    state.dest_device = static_cast<unsigned long long>(dst.st_dev);
    state.dest_inode = static_cast<unsigned long long>(dst.st_ino);
    state.copied_size = static_cast<long long>(dst.st_size);
    take_mark(source, state);
    return 0;
}

int prepare_environment(VM_CONTROLLER& vm) {
    TASK_INIT_DATA aid;
    fetch_init_data(aid);

    const char* user_home = getenv("VBOX_USER_HOME");
    const char* home = getenv("HOME");
    if (user_home) {
        vm.vbox_user_home = user_home;
    } else if (home) {
        vm.vbox_user_home = std::string(home) + "/.VirtualBox";
    }
    if (aid.using_sandbox || !home) {
        vm.vbox_user_home = std::string(aid.project_dir) + "/../virtualbox";
        if (!file_exists(vm.vbox_user_home.c_str())) make_directory(vm.vbox_user_home.c_str());
        if (setenv("VBOX_USER_HOME", vm.vbox_user_home.c_str(), 1) != 0) {
            fprintf(stderr, "%s Failed to modify the VBOX_USER_HOME path.\n", LogPrefix().text);
        }
    }

    std::string output;
    int result = run_traced("--version", output, "version check", true, true, 45);
    std::string version;
    for (char c : output) {
        if (c != '\r' && c != '\n') version += c;
    }
    vm.version_text = version;
    return result;
}

bool is_virtualbox_newer(const VM_CONTROLLER& vm, int major, int minor, int release) {
    int have[3];
    if (sscanf(vm.version_text.c_str(), "%d.%d.%d", &have[0], &have[1], &have[2]) < 3) {
        return false;
    }
    const int want[3] = {major, minor, release};
    for (int i = 0; i < 3; ++i) {
        if (have[i] != want[i]) return have[i] > want[i];
    }
    return false;
}

bool check_host_ready(VM_CONTROLLER& /*vm*/, std::string& reason) {
    std::string output;
    int result = run_traced("list hostinfo", output, "host info", true, true, 45);
    bool ready = result == 0;
    if (output.empty()) {
        fprintf(stderr,
                "%s WARNING: Communication with VM Hypervisor failed. (Possibly Out of "
                "Memory).\n",
                LogPrefix().text);
        reason = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
        ready = false;
    }
    if (!contains(output, "Processor count:")) {
        fprintf(stderr, "%s WARNING: Communication with VM Hypervisor failed.\n", LogPrefix().text);
        reason = "Communication with VM Hypervisor failed.";
        ready = false;
    }
    if (contains(output, "WARNING: The vboxdrv kernel module is not loaded.")) {
        LogPrefix prefix;
        fprintf(stderr,
                "%s WARNING: The vboxdrv kernel module is not loaded.\n%s WARNING: Please "
                "update/recompile VirtualBox kernel drivers.\n",
                prefix.text, prefix.text);
        reason = "Please update/recompile VirtualBox kernel drivers.";
        ready = false;
    }
    return ready;
}

int read_machine_log(VM_CONTROLLER& vm, std::string& text, bool tail) {
    std::string slot = slot_path();
    std::string source = machine_log_source(vm, slot);
    if (!file_exists(source.c_str())) return RC_NOT_FOUND;
    std::string copy = slot + "/VBox.log";
    // Incremental, so that the copy made on every poll costs the same
    // whatever the log's size.
    copy_file_incremental(source, copy, vm.machine_log_copy);
    if (tail) {
        load_copy_tail(copy, text, vm.machine_log_copy);
    } else {
        load_log_text(copy, text, false);
    }
    return 0;
}

int read_service_log(VM_CONTROLLER& vm, std::string& text, bool tail) {
    std::string slot = slot_path();
    std::string source = vm.vbox_user_home + "/VBoxSVC.log";
    if (!file_exists(source.c_str())) return RC_NOT_FOUND;
    std::string copy = slot + "/VBoxSVC.log";
    copy_file(source.c_str(), copy.c_str());
    load_log_text(copy, text, tail);
    return 0;
}

int read_trace_log(VM_CONTROLLER& /*vm*/, std::string& text, bool tail) {
    std::string source = slot_path() + "/vbox_trace.txt";
    if (!file_exists(source.c_str())) return RC_NOT_FOUND;
    load_log_text(source, text, tail);
    return 0;
}

int read_machine_pid(VM_CONTROLLER& vm) {
    std::string log;
    int result = read_machine_log(vm, log, false);
    if (result != 0) return result;
    size_t at = log.find("Process ID: ");
    if (at == std::string::npos) return RC_NOT_FOUND;
    at += strlen("Process ID: ");
    size_t end = log.find('\n', at);
    std::string id = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (id.empty()) return RC_NOT_FOUND;
    vm.machine_pid = static_cast<int>(atol(id.c_str()));
    return 0;
}

void scan_guest_log(VM_CONTROLLER& vm) {
    const std::string& log = vm.exec_log_tail;
    // The poll of every second mostly brings the tail of a second ago: with
    // the stamp the echo of it left, it has no line left to echo.
    if (vm.guest_log_scanned && same_guest_stamp(vm.last_guest_log_stamp, vm.scanned_log_stamp) &&
        log == vm.scanned_log_tail) {
        return;
    }
    size_t start = 0;
    for (;;) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) break;
        std::string line = log.substr(start, end - start);
        start = end + 1;
        size_t marker = line.find("Guest Log:");
        if (marker == std::string::npos) continue;
        GUEST_LOG_STAMP stamp;
        if (sscanf(line.c_str(), "%d:%d:%d.%d", &stamp.hours, &stamp.minutes, &stamp.seconds,
                   &stamp.fraction) != 4) {
            continue;
        }
        if (!stamp_is_later(stamp, vm.last_guest_log_stamp)) continue;
        vm.last_guest_log_stamp = stamp;
        fprintf(stderr, "%s %s\n", LogPrefix().text, line.c_str() + marker);
    }
    vm.guest_log_scanned = true;
    vm.scanned_log_tail = log;
    vm.scanned_log_stamp = vm.last_guest_log_stamp;
}

void dump_diagnostic_logs(VM_CONTROLLER& vm, bool include_logs) {
    std::string service, execution, trace;
    read_service_log(vm, service, true);
    read_machine_log(vm, execution, true);
    read_trace_log(vm, trace, true);
    int status = 0;
    machine_exit_status(vm, status);
    if (include_logs) {
        fprintf(stderr,
                "\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n    VM Trace "
                "Log:\n\n%s",
                service.c_str(), execution.c_str(), trace.c_str());
    }
    if (status != 0) fprintf(stderr, "\n    VM Exit Code: %d (0x%x)\n\n", status, status);
}
