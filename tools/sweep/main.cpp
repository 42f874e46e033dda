// kelvorn-sweep: finds what dead tasks left registered in the user's
// VirtualBox (VMs whose slot is gone, disks and floppies whose files are gone)
// and, with --apply, unregisters it. Never deletes a file; never touches a VM
// whose settings file is still there.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "slot_check.h"
#include "terminal_text.h"

namespace {

// Asks VBoxManage what is registered, picks out the entries whose file is missing, prints them
// and, with --apply, unregisters them one at a time. main loads the mount points first, then calls
// list_vms, then list_media for disks and for floppies; that order matters, because list_vms fills
// the slot list that list_media matches locations against. Entries whose slot's parent looks
// unmounted go to a separate list that is only printed. Every VBoxManage call goes through vbox(),
// and its text is parsed line by line with the small helpers.
const char kUsage[] =
    "usage: kelvorn-sweep [--apply]\n"
    "\n"
    "Lists what dead tasks left in your VirtualBox (the VBoxManage on PATH, with\n"
    "VBOX_USER_HOME as it is set):\n"
    "  - VMs whose name begins with tavro_ that are inaccessible or whose settings\n"
    "    file no longer exists (their slot was deleted); a VM whose slot's parent\n"
    "    directory is gone too, or is an empty mount point, lies on a disk that\n"
    "    is not mounted now: it is passed over, and said so;\n"
    "  - hard disks and floppy images registered from slot paths (vm_image*.vdi,\n"
    "    vm_floppy*.img, or anything in the slot of such a VM) whose file no longer\n"
    "    exists.\n"
    "A VM whose settings file still exists is never touched, whatever its state.\n"
    "\n"
    "  --apply   unregister what was found and say what was done; no file is\n"
    "            ever deleted\n"
    "  --help    this text\n"
    "\n"
    "Exit status: 0; 1 when something could not be unregistered; 2 for a bad\n"
    "command line; 3 when VBoxManage could not list what is registered.\n";

// Bounds on what one VBoxManage call may take.
constexpr size_t kMaxOutput = 64u << 20;
// One deadline for the whole call, not for each read. The size bound above holds for each stream
// separately and is tested before an append, so a stream can run past it by less than one
// 65536-byte read.
constexpr int kTimeoutSeconds = 120;

// Status starts at -1, so the early returns in vbox() already count as failures. Callers treat 0
// alone as success; a failed exec shows up as 127.
struct RESULT {
    int status = -1;  // exit status; -1 when it did not run or was killed
    std::string out, err;
};

// Seconds on the monotonic clock, so a change of the system time neither shortens nor stretches
// the deadline in vbox().
double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Runs VBoxManage with these arguments, without a shell: names and paths that
// VirtualBox printed are passed as they are, never interpreted.
RESULT vbox(const std::vector<std::string>& args) {
    RESULT r;
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of VBoxManage. dup2 clears that flag on its
    // copies, so descriptors 1 and 2 survive the exec.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return r;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return r;
    }
    std::vector<std::string> all = {"VBoxManage", "-q"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv borrows the buffers of the strings in all, so all must be complete before this loop and
    // must not change until the exec. Building it before fork also keeps allocation out of the
    // child.
    for (auto& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        // With an empty stdin VBoxManage cannot sit waiting for something typed at the terminal.
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        execvp(argv[0], argv.data());
        // _exit skips the stdio cleanup; exit() could print text still buffered by the parent a
        // second time.
        _exit(127);
    }
    // The parent has to drop its write ends, or the reads below would not reach end of file after
    // the child exits and each call would last until the deadline.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (child < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return r;
    }
    // Both pipes are watched together: draining one to its end first could leave the child blocked
    // on the other once that pipe is full.
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* texts[2] = {&r.out, &r.err};
    double deadline = now() + kTimeoutSeconds;
    bool killed = false;
    int open_fds = 2;
    while (open_fds > 0) {
        int left = static_cast<int>((deadline - now()) * 1000);
        // The killed flag keeps the status at -1, so text gathered before the timeout is not taken
        // for a complete listing.
        if (left <= 0) {
            kill(child, SIGKILL);
            killed = true;
            break;
        }
        int n = poll(fds, 2, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        for (int i = 0; i < 2; ++i) {
            // A hangup can be reported without POLLIN, so it leads to a read as well, and the read
            // tells end of file from data. A finished stream has fd -1, which poll ignores.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[65536];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
                continue;
            }
            // Beyond the bound the bytes are still read but dropped; if reading stopped, the child
            // would block on a full pipe.
            if (texts[i]->size() < kMaxOutput) texts[i]->append(buffer, static_cast<size_t>(got));
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int raw = 0;
    while (waitpid(child, &raw, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit code and stays at -1.
    if (!killed && WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
    return r;
}

// Keeps blank lines, which list_media needs as record separators, but adds none after a final
// newline. "a\r\n\nb" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = nl + 1;
    }
    return lines;
}

// For printing only. Stored names and paths stay raw, because they are compared and passed to
// lstat byte for byte.
std::string shown(const std::string& text) {
    return escape_control_bytes(text);
}

// Gates every identifier later handed to showvminfo, unregistervm or closemedium: 36 characters,
// hyphens at offsets 8, 13, 18 and 23, hex digits of either case elsewhere.
bool is_uuid(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

bool starts_with(const std::string& s, const char* prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

std::string base_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A path without a slash, or with its only slash in front, yields "/", so repeated calls stop at
// the root.
std::string dir_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// Gone means gone: only "no such file" counts. A file that cannot be examined
// for any other reason (permissions, a stale mount) may still be there.
bool is_gone(const std::string& path) {
    // An empty or relative path is never gone, so a record whose location was not parsed cannot
    // become a leftover.
    if (path.empty() || path[0] != '/') return false;
    struct stat st;
    // lstat does not follow links: a symbolic link whose target is missing still counts as
    // present.
    return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// "Key:   value" of a human-readable listing, trimmed; "" when absent.
std::string field(const std::string& line, const char* key) {
    // The key must start the line, so "UUID:" does not match "Parent UUID:". A key with nothing
    // after it gives "" just like an absent one.
    if (!starts_with(line, key)) return "";
    size_t at = line.find_first_not_of(' ', strlen(key));
    return at == std::string::npos ? "" : line.substr(at);
}

// key="value" of a machine-readable listing, unescaped.
bool mr_field(const std::string& text, const char* key, std::string& value) {
    std::string want = std::string(key) + "=\"";
    for (const std::string& line : lines_of(text)) {
        // The length test makes sure the final quote is not the opening one: a line that is just
        // CfgFile=" is rejected. The first line that fits wins.
        if (!starts_with(line, want.c_str()) || line.size() < want.size() + 1 || line.back() != '"')
            continue;
        value.clear();
        for (size_t i = want.size(); i + 1 < line.size(); ++i) {
            // Drops the backslash and keeps the character after it, so a\\b becomes a\b. The bound
            // stops a backslash right before the closing quote from pulling that quote into the
            // value.
            if (line[i] == '\\' && i + 2 < line.size()) ++i;
            value += line[i];
        }
        return true;
    }
    return false;
}

// vm_image.vdi, vm_image_N.vdi, vm_floppy.img, vm_floppy_N.img
bool slot_medium_name(const std::string& name) {
    for (const auto& [stem, ext] :
         {std::make_pair("vm_image", ".vdi"), std::make_pair("vm_floppy", ".img")}) {
        std::string s = stem, e = ext;
        // The length test comes before the suffix compare, so the subtraction cannot wrap and stem
        // and extension cannot overlap.
        if (!starts_with(name, stem) || name.size() < s.size() + e.size() ||
            name.compare(name.size() - e.size(), e.size(), e) != 0)
            continue;
        std::string middle = name.substr(s.size(), name.size() - s.size() - e.size());
        if (middle.empty()) return true;
        // For vm_image_12.vdi the middle is "_12" and passes; vm_image_.vdi leaves "_" and
        // vm_image2.vdi leaves "2", and both are refused.
        if (middle[0] != '_' || middle.size() < 2) continue;
        bool digits = true;
        for (size_t i = 1; i < middle.size(); ++i) digits = digits && isdigit(middle[i]);
        if (digits) return true;
    }
    return false;
}

// The uuid is what VBoxManage is given, kind selects the command, and path is what main examines
// again right before acting. For a medium, name and path are the same string.
struct LEFTOVER {
    enum Kind { vm, hdd, floppy } kind;
    std::string uuid;
    std::string name;  // VM: its name; medium: its location
    std::string path;  // the file that is gone
    std::string why;
};

const char* kind_name(LEFTOVER::Kind k) {
    return k == LEFTOVER::vm ? "VM" : k == LEFTOVER::hdd ? "hard disk" : "floppy image";
}

// Passed over though its file seems gone, and why.
struct PASSED_OVER {
    LEFTOVER::Kind kind;
    std::string uuid, name, why;
};

// The host's mount points, read once.
std::vector<std::string> mount_points;

// The settings files of inaccessible VMs by UUID, from `list --long vms`,
// where such a VM is the lines "Name: <inaccessible!>", "UUID:" and "Config
// file:" one after another. A UUID given two different paths (another VM's
// text made to look like this) gets none.
std::map<std::string, std::string> inaccessible_settings(bool& listed) {
    std::map<std::string, std::string> paths;
    std::set<std::string> doubtful;
    RESULT r = vbox({"list", "--long", "vms"});
    // Tells the caller a failed listing from one that lacks a UUID; the map is empty after a
    // failure.
    listed = r.status == 0;
    std::vector<std::string> lines = lines_of(r.out);
    for (size_t i = 0; listed && i + 2 < lines.size(); ++i) {
        if (field(lines[i], "Name:") != "<inaccessible!>") continue;
        std::string uuid = field(lines[i + 1], "UUID:");
        std::string cfg = field(lines[i + 2], "Config file:");
        if (!is_uuid(uuid) || cfg.empty()) continue;
        auto known = paths.find(uuid);
        if (known != paths.end() && known->second != cfg) doubtful.insert(uuid);
        paths[uuid] = cfg;
    }
    // Erased only after the loop. If a conflicting UUID were dropped at once, a third entry for it
    // would look new and be accepted.
    for (const std::string& uuid : doubtful) paths.erase(uuid);
    return paths;
}

bool tavro_settings_name(const std::string& file) {
    // The minimum of 11 characters keeps prefix and suffix apart; the shortest match is
    // "tavro_.vbox".
    return starts_with(file, "tavro_") && file.size() >= 6 + 5 &&
           file.compare(file.size() - 5, 5, ".vbox") == 0;
}

// Returns false only when the first listing fails. Trouble with a single VM ends in passed or kept
// instead, so the remaining VMs are still looked at.
bool list_vms(std::vector<LEFTOVER>& found, std::vector<std::string>& slots, long& kept,
              std::vector<PASSED_OVER>& passed) {
    RESULT r = vbox({"list", "vms"});
    if (r.status != 0) {
        fprintf(stderr, "kelvorn-sweep: VBoxManage list vms failed%s%s\n",
                r.err.empty() ? "" : ": ",
                shown(lines_of(r.err).empty() ? "" : lines_of(r.err)[0]).c_str());
        return false;
    }
    // A VM whose settings file is gone is a leftover only when nothing but
    // its slot is gone.
    auto add_vm = [&](const std::string& uuid, const std::string& name, const std::string& cfg,
                      const char* why) {
        // The slot is two levels above the settings file: /t/slot/tavro_1/tavro_1.vbox gives
        // /t/slot, and it is /t that gets checked.
        std::string slot = dir_name(dir_name(cfg));
        std::string problem = sweep::slot_parent_problem(slot, mount_points);
        if (!problem.empty()) {
            passed.push_back({LEFTOVER::vm, uuid, name, problem});
            return;
        }
        found.push_back({LEFTOVER::vm, uuid, name, cfg, why});
        // Only accepted VMs add their slot. A passed-over VM therefore does not draw the media in
        // its slot in with it.
        slots.push_back(slot);
    };
    bool long_listed = false, long_tried = false;
    std::map<std::string, std::string> lost_settings;
    for (const std::string& line : lines_of(r.out)) {
        // "NAME" {UUID}; the name is printed as it is, quotes and all.
        size_t open_brace = line.rfind(" {");
        // 42 is the shortest possible line: a one-letter name in quotes, a space and a braced
        // 36-character UUID. Searching for the brace from the right lets a name contain " {"
        // itself. In "a" {UUID} the brace is found at offset 3, so the name has length 1 and the
        // UUID starts at offset 5.
        if (line.size() < 42 || line[0] != '"' || line.back() != '}' ||
            open_brace == std::string::npos || open_brace < 2 || line[open_brace - 1] != '"')
            continue;
        std::string uuid = line.substr(open_brace + 2, line.size() - open_brace - 3);
        std::string name = line.substr(1, open_brace - 2);
        if (!is_uuid(uuid)) continue;
        if (name == "<inaccessible>") {
            // showvminfo cannot tell an inaccessible VM's settings file; the
            // long listing can, one call for them all.
            if (!long_tried) lost_settings = inaccessible_settings(long_listed);
            // Set even when the call failed, so a failing listing is tried once and not again for
            // each inaccessible VM.
            long_tried = true;
            auto known = lost_settings.find(uuid);
            if (known == lost_settings.end()) {
                // Without a settings path there is no way to tell whether the VM is a tavro_ one,
                // so it is reported rather than silently skipped.
                passed.push_back({LEFTOVER::vm, uuid, name,
                                  long_listed ? "its settings file is not known"
                                              : "VBoxManage list --long vms failed"});
                continue;
            }
            const std::string& cfg = known->second;
            std::string file = base_name(cfg);
            if (!tavro_settings_name(file)) continue;
            if (!is_gone(cfg)) {
                ++kept;
                continue;
            }
            // The listing gave only a placeholder for the name, so the file name without ".vbox"
            // stands in: tavro_7.vbox is shown as tavro_7.
            add_vm(uuid, file.substr(0, file.size() - 5), cfg,
                   "inaccessible; its settings file is gone");
            continue;
        }
        if (!starts_with(name, "tavro_")) continue;
        RESULT info = vbox({"showvminfo", uuid, "--machinereadable"});
        std::string cfg;
        // Doubt keeps the VM: a failed showvminfo or a missing CfgFile is counted with the files
        // that are not gone.
        if (info.status != 0 || !mr_field(info.out, "CfgFile", cfg) || !is_gone(cfg)) {
            ++kept;
            continue;
        }
        add_vm(uuid, name, cfg, "its settings file is gone");
    }
    return true;
}

// Needs the slots from list_vms. A record is gathered into uuid and location and judged by flush
// at a blank line, at the next UUID line or at the end.
bool list_media(const char* what, LEFTOVER::Kind kind, const std::vector<std::string>& slots,
                std::vector<LEFTOVER>& found, std::vector<PASSED_OVER>& passed) {
    RESULT r = vbox({"list", what});
    if (r.status != 0) {
        fprintf(stderr, "kelvorn-sweep: VBoxManage list %s failed\n", what);
        return false;
    }
    std::string uuid, location;
    auto flush = [&] {
        if (is_uuid(uuid) && is_gone(location)) {
            // In the slot of a VM found above, or named as a slot's medium
            // in a slot of its own, where only the slot may be gone.
            bool under_leftover = false;
            // The added slash stops a slot /t/a from claiming files in /t/ab.
            for (const auto& s : slots)
                under_leftover = under_leftover || starts_with(location, (s + "/").c_str());
            std::string problem;
            // Media under a leftover's slot skip this check, since add_vm already made it for that
            // slot. Otherwise the medium is taken to lie directly in its slot: /t/s/vm_image.vdi
            // means slot /t/s and parent /t.
            if (!under_leftover && slot_medium_name(base_name(location)))
                problem = sweep::slot_parent_problem(dir_name(location), mount_points);
            if (!problem.empty())
                passed.push_back({kind, uuid, location, problem});
            else if (under_leftover || slot_medium_name(base_name(location)))
                found.push_back({kind, uuid, location, location, "its file is gone"});
        }
        // Both are cleared whatever the outcome, so a location cannot be paired with the UUID of
        // the next record.
        uuid.clear();
        location.clear();
    };
    for (const std::string& line : lines_of(r.out)) {
        if (line.empty()) {
            flush();
            continue;
        }
        // A medium's own UUID line, not its parent's.
        if (starts_with(line, "UUID:")) {
            if (!uuid.empty()) flush();
            uuid = field(line, "UUID:");
        }
        std::string loc = field(line, "Location:");
        if (!loc.empty()) location = loc;
    }
    // Covers a last record with no blank line after it. If one did follow, uuid is empty by now
    // and this does nothing.
    flush();
    return true;
}

// Picks the first stderr line containing "error:", so other output before it is not shown as the
// reason; without one, the status has to serve.
std::string first_error(const RESULT& r) {
    for (const std::string& line : lines_of(r.err)) {
        if (line.find("error:") != std::string::npos) return shown(line);
    }
    return r.status < 0 ? "VBoxManage did not run or was stopped"
                        : "exit status " + std::to_string(r.status);
}

}  // namespace

int main(int argc, char** argv) {
    bool apply = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return 0;
        } else if (a == "--apply") {
            apply = true;
        } else {
            fprintf(stderr, "kelvorn-sweep: unexpected argument '%s' (try --help)\n", a.c_str());
            return 2;
        }
    }
    // If the reader of our output goes away, a write fails instead of ending the process halfway
    // through the unregistering.
    signal(SIGPIPE, SIG_IGN);

    std::vector<LEFTOVER> found;
    std::vector<std::string> slots;
    std::vector<PASSED_OVER> passed;
    long kept = 0;
    // Must come before the listings: add_vm and flush both read this global, and without it an
    // empty mount point might be recognised only by its device number.
    mount_points = sweep::host_mount_points();
    // Any failed listing ends the run before something is printed as a leftover or unregistered,
    // so --apply does not act on a partial picture.
    if (!list_vms(found, slots, kept, passed) ||
        !list_media("hdds", LEFTOVER::hdd, slots, found, passed) ||
        !list_media("floppies", LEFTOVER::floppy, slots, found, passed))
        return 3;

    if (found.empty()) {
        printf("No leftovers found.\n");
    } else {
        printf("Leftovers of tasks whose slot is gone:\n");
        for (const auto& l : found)
            printf("  %s %s {%s}: %s\n", kind_name(l.kind), shown(l.name).c_str(), l.uuid.c_str(),
                   l.why.c_str());
    }
    if (kept > 0)
        printf("%ld tavro_ VM%s with a settings file in place: left alone.\n", kept,
               kept == 1 ? "" : "s");
    for (const auto& p : passed)
        printf("passed over %s %s {%s}: %s\n", kind_name(p.kind), shown(p.name).c_str(),
               p.uuid.c_str(), shown(p.why).c_str());
    if (found.empty()) return 0;
    if (!apply) {
        printf("%zu leftover%s; run with --apply to unregister %s (no file is deleted).\n",
               found.size(), found.size() == 1 ? "" : "s", found.size() == 1 ? "it" : "them");
        return 0;
    }

    int status = 0;
    // VMs come first, then disks, then floppies, so a medium is closed after the leftover VMs that
    // may still have it attached.
    for (const auto& l : found) {
        // Looked at again just before: a file that came back keeps its entry.
        if (!is_gone(l.path)) {
            printf("kept %s %s {%s}: its file is there again\n", kind_name(l.kind),
                   shown(l.name).c_str(), l.uuid.c_str());
            continue;
        }
        // Neither command is given --delete, which is what would make VBoxManage remove files as
        // well.
        RESULT r = l.kind == LEFTOVER::vm
                       ? vbox({"unregistervm", l.uuid})
                       : vbox({"closemedium", l.kind == LEFTOVER::hdd ? "disk" : "floppy", l.uuid});
        if (r.status == 0) {
            printf("%s %s %s {%s}\n", l.kind == LEFTOVER::vm ? "unregistered" : "closed",
                   kind_name(l.kind), shown(l.name).c_str(), l.uuid.c_str());
        } else {
            printf("could not unregister %s %s {%s}: %s\n", kind_name(l.kind),
                   shown(l.name).c_str(), l.uuid.c_str(), first_error(r).c_str());
            // The loop goes on: one entry that cannot be unregistered does not hold back the rest,
            // and the exit status still reports it.
            status = 1;
        }
    }
    return status;
}
