// VirtualBox's user home, version and host readiness, and the log files the
// controller reads back: the VM's execution log, the service log and the
// command trace.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os/clock.h"
#include "os/file_utils.h"
#include "records/task_init_data.h"
#include "vm/vm_internal.h"
#include "xml/error_codes.h"

namespace {

const size_t kTailBytes = 8192;
const size_t kTailCutAbove = 7999;

// At most this much of /etc/passwd is read for root's home.
const size_t kPasswdBytes = 1 << 20;

const char kDriverDevice[] = "/dev/vboxdrv";
const char kDebianDriverBanner[] = "WARNING: The character device /dev/vboxdrv does not exist.";

// The echo of guest-log lines: what one line may carry, and how many lines a
// minute and a run may bring into the task's log (the rest stay in VBox.log).
const size_t kEchoLineBytes = 1024;
const int kEchoLinesPerMinute = 120;
const long kEchoLinesPerRun = 5000;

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

// Appends length bytes of in from offset onto destination; adds the bytes
// copied to copied. 0, RC_FOPEN_FAILED or RC_FWRITE_FAILED.
int append_from(int in, const std::string& destination, long long offset, long long length,
                long long& copied) {
    int out = open_file_for_writing(destination.c_str(), true);
    if (out < 0) return RC_FOPEN_FAILED;
    int result = 0;
    char block[65536];
    while (length > 0) {
        size_t want = length < static_cast<long long>(sizeof block) ? static_cast<size_t>(length)
                                                                    : sizeof block;
        ssize_t n = pread(in, block, want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!write_whole(out, block, static_cast<size_t>(n))) {
            result = RC_FWRITE_FAILED;
            break;
        }
        offset += n;
        length -= n;
        copied += n;
    }
    close(out);
    return result;
}

// Reads the source's bytes just before the copied offset into the mark.
void take_mark(int in, LOG_COPY_STATE& state) {
    state.mark_length = 0;
    long long length = state.source_offset < static_cast<long long>(sizeof state.mark)
                           ? state.source_offset
                           : static_cast<long long>(sizeof state.mark);
    ssize_t n = pread(in, state.mark, static_cast<size_t>(length),
                      static_cast<off_t>(state.source_offset - length));
    if (n == length) state.mark_length = static_cast<int>(length);
}

// True when the source still holds the mark just before the copied offset.
bool mark_matches(int in, const LOG_COPY_STATE& state) {
    if (state.mark_length == 0) return state.source_offset == 0;
    char bytes[sizeof state.mark];
    ssize_t n = pread(in, bytes, static_cast<size_t>(state.mark_length),
                      static_cast<off_t>(state.source_offset - state.mark_length));
    return n == state.mark_length && memcmp(bytes, state.mark, static_cast<size_t>(n)) == 0;
}

// Copies the source afresh: all of it, or its last LOG_COPY_KEEP bytes when
// it is longer than LOG_COPY_LIMIT.
int copy_afresh(int in, const struct stat& src, const std::string& destination,
                LOG_COPY_STATE& state) {
    long long size = static_cast<long long>(src.st_size);
    long long start = size > LOG_COPY_LIMIT ? size - LOG_COPY_KEEP : 0;
    int out = open_file_for_writing(destination.c_str(), false);
    if (out < 0) return RC_FOPEN_FAILED;
    // The copy is the slot's own file: the owner and group stay ours.
    if (fchmod(out, src.st_mode & 0777) != 0) errno = 0;
    struct stat dst;
    bool known = fstat(out, &dst) == 0;
    close(out);
    long long copied = 0;
    int result = append_from(in, destination, start, size - start, copied);
    if (result != 0 || !known) return result;
    state.valid = true;
    state.source_device = static_cast<unsigned long long>(src.st_dev);
    state.source_inode = static_cast<unsigned long long>(src.st_ino);
    state.dest_device = static_cast<unsigned long long>(dst.st_dev);
    state.dest_inode = static_cast<unsigned long long>(dst.st_ino);
    state.source_offset = start + copied;
    state.copied_size = copied;
    take_mark(in, state);
    return 0;
}

std::string machine_log_source(const VM_CONTROLLER& vm, const std::string& slot) {
    return slot + "/" + vm.machine_name + "/Logs/VBox.log";
}

// Reads path (all of it up to the log copy's bound, or its last 8192 bytes
// with the cut first line dropped) into text. Read failures leave the text
// empty and give false. The slot's own files (slot_file) are read as they
// are written, never through a link at their name.
bool load_log_text(const std::string& path, std::string& text, bool tail, bool slot_file = false) {
    text.clear();
    size_t bound = tail ? kTailBytes : static_cast<size_t>(LOG_COPY_LIMIT);
    if (load_file_string(path.c_str(), text, bound, tail, !slot_file) != 0) {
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
    state.tail_loaded = load_log_text(copy, text, true, true) && known;
    state.tail_source = before;
    state.tail = state.tail_loaded ? text : std::string();
}

bool same_guest_stamp(const GUEST_LOG_STAMP& a, const GUEST_LOG_STAMP& b) {
    return a.hours == b.hours && a.minutes == b.minutes && a.seconds == b.seconds &&
           a.fraction == b.fraction;
}

// Outside text as it may stand in the task's log: no control character but
// tab (and line feed when line_feeds), C1 controls raw or in UTF-8 included,
// shown as '?' (a carriage return or an escape sequence could forge or hide a
// line of the program's own, a NUL would hide the rest); with line_feeds, a
// line that opens as the program's own is indented by one blank; cut at limit
// bytes of the text without splitting a character, the cut marked "...".
// True when the line at text[at] opens as the program's own lines do
// ("YYYY-MM-DD HH:MM:SS (PID):" or "HH:MM:SS (PID):").
bool opens_like_own_line(const std::string& text, size_t at) {
    auto shape = [&](const char* pattern) {
        size_t i = at;
        for (const char* p = pattern; *p; ++p, ++i) {
            if (i >= text.size()) return false;
            bool digit = text[i] >= '0' && text[i] <= '9';
            if (*p == '9' ? !digit : text[i] != *p) return false;
        }
        size_t digits = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i > digits && i + 1 < text.size() && text[i] == ')' && text[i + 1] == ':';
    };
    return shape("9999-99-99 99:99:99 (") || shape("99:99:99 (");
}

std::string printable_text(const std::string& text, size_t limit, bool line_feeds) {
    std::string shown;
    size_t added = 0;  // bytes of the quoted lines' indent, not counted in limit
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t length = 1;
        // A quoted line that opens as ours is indented, so that it cannot
        // pass for one of the program's lines.
        if (line_feeds && (i == 0 || text[i - 1] == '\n') && opens_like_own_line(text, i)) {
            shown += ' ';
            ++added;
        }
        if (c >= 0xc0) {
            // The lead byte and the continuation bytes that follow it (a
            // broken sequence ends early; a control after it is its own).
            size_t wanted = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
            while (length < wanted && i + length < text.size() &&
                   (static_cast<unsigned char>(text[i + length]) & 0xc0) == 0x80) {
                ++length;
            }
        }
        if (shown.size() - added + length > limit) break;
        size_t wanted = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
        if ((c < 0x20 && c != '\t' && !(line_feeds && c == '\n')) || c == 0x7f) {
            shown += '?';
        } else if (c == 0xc2 && length == 2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            shown += '?';  // a C1 control
        } else if (length < wanted || (c >= 0x80 && c < 0xc0)) {
            // Not a whole character: a byte 0x80-0x9f here is a raw C1
            // control to a terminal that reads 8-bit codes.
            for (size_t k = i; k < i + length; ++k) {
                unsigned char b = static_cast<unsigned char>(text[k]);
                shown += b >= 0x80 && b <= 0x9f ? '?' : static_cast<char>(b);
            }
        } else {
            shown.append(text, i, length);
        }
        i += length;
    }
    if (i < text.size()) shown += "...";
    return shown;
}

std::string printable_guest_text(const std::string& text) {
    return printable_text(text, kEchoLineBytes, false);
}

// True when one more guest line may be echoed; writes the note of a budget
// the first time it is reached.
bool echo_allowed(GUEST_ECHO_BUDGET& budget) {
    if (budget.total_lines >= kEchoLinesPerRun) {
        if (!budget.total_note_written) {
            budget.total_note_written = true;
            log_line(
                "NOTE: Guest log echo limit reached; further guest lines are only in "
                "VBox.log.");
        }
        return false;
    }
    double now = monotonic_clock();
    if (!budget.window_open || now - budget.window_start >= 60 || now < budget.window_start) {
        budget.window_open = true;
        budget.window_start = now;
        budget.window_lines = 0;
        budget.window_note_written = false;
    }
    if (budget.window_lines >= kEchoLinesPerMinute) {
        if (!budget.window_note_written) {
            budget.window_note_written = true;
            log_line(
                "NOTE: Guest log lines come too fast; for the rest of this minute they are "
                "only in VBox.log.");
        }
        return false;
    }
    ++budget.window_lines;
    ++budget.total_lines;
    return true;
}

bool stamp_is_later(const GUEST_LOG_STAMP& a, const GUEST_LOG_STAMP& b) {
    if (a.hours != b.hours) return a.hours > b.hours;
    if (a.minutes != b.minutes) return a.minutes > b.minutes;
    if (a.seconds != b.seconds) return a.seconds > b.seconds;
    return a.fraction > b.fraction;
}

}  // namespace

std::string printable_log_text(const std::string& text) {
    return printable_text(text, text.size(), true);
}

bool slot_directory(std::string& path) {
    // No bound but the system's: the buffer grows until the path fits.
    std::vector<char> buffer(4096);
    for (;;) {
        if (getcwd(buffer.data(), buffer.size())) {
            path = buffer.data();
            return !path.empty();
        }
        if (errno != ERANGE || buffer.size() >= (static_cast<size_t>(1) << 24)) break;
        buffer.resize(buffer.size() * 2);
    }
    path.clear();
    return false;
}

std::string slot_path() {
    // The slot once read stands in for one that cannot be read now: a path
    // under "" would be one at the root of the file system.
    static std::string last_read;
    std::string path;
    if (slot_directory(path)) {
        last_read = path;
    } else {
        path = last_read;
    }
    return path;
}

int copy_file_incremental(const std::string& source, const std::string& destination,
                          LOG_COPY_STATE& state) {
    state.untouched = false;
    struct stat src;
    struct stat dst;
    // Source and copy stand as they stood when the source was last found
    // whole in the copy: nothing to open, compare or copy.
    if (state.valid && state.source_checked && stat(source.c_str(), &src) == 0 &&
        S_ISREG(src.st_mode) && same_stamp(stamp_of(src), state.checked_source) &&
        lstat(destination.c_str(), &dst) == 0 && S_ISREG(dst.st_mode) &&
        same_file(dst, state.dest_device, state.dest_inode) &&
        static_cast<long long>(dst.st_size) == state.copied_size) {
        state.untouched = true;
        state.dest_now = stamp_of(dst);
        return 0;
    }
    state.source_checked = false;
    // The VM's logs are partly the guest's text: only a regular file is read.
    int in = open_regular_file(source.c_str());
    if (in < 0 || fstat(in, &src) != 0) {
        if (in >= 0) close(in);
        state.valid = false;
        return RC_FOPEN_FAILED;
    }
    bool dest_ok = lstat(destination.c_str(), &dst) == 0 && S_ISREG(dst.st_mode);
    long long source_size = static_cast<long long>(src.st_size);
    bool can_append = state.valid && dest_ok &&
                      same_file(src, state.source_device, state.source_inode) &&
                      same_file(dst, state.dest_device, state.dest_inode) &&
                      static_cast<long long>(dst.st_size) == state.copied_size &&
                      source_size >= state.source_offset;
    int result = 0;
    if (can_append && mark_matches(in, state)) {
        long long grown = source_size - state.source_offset;
        if (grown == 0) {
            state.source_checked = true;
            state.checked_source = stamp_of(src);
            state.untouched = true;
            state.dest_now = stamp_of(dst);
            close(in);
            return 0;
        }
        if (state.copied_size + grown <= LOG_COPY_LIMIT) {
            long long copied = 0;
            result = append_from(in, destination, state.source_offset, grown, copied);
            state.source_offset += copied;
            state.copied_size += copied;
            if (result != 0) {
                state.valid = false;
            } else {
                take_mark(in, state);
            }
            close(in);
            return result;
        }
    }
    state.valid = false;
    result = copy_afresh(in, src, destination, state);
    close(in);
    return result;
}

// The version is the last line of the output that begins with a digit
// ("7.0.18r162988", "6.1.50_Ubuntur161033"): the tool and the script that
// starts it print warnings before it, such as a missing kernel driver or a
// user name that does not match the effective user. With log_others, those
// other lines are logged, each as its own line. An output without such a line
// is kept whole, less its line ends.
std::string version_line(const std::string& output, bool log_others) {
    std::vector<std::string> lines(1);
    for (char c : output) {
        if (c == '\n') {
            lines.emplace_back();
        } else if (c != '\r') {
            lines.back() += c;
        }
    }
    size_t found = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (isdigit(static_cast<unsigned char>(lines[i][0]))) found = i;
    }
    if (found == lines.size()) {
        std::string whole;
        for (const std::string& line : lines) whole += line;
        return whole;
    }
    if (log_others) {
        for (size_t i = 0; i < lines.size(); ++i) {
            std::string line = lines[i];
            while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) {
                line.pop_back();
            }
            if (i != found && !line.empty()) log_line("%s", line.c_str());
        }
    }
    return lines[found];
}

std::string default_vbox_user_home(const std::string& home, const char* xdg_config_home) {
    std::string classic = home + "/.VirtualBox";
    struct stat st;
    if (stat(classic.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return classic;
    if (xdg_config_home && *xdg_config_home) return std::string(xdg_config_home) + "/VirtualBox";
    return home + "/.config/VirtualBox";
}

std::string passwd_home(const std::string& passwd_text, unsigned long uid) {
    const std::string wanted = std::to_string(uid);
    size_t start = 0;
    while (start < passwd_text.size()) {
        size_t end = passwd_text.find('\n', start);
        if (end == std::string::npos) end = passwd_text.size();
        // name:password:uid:gid:gecos:home:shell
        std::vector<std::string> fields(1);
        for (size_t i = start; i < end; ++i) {
            if (passwd_text[i] == ':') {
                fields.emplace_back();
            } else {
                fields.back() += passwd_text[i];
            }
        }
        start = end + 1;
        if (fields.size() < 6 || fields[2] != wanted) continue;
        std::string& home = fields[5];
        if (!home.empty() && home.back() == '\r') home.pop_back();
        return home;
    }
    return "";
}

std::string user_home_directory(const std::string& home_variable) {
    // VirtualBox takes root's home from the account, not from HOME. The
    // program is static, without the name service: the file is read itself,
    // as a regular file and within a bound.
    if (geteuid() != 0) return home_variable;
    std::string passwd;
    if (load_file_string("/etc/passwd", passwd, kPasswdBytes) != 0) return home_variable;
    std::string home = passwd_home(passwd, 0);
    return home.empty() ? home_variable : home;
}

int prepare_environment(VM_CONTROLLER& vm) {
    TASK_INIT_DATA aid;
    fetch_init_data(aid);

    const char* user_home = getenv("VBOX_USER_HOME");
    const char* home = getenv("HOME");
    if (user_home) {
        vm.vbox_user_home = user_home;
    } else if (home) {
        // Where VirtualBox keeps its home, and so its service log, when no
        // variable names it.
        vm.vbox_user_home =
            default_vbox_user_home(user_home_directory(home), getenv("XDG_CONFIG_HOME"));
    }
    if (aid.using_sandbox || !home) {
        vm.vbox_user_home = std::string(aid.project_dir) + "/../virtualbox";
        if (!file_exists(vm.vbox_user_home.c_str())) make_directory(vm.vbox_user_home.c_str());
        if (setenv("VBOX_USER_HOME", vm.vbox_user_home.c_str(), 1) != 0) {
            log_line("Failed to modify the VBOX_USER_HOME path.");
        }
    }

    std::string output;
    int result = run_traced("--version", output, "version check", true, true, 45);
    // A failed query has its output in the error block already.
    vm.version_text = version_line(output, result == 0);
    return result;
}

bool virtualbox_version(const VM_CONTROLLER& vm, int numbers[3]) {
    const char* p = vm.version_text.c_str();
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    for (int i = 0; i < 3; ++i) {
        if (i > 0 && *p++ != '.') return false;
        if (!isdigit(static_cast<unsigned char>(*p))) return false;
        long value = 0;
        for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
            if (value < INT_MAX / 10) value = value * 10 + (*p - '0');
        }
        numbers[i] = static_cast<int>(value);
    }
    return true;
}

bool is_virtualbox_newer(const VM_CONTROLLER& vm, int major, int minor, int release) {
    int have[3];
    if (!virtualbox_version(vm, have)) return false;
    const int want[3] = {major, minor, release};
    for (int i = 0; i < 3; ++i) {
        if (have[i] != want[i]) return have[i] > want[i];
    }
    return false;
}

bool driver_device_missing() {
    struct stat st;
    if (stat(kDriverDevice, &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    return !S_ISCHR(st.st_mode);
}

bool check_host_ready(VM_CONTROLLER& /*vm*/, std::string& reason) {
    std::string output;
    int result = run_traced("list hostinfo", output, "host info", true, true, 45);
    bool ready = result == 0;
    if (output.empty()) {
        log_line("WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).");
        reason = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
        ready = false;
    }
    if (!contains(output, "Processor count:")) {
        log_line("WARNING: Communication with VM Hypervisor failed.");
        reason = "Communication with VM Hypervisor failed.";
        ready = false;
    }
    // The script that starts the tool warns before every answer when the
    // kernel driver is missing: Oracle's of the module, Debian's (and so
    // Ubuntu's) of its device. A missing device alone does not hold the task
    // back here: VirtualBox may be one that needs none, and the tool called
    // without its script still does all but start VMs. A start that then
    // fails is diagnosed with it.
    const char* driver_warning = nullptr;
    if (contains(output, "WARNING: The vboxdrv kernel module is not loaded.")) {
        driver_warning = "WARNING: The vboxdrv kernel module is not loaded.";
    } else if (contains(output, kDebianDriverBanner)) {
        driver_warning = kDebianDriverBanner;
    }
    if (driver_warning) {
        log_two_lines(driver_warning,
                      "WARNING: Please update/recompile VirtualBox kernel drivers.");
        reason = "Please update/recompile VirtualBox kernel drivers.";
        ready = false;
    }
    return ready;
}

bool machine_log_stamp(const VM_CONTROLLER& vm, FILE_STAMP& stamp) {
    struct stat st;
    if (stat(machine_log_source(vm, slot_path()).c_str(), &st) != 0) return false;
    stamp = stamp_of(st);
    return true;
}

bool same_file_stamp(const FILE_STAMP& a, const FILE_STAMP& b) {
    return same_stamp(a, b);
}

int read_machine_log(VM_CONTROLLER& vm, std::string& text, bool tail) {
    std::string slot = slot_path();
    std::string source = machine_log_source(vm, slot);
    if (!file_exists(source.c_str())) return RC_NOT_FOUND;
    std::string copy = slot + "/VBox.log";
    // Incremental, so that the copy made on every poll costs the same
    // whatever the log's size.
    if (copy_file_incremental(source, copy, vm.machine_log_copy) == 0) {
        if (tail) {
            load_copy_tail(copy, text, vm.machine_log_copy);
        } else {
            load_log_text(copy, text, false, true);
        }
    } else {
        // No copy (a link stands at its name): the log is read where it is,
        // within the copy's bound.
        load_log_text(source, text, tail);
    }
    return 0;
}

int read_service_log(VM_CONTROLLER& vm, std::string& text, bool tail) {
    std::string slot = slot_path();
    std::string source = vm.vbox_user_home + "/VBoxSVC.log";
    if (!file_exists(source.c_str())) return RC_NOT_FOUND;
    std::string copy = slot + "/VBoxSVC.log";
    LOG_COPY_STATE fresh;
    load_log_text(copy_file_incremental(source, copy, fresh) == 0 ? copy : source, text, tail);
    return 0;
}

int read_trace_log(VM_CONTROLLER& /*vm*/, std::string& text, bool tail) {
    std::string source = slot_path() + "/vbox_trace.txt";
    if (!file_exists(source.c_str())) return RC_NOT_FOUND;
    load_log_text(source, text, tail, true);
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
        if (!echo_allowed(vm.guest_echo)) continue;
        log_line("%s", printable_guest_text(line.substr(marker)).c_str());
    }
    vm.guest_log_scanned = true;
    vm.scanned_log_tail = log;
    vm.scanned_log_stamp = vm.last_guest_log_stamp;
}

void dump_diagnostic_logs(VM_CONTROLLER& vm, bool include_logs) {
    std::string service, execution, trace;
    read_service_log(vm, service, true);
    // After shut_down the VM's folder is gone; the slot's copy, refreshed by
    // every poll up to the power-off, still holds the VM's last lines.
    if (read_machine_log(vm, execution, true) == RC_NOT_FOUND) {
        load_log_text(slot_path() + "/VBox.log", execution, true, true);
    }
    read_trace_log(vm, trace, true);
    int status = 0;
    machine_exit_status(vm, status);
    if (include_logs) {
        fprintf(stderr,
                "\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n    VM Trace "
                "Log:\n\n%s",
                printable_log_text(service).c_str(), printable_log_text(execution).c_str(),
                printable_log_text(trace).c_str());
    }
    if (status != 0) fprintf(stderr, "\n    VM Exit Code: %d (0x%x)\n\n", status, status);
}
