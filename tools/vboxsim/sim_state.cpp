/*
 * Persists the simulator's state as escaped, tab-separated text: one registry file that lists
 * machines and media, and one settings file per machine. Loaders parse a whole file into a struct
 * and savers rewrite the whole file, so a change means load, modify, save. These functions take no
 * lock themselves; a HomeLock has to be held across the three steps, or a change saved by another
 * process in between is lost. Functions that alter a MACHINE change only the struct, which lasts
 * once save_machine has run.
 */
#include "sim_state.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "os/clock.h"
#include "sim_text.h"

// An empty VBOX_USER_HOME counts as unset. Without a usable HOME either, the folder lands under
// the current directory. The result is absolute, so a later chdir does not move it.
std::string sim_home() {
    const char* home = getenv("VBOX_USER_HOME");
    std::string path;
    if (home && *home) {
        path = home;
    } else {
        const char* user = getenv("HOME");
        path = std::string(user && *user ? user : ".") + "/.VirtualBox";
    }
    path = absolute_path(path);
    make_directories(path);
    return path;
}

HomeLock::HomeLock(const std::string& home) {
    // The lock belongs to the open file description, so a program started with an inherited
    // descriptor would keep the home locked after the destructor's close; O_CLOEXEC prevents that.
    // The file's content is not used.
    fd_ = open((home + "/vboxsim.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
        // A signal can end the wait with EINTR; going on then would mean running without the lock.
        while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
}

HomeLock::~HomeLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
}

// The old entries are dropped before the read, so a false result, as with a home that has no
// registry yet, leaves an empty registry and not a stale one.
bool load_registry(const std::string& home, REGISTRY& registry) {
    registry.entries.clear();
    std::string text;
    if (!read_file(home + "/vboxsim-registry", text)) return false;
    for (const auto& line : split_lines(text)) {
        auto fields = split_fields(line);
        // Shorter lines are skipped and extra fields ignored; neither comes back at the next save,
        // which writes from entries alone.
        if (fields.size() >= 3) registry.entries.push_back({fields[0], fields[1], fields[2]});
    }
    return true;
}

bool save_registry(const std::string& home, const REGISTRY& registry) {
    std::string text;
    for (const auto& e : registry.entries) text += join_fields({e.kind, e.uuid, e.path}) + "\n";
    return write_file_atomic(home + "/vboxsim-registry", text);
}

// The result points into registry.entries and is valid only until that vector changes. UUIDs are
// compared exactly, case included.
const REGISTRY_ENTRY* find_medium(const REGISTRY& registry, const std::string& kind,
                                  const std::string& path_or_uuid) {
    std::string uuid = path_or_uuid;
    // 38 characters are the 36 of a UUID plus two braces, which the registry's form lacks.
    if (uuid.size() == 38 && uuid.front() == '{') uuid = uuid.substr(1, 36);
    // Only the argument is normalised, so an entry is found by path only if it was registered in
    // absolute form.
    std::string path = absolute_path(path_or_uuid);
    for (const auto& e : registry.entries) {
        if (e.kind != kind) continue;
        if (e.uuid == uuid || e.path == path) return &e;
    }
    return nullptr;
}

// The fallback stands in for an absent key only. A key stored with an empty value returns the
// empty string, as "launch" does after a settled launch.
std::string MACHINE::get(const std::string& key, const std::string& fallback) const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
}

std::string MACHINE::folder() const {
    return dirname_of(settings_path);
}

// The struct is reset first, so on failure it holds nothing but the path.
bool load_machine(const std::string& settings_path, MACHINE& machine) {
    machine = MACHINE();
    machine.settings_path = settings_path;
    std::string text;
    if (!read_file(settings_path, text)) return false;
    for (const auto& line : split_lines(text)) {
        auto f = split_fields(line);
        // This drops the "#" header line, which has no tab. A scalar with an empty value still has
        // two fields and is kept.
        if (f.size() < 2) continue;
        const std::string& key = f[0];
        std::vector<std::string> rest(f.begin() + 1, f.end());
        if (key == "ctl") {
            // Pads a short line with empty strings and cuts a long one, so that code indexing the
            // six columns stays in bounds. The other lists do the same with their own widths.
            rest.resize(6);
            machine.controllers.push_back(rest);
        } else if (key == "att") {
            rest.resize(6);
            machine.attachments.push_back(rest);
        } else if (key == "natpf1") {
            machine.port_forwards.push_back(rest[0]);
        } else if (key == "bw") {
            rest.resize(3);
            machine.bandwidth_groups.push_back(rest);
        } else if (key == "sf") {
            rest.resize(4);
            machine.shared_folders.push_back(rest);
        } else if (key == "snap") {
            rest.resize(7);
            SNAPSHOT_RECORD s;
            s.uuid = rest[0];
            s.name = rest[1];
            s.parent = rest[2];
            s.description = rest[3];
            s.taken_at = atof(rest[4].c_str());
            s.progress = atof(rest[5].c_str());
            s.online = rest[6] == "1";
            machine.snapshots.push_back(s);
        } else if (key == "snapsf") {
            // A shared folder of the snapshot just read: its uuid, then the folder.
            rest.resize(5);
            // Folders attach only to the latest "snap" line, and the uuid must agree; a "snapsf"
            // line anywhere else is ignored.
            if (!machine.snapshots.empty() && machine.snapshots.back().uuid == rest[0]) {
                machine.snapshots.back().shared_folders.push_back(
                    std::vector<std::string>(rest.begin() + 1, rest.end()));
            }
        } else {
            // Any other key is a scalar, so a new setting needs no code here, but it must not
            // reuse a list key such as "ctl". Of duplicates the last wins.
            machine.values[key] = rest[0];
        }
    }
    return true;
}

// Six decimals keep microseconds: 1700000000.25 becomes "1700000000.250000".
static std::string number_text(double value) {
    char text[64];
    snprintf(text, sizeof text, "%.6f", value);
    return text;
}

bool save_machine(const MACHINE& machine) {
    std::string text = "# vboxsim machine settings\n";
    for (const auto& kv : machine.values) text += join_fields({kv.first, kv.second}) + "\n";
    auto add_list = [&text](const char* key, const std::vector<std::vector<std::string>>& list) {
        for (const auto& item : list) {
            std::vector<std::string> fields{key};
            fields.insert(fields.end(), item.begin(), item.end());
            text += join_fields(fields) + "\n";
        }
    };
    add_list("ctl", machine.controllers);
    add_list("att", machine.attachments);
    for (const auto& rule : machine.port_forwards) text += join_fields({"natpf1", rule}) + "\n";
    add_list("bw", machine.bandwidth_groups);
    add_list("sf", machine.shared_folders);
    // Each snapshot's folders must directly follow its own "snap" line, because load_machine
    // assigns them to the last snapshot read.
    for (const auto& s : machine.snapshots) {
        text +=
            join_fields({"snap", s.uuid, s.name, s.parent, s.description, number_text(s.taken_at),
                         number_text(s.progress), s.online ? "1" : "0"}) +
            "\n";
        for (const auto& folder : s.shared_folders) {
            std::vector<std::string> fields{"snapsf", s.uuid};
            fields.insert(fields.end(), folder.begin(), folder.end());
            text += join_fields(fields) + "\n";
        }
    }
    return write_file_atomic(machine.settings_path, text);
}

// Tries ref as a UUID first, then as a name. On false the machine may still have been reset, by a
// UUID match whose file could not be read.
bool find_machine(const std::string& home, const REGISTRY& registry, const std::string& ref,
                  MACHINE& machine) {
    (void)home;
    std::string uuid = ref;
    if (uuid.size() == 38 && uuid.front() == '{') uuid = uuid.substr(1, 36);
    for (const auto& e : registry.entries) {
        if (e.kind == "vm" && e.uuid == uuid && load_machine(e.path, machine)) return true;
    }
    // A machine's settings file is normally named after it: try those first,
    // so that a query reads one settings file however many VMs are registered.
    const std::string file_name = ref + ".vbox";
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& e : registry.entries) {
            if (e.kind != "vm") continue;
            // For ref "web", pass 0 looks only at entries whose file is "web.vbox" and pass 1 only
            // at the others, so the name search loads no entry twice.
            if ((basename_of(e.path) == file_name) != (pass == 0)) continue;
            MACHINE candidate;
            // The file name is just a hint; the name stored inside decides.
            if (load_machine(e.path, candidate) && candidate.name() == ref) {
                machine = candidate;
                return true;
            }
        }
    }
    return false;
}

bool state_is_online(const std::string& state) {
    static const char* const online[] = {"starting",
                                         "running",
                                         "paused",
                                         "stopping",
                                         "saving",
                                         "restoring",
                                         "livesnapshotting",
                                         "onlinesnapshotting",
                                         "deletingsnapshotlive",
                                         "deletingsnapshotlivepaused",
                                         "gurumeditation"};
    for (const char* word : online)
        if (state == word) return true;
    return false;
}

bool sim_process_alive(int pid) {
    // For kill(), 0 and negative numbers address process groups, not one process.
    if (pid <= 0) return false;
    // Signal 0 delivers nothing and only tests for existence. EPERM still means that the process
    // exists.
    if (kill(pid, 0) != 0 && errno == ESRCH) return false;
    // A process that ended but was not yet reaped is gone for our purpose.
    std::string stat;
    if (read_file("/proc/" + std::to_string(pid) + "/stat", stat)) {
        // The command name in parentheses may itself hold ")" or blanks, so the last one counts:
        // in "42 (a) b) Z 1" the state letter is two characters after it.
        size_t close_paren = stat.rfind(')');
        if (close_paren != std::string::npos && close_paren + 2 < stat.size() &&
            (stat[close_paren + 2] == 'Z' || stat[close_paren + 2] == 'X'))
            return false;
        // Guard against a reused pid: the VM process names itself.
        std::string comm;
        if (read_file("/proc/" + std::to_string(pid) + "/comm", comm) &&
            comm.find("vboxsim-vm") == std::string::npos &&
            comm.find("VBoxManage") == std::string::npos)
            return false;
    }
    return true;
}

// A missing or non-numeric pid reads as 0, which counts as not running.
bool vm_process_alive(const MACHINE& machine) {
    return sim_process_alive(atoi(machine.get("pid", "0").c_str()));
}

void set_machine_state(MACHINE& machine, const std::string& state) {
    machine.set("state", state);
    char text[64];
    snprintf(text, sizeof text, "%.6f", real_wall_clock());
    machine.set("state_time", text);
}

// The pending launch has to be checked before the pid: until the VM records one, pid is 0 and the
// last test would call a healthy launch aborted. With launcher 4242 still alive nothing changes;
// once it is gone, the state returns to "start_from". After true the caller must save.
bool settle_machine_state(MACHINE& machine) {
    if (!state_is_online(machine.get("state", "poweroff"))) return false;
    // startvm owns a launch until the VM process has recorded its pid. A
    // startvm that died before that (killed with the task that ran it) leaves
    // no session behind: the launch never happened, as the real service
    // drops a dead client's session.
    if (machine.get("launch") == "pending" && atoi(machine.get("pid", "0").c_str()) <= 0) {
        if (sim_process_alive(atoi(machine.get("launcher", "0").c_str()))) return false;
        set_machine_state(machine, machine.get("start_from", "poweroff"));
        machine.set("launch", "");
        return true;
    }
    if (vm_process_alive(machine)) return false;
    set_machine_state(machine, "aborted");
    // Clears the dead pid so that a later process with the same number is not taken for this VM.
    machine.set("pid", "0");
    return true;
}

bool load_progress(const std::string& path, GUEST_PROGRESS& progress) {
    progress = GUEST_PROGRESS();
    std::string text;
    if (!read_file(path, text)) return false;
    // One number is enough; counts absent from the text keep their zero defaults.
    return sscanf(text.c_str(), "%lf %lf %lf", &progress.guest_seconds, &progress.bytes_received,
                  &progress.bytes_sent) >= 1;
}

bool save_progress(const std::string& path, const GUEST_PROGRESS& progress) {
    char text[128];
    snprintf(text, sizeof text, "%.6f %.0f %.0f\n", progress.guest_seconds, progress.bytes_received,
             progress.bytes_sent);
    return write_file_atomic(path, text);
}

void append_vm_log(const MACHINE& machine, const std::string& text) {
    // Real time since the log was opened, scaled: every process computes the
    // same stamp whatever its own test-clock anchor.
    double opened = atof(machine.get("log_opened", "0").c_str());
    // Opened at 1000, now 1010 and a speedup of 6 give 60, stamped "00:01:00.000000". Without
    // "log_opened" the stamp stays at zero.
    double elapsed = opened > 0 ? (real_wall_clock() - opened) * clock_speedup() : 0;
    append_file(machine.log_folder() + "/VBox.log", log_stamp(elapsed) + " " + text + "\n");
}

std::map<std::string, std::string> load_guest_config(const std::string& home,
                                                     const std::string& machine_name) {
    std::map<std::string, std::string> global, own;
    std::string text;
    if (!read_file(home + "/vboxsim-guest", text)) return global;
    int section = 0;  // 0 global, 1 ours, 2 another machine's
    for (const auto& raw : split_lines(text)) {
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            // Once a section has begun, no later line is global again. A section may appear twice;
            // its lines add up.
            section = line.substr(1, line.size() - 2) == machine_name ? 1 : 2;
            continue;
        }
        size_t blank = line.find_first_of(" \t");
        std::string key = line.substr(0, blank);
        std::string value = blank == std::string::npos ? "" : trim(line.substr(blank));
        if (section == 0) global[key] = value;
        if (section == 1) own[key] = value;
    }
    // Merging after the whole file is read lets the machine's own value win over a global one with
    // the same key.
    for (const auto& kv : own) global[kv.first] = kv.second;
    return global;
}
