// The commands that start, control, snapshot and inspect a VM process.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "os/clock.h"
#include "sim_text.h"
#include "vboxmanage.h"

// Each command opens a MachineSession on the named VM, checks its state and records a transitional
// one such as "starting" or "stopping". Slower work, such as spawning, signalling or sleeping,
// comes after that session's block has ended. The result is then written through update(), which
// re-reads the machine under the home lock, so changes made meanwhile by the VM process or another
// command are kept. The "state", "pid", "launch" and "op_" values are what these processes share.
// A snapshot take or delete leaves enough in the "op_" values for settle_machine to finish it when
// its command has died.
const char* log_name(const std::string& state) {
    static const std::pair<const char*, const char*> names[] = {
        {"running", "Running"},
        {"paused", "Paused"},
        {"starting", "Starting"},
        {"stopping", "Stopping"},
        {"poweroff", "PoweredOff"},
        {"saving", "Saving"},
        {"saved", "Saved"},
        {"restoring", "Restoring"},
        {"livesnapshotting", "LiveSnapshotting"},
        {"onlinesnapshotting", "OnlineSnapshotting"},
        {"snapshotting", "Snapshotting"},
        {"deletingsnapshot", "DeletingSnapshot"},
        {"deletingsnapshotlive", "DeletingSnapshotOnline"},
        {"deletingsnapshotlivepaused", "DeletingSnapshotPaused"},
        {"aborted", "Aborted"},
    };
    for (const auto& n : names)
        if (state == n.first) return n.second;
    return "Unknown";
}

namespace {

// Gives 0 for a machine with no pid or with text that is not a number. Callers must test for a pid
// above 0 before they signal it: kill() with 0 would reach this command's whole process group, and
// with -1 every process it may signal.
int pid_of(const MACHINE& m) {
    return atoi(m.get("pid", "0").c_str());
}

// The name of the VM state machine's state that a state word stands for,
// as the VM's log writes it; empty for a word it does not follow.
const char* machine_state_name(const std::string& state) {
    if (state == "running") return "RUNNING";
    if (state == "paused") return "SUSPENDED";
    return "";
}

// The VM state machine's lines for a change a command makes: a real VM
// process writes them as it goes through each state, before the console's.
void log_state_machine(const MACHINE& m, const std::string& from, const std::string& to) {
    // The VM's log gets one line for each hop, so a change that passes through a middle state
    // calls this twice.
    auto line = [&m](const std::string& a, const std::string& b) {
        append_vm_log(m, "Changing the VM state from '" + a + "' to '" + b + "'.");
    };
    // Empty when the old state is neither running nor paused. Stopping a VM that is still
    // "starting" therefore writes no state machine line, since there is no known state to name as
    // the one it leaves.
    const std::string before = machine_state_name(from);
    if (to == "paused") {
        line("RUNNING", "SUSPENDING");
        line("SUSPENDING", "SUSPENDED");
    } else if (to == "running" && from == "paused") {
        line("SUSPENDED", "RESUMING");
        line("RESUMING", "RUNNING");
    } else if (to == "stopping" && !before.empty()) {
        line(before, "POWERING_OFF");
    } else if (to == "saving" && !before.empty()) {
        // A running VM is suspended before it is saved, so saving it writes three lines: RUNNING
        // to SUSPENDING, SUSPENDING to SUSPENDED, SUSPENDED to SAVING. One that is already paused
        // writes just the last.
        if (from == "running") {
            line("RUNNING", "SUSPENDING");
            line("SUSPENDING", "SUSPENDED");
        }
        line("SUSPENDED", "SAVING");
    }
}

// Sets the state and, when log is true, writes the change to the VM's log. Snapshot callers pass
// false for a machine that is not online. Saving the machine is left to the caller.
void change_state(MACHINE& m, const std::string& state, bool log) {
    // Read before set_machine_state replaces it, because the log lines depend on the state being
    // left.
    const std::string from = m.get("state", "poweroff");
    set_machine_state(m, state);
    if (!log) return;
    log_state_machine(m, from, state);
    append_vm_log(m, std::string("Console: Machine state changed to '") + log_name(state) + "'");
}

// The end of a snapshot take or delete, made by the command or, when its
// VBoxManage died in the middle, by the next look at the machine.
void finish_snapshot_take(MACHINE& m, SNAPSHOT_RECORD snap, const std::string& before,
                          const std::string& during) {
    // Decides what a later restore does: a snapshot with online set brings the machine back as
    // "saved", any other as "poweroff".
    snap.online = before == "running" || before == "paused";
    GUEST_PROGRESS progress;
    // The guest's progress is read when the take ends, not when it begins, so guest time that
    // passes during a live snapshot is counted in it.
    load_progress(m.progress_path(), progress);
    snap.progress = progress.guest_seconds;
    // The parent must be read before current_snapshot moves to the new uuid, or the snapshot would
    // become its own parent and the tree walks would not reach it from the root.
    snap.parent = m.get("current_snapshot");
    snap.shared_folders = m.shared_folders;
    m.snapshots.push_back(snap);
    m.set("current_snapshot", snap.uuid);
    // The old state comes back only if nobody changed it meanwhile. When controlvm pauses a VM
    // during "livesnapshotting", the state is "paused" by now and stays so, instead of being put
    // back to "running".
    if (m.get("state") == during) change_state(m, before, snap.online);
}

// Takes one snapshot out of the chain and joins its child to its parent. With a, b under a and c
// under b, deleting b gives c the parent a; deleting a leaves b with an empty parent, which makes
// it the root. The uuid and parent passed in must be copies, not references into m.snapshots or
// m.values, since both change along the way.
void finish_snapshot_delete(MACHINE& m, const std::string& uuid, const std::string& parent,
                            const std::string& before, const std::string& during) {
    for (auto& other : m.snapshots)
        if (other.parent == uuid) other.parent = parent;
    // If the deleted snapshot was the current one, its parent takes over, so the next take hangs
    // from a snapshot that still exists. For a deleted root this becomes empty.
    if (m.get("current_snapshot") == uuid) m.set("current_snapshot", parent);
    m.snapshots.erase(std::remove_if(m.snapshots.begin(), m.snapshots.end(),
                                     [&](const SNAPSHOT_RECORD& r) { return r.uuid == uuid; }),
                      m.snapshots.end());
    if (m.get("state") == during) change_state(m, before, state_is_online(before));
}

// The operation a snapshot command runs, kept in the machine until it ends
// so that one whose command dies can still be finished.
const char* const kOperationKeys[] = {"op_owner",  "op_kind",        "op_before",
                                      "op_during", "op_snapshot",    "op_name",
                                      "op_parent", "op_description", "op_taken_at"};

// Erasing the keys makes op_owner read as empty, which settle_machine takes as no operation, and
// makes op_snapshot differ from the uuid a late command still holds.
void clear_operation(MACHINE& m) {
    for (const char* key : kOperationKeys) m.values.erase(key);
}

// Enters the operation's state and records it as this process's.
void begin_operation(MACHINE& m, const std::string& kind, const std::string& before,
                     const std::string& during, const std::string& snapshot, bool log) {
    // The caller must work out before and during first and save the machine afterwards; nothing
    // here reaches the disk. The caller also adds the values that belong to one kind, such as
    // op_name for a take or op_parent for a delete.
    change_state(m, during, log);
    m.set("op_owner", std::to_string(getpid()));
    m.set("op_kind", kind);
    m.set("op_before", before);
    m.set("op_during", during);
    m.set("op_snapshot", snapshot);
}

// Re-reads the machine under the lock, applies change and saves it.
void update(const SIM_CONTEXT& ctx, const std::string& settings,
            const std::function<void(MACHINE&)>& change) {
    // Held from the load to the save, so no other holder of this lock can write between the two
    // and have its change lost.
    HomeLock lock(ctx.home);
    MACHINE m;
    // A machine that can no longer be loaded is left alone, and the caller is not told; change is
    // not run in that case.
    if (!load_machine(settings, m)) return;
    change(m);
    save_machine(m);
}

// Looks up a number in the guest's configuration by VM name. A missing key and a value that does
// not parse both give the fallback.
double guest_setting(const SIM_CONTEXT& ctx, const std::string& name, const char* key,
                     double fallback) {
    auto config = load_guest_config(ctx.home, name);
    auto it = config.find(key);
    double value = 0;
    if (it != config.end() && parse_double(it->second, value)) return value;
    return fallback;
}

bool process_gone(int pid) {
    if (pid <= 0) return true;
    // Signal 0 delivers nothing and only tests whether the pid can be signalled.
    if (kill(pid, 0) != 0) return true;
    std::string stat;
    if (!read_file("/proc/" + std::to_string(pid) + "/stat", stat)) return true;
    // The stat line reads like "1234 (name) S 1 ...", and the name may itself hold spaces or a
    // ')'. Searching from the end finds the one that closes the name, and the state letter stands
    // two characters after it.
    size_t paren = stat.rfind(')');
    // A process that has ended but has not been reaped still answers kill(pid, 0), so the letters
    // Z and X count as gone too. Without this a wait could run to its deadline on a zombie.
    return paren != std::string::npos && paren + 2 < stat.size() &&
           (stat[paren + 2] == 'Z' || stat[paren + 2] == 'X');
}

// Waits up to real seconds for the process to end.
bool wait_gone(int pid, double seconds) {
    double deadline = real_wall_clock() + seconds;
    // The process is tested before the deadline, so one that is already gone gives true even with
    // zero seconds to wait.
    while (!process_gone(pid)) {
        if (real_wall_clock() > deadline) return false;
        usleep(2000);
    }
    return true;
}

// Waits up to one second for the process to be seen stopped.
void wait_stopped(int pid) {
    // kill() with SIGSTOP can return before the target has really stopped, so the state letter is
    // polled. T and t are stopped or traced, and Z has ended; a missing stat file also ends the
    // wait. Running out of time is not reported to the caller.
    double deadline = real_wall_clock() + 1.0;
    while (real_wall_clock() < deadline) {
        std::string stat;
        if (!read_file("/proc/" + std::to_string(pid) + "/stat", stat)) return;
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos || paren + 2 >= stat.size()) return;
        char s = stat[paren + 2];
        if (s == 'T' || s == 't' || s == 'Z') return;
        usleep(1000);
    }
}

std::string vm_process_path() {
    char self[4096];
    // readlink() does not end its result with a zero byte, so one byte of the buffer is held back
    // for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // The VM program is looked for beside this one. If the link can't be read, the bare name is
    // left, which execl() takes from the current directory, as it does not search PATH.
    if (n <= 0) return "vboxsim-vm";
    self[n] = '\0';
    return dirname_of(self) + "/vboxsim-vm";
}

// Double fork: the VM process is re-parented away from the caller, in its own
// session, with no descriptor of the caller (a pipe held open would keep the
// caller's reader waiting). Returns its pid, or -1.
int spawn_vm_process(const std::string& home, const std::string& settings) {
    std::string exe = vm_process_path();
    int pipe_fds[2];
    // The pipe carries the grandchild's pid back, because fork() in the middle process is the only
    // place that learns it.
    if (pipe(pipe_fds) != 0) return -1;
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        // The middle process leads the new session and then exits. The grandchild is in that
        // session without leading it, so it can't pick up a controlling terminal by opening one.
        setsid();
        pid_t grandchild = fork();
        if (grandchild == 0) {
            int null_fd = open("/dev/null", O_RDWR);
            // The standard descriptors are pointed at /dev/null rather than closed, or the next
            // files the VM process opens would take the numbers 0 to 2 and receive its standard
            // output.
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            long max_fd = sysconf(_SC_OPEN_MAX);
            // The limit can be unknown (-1) or huge, and the loop below makes one close() call per
            // number, so it is capped at 65536.
            if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
            for (int fd = 3; fd < max_fd; ++fd) close(fd);
            execl(exe.c_str(), "vboxsim-vm", home.c_str(), settings.c_str(),
                  static_cast<char*>(nullptr));
            // Reached only when execl() fails. _exit() skips the flushing of stdio buffers copied
            // from the caller, which would otherwise print the caller's pending output a second
            // time. The caller still gets a valid pid and sees the failure as a process that is
            // soon gone.
            _exit(127);
        }
        // A failed second fork() sends its -1 through the same pipe, so the caller gets -1 without
        // a separate error path.
        int value = static_cast<int>(grandchild);
        ssize_t written = write(pipe_fds[1], &value, sizeof value);
        (void)written;
        _exit(0);
    }
    // The parent has to drop its own write end first, or read() could never see the end of the
    // pipe if the child died before writing.
    close(pipe_fds[1]);
    int pid = -1;
    ssize_t got = read(pipe_fds[0], &pid, sizeof pid);
    close(pipe_fds[0]);
    int status = 0;
    // Reaps the middle process, which exits right after its write, so it does not stay behind as a
    // zombie of this command.
    waitpid(child, &status, 0);
    return got == static_cast<ssize_t>(sizeof pid) ? pid : -1;
}

// Finds a snapshot by uuid, with or without braces, or by name, and gives its index or -1. The
// index holds only until m.snapshots changes.
int find_snapshot(const MACHINE& m, const std::string& ref) {
    std::string uuid = ref;
    // A uuid has 36 characters, so 38 with a leading brace is the braced form, and the middle 36
    // are compared.
    if (uuid.size() == 38 && uuid.front() == '{') uuid = uuid.substr(1, 36);
    // All uuids are tried before any name, so a snapshot whose name looks like another's uuid
    // can't hide that one. Among equal names the first in the list wins.
    for (size_t i = 0; i < m.snapshots.size(); ++i)
        if (m.snapshots[i].uuid == uuid) return static_cast<int>(i);
    for (size_t i = 0; i < m.snapshots.size(); ++i)
        if (m.snapshots[i].name == ref) return static_cast<int>(i);
    return -1;
}

int no_snapshots() {
    out("This machine does not have any snapshots\n");
    return EXIT_FAIL;
}

}  // namespace

// Brings a machine to a consistent state when a process that was changing it has died. A snapshot
// operation whose owner is gone is finished or dropped first, then settle_machine_state looks at
// the rest. Returns true if either of them changed something.
bool settle_machine(MACHINE& m) {
    bool changed = false;
    const std::string owner = m.get("op_owner");
    if (!owner.empty() && !sim_process_alive(atoi(owner.c_str()))) {
        // These are copied out now because clear_operation erases them before the finish functions
        // use them.
        const std::string kind = m.get("op_kind"), before = m.get("op_before"),
                          during = m.get("op_during"), uuid = m.get("op_snapshot");
        // An online operation dies with its VM process; the rest is settled
        // below.
        bool carried_on =
            m.get("state") == during && (!state_is_online(before) || vm_process_alive(m));
        // The state has moved on or the VM process of an online operation is gone, so the record
        // is dropped and the snapshot list stays as it was.
        if (!carried_on) {
            clear_operation(m);
        } else if (kind == "take") {
            // The record is rebuilt from the "op_" values with the uuid chosen at the start. The
            // rest, such as the parent and progress, is filled in by finish_snapshot_take as in a
            // normal run.
            SNAPSHOT_RECORD snap;
            snap.uuid = uuid;
            snap.name = m.get("op_name");
            snap.description = m.get("op_description");
            snap.taken_at = atof(m.get("op_taken_at").c_str());
            clear_operation(m);
            finish_snapshot_take(m, snap, before, during);
        } else {
            const std::string parent = m.get("op_parent");
            clear_operation(m);
            finish_snapshot_delete(m, uuid, parent, before, during);
        }
        changed = true;
    }
    // The call stands before the "||" on purpose: with changed first, a true value would skip
    // settle_machine_state.
    return settle_machine_state(m) || changed;
}

// ---------------------------------------------------------------- startvm

int cmd_startvm(SIM_CONTEXT& ctx) {
    // Starts a VM in three steps: mark the launch as pending, spawn the process, then poll the
    // saved machine until "launch" says "up" or "failed", the process is gone, or 60 seconds have
    // passed.
    OPTIONS options;
    std::vector<std::string> positional;
    int status = 0;
    if (!parse_options(ctx, ctx.args, 1, {{"--type", 1}, {"--putenv", 1}, {"-E", 1}}, options,
                       positional, status))
        return status;
    if (positional.size() != 1) return syntax_error(ctx, "Incorrect number of parameters");
    const std::string ref = positional[0];
    const std::string* type = option_value(options, "--type");
    if (type && *type != "gui" && *type != "headless" && *type != "sdl" && *type != "separate")
        return syntax_error(ctx, "Invalid session type '" + *type + "'");

    std::string settings, name;
    {
        MachineSession s(ctx, ref);
        if (!s.found)
            return machine_not_found(ref, "VBoxManageMisc.cpp", 595,
                                     "FindMachine(Bstr(pszVM).raw(), machine.asOutParam())");
        MACHINE& m = s.machine;
        if (s.online()) {
            return com_error("The machine '" + m.name() +
                                 "' is already locked by a session (or being locked or unlocked)",
                             0x80bb0007, "MachineWrap", "IMachine", true,
                             "LaunchVMProcess(a->session, sessionType.raw(), "
                             "ComSafeArrayAsInParam(aBstrEnv), progress.asOutParam())",
                             727, "VBoxManageMisc.cpp");
        }
        if (ctx.profile.debian_family() && driver_missing(ctx.faults)) {
            // Debian's VM process ends before it opens its log: no log,
            // the state unchanged, and the COM code only on the Details
            // line.
            com_error("The virtual machine '" + m.name() +
                          "' has terminated unexpectedly during startup with exit code 1 (0x1)",
                      0x80004005, "MachineWrap", "IMachine", false);
            out("Waiting for VM \"" + ref + "\" to power on...\n");
            return EXIT_FAIL;
        }
        // The starting point is kept apart because the state itself is about to be overwritten.
        // Anything but "saved", "aborted" included, counts as "poweroff".
        m.set("start_from", s.state() == "saved" ? "saved" : "poweroff");
        // This has to be saved before the spawn. An "up" left from an earlier start would end the
        // polling at once with a false success, and writing "pending" later could wipe out the new
        // process's own answer.
        m.set("launch", "pending");
        m.set("launcher", std::to_string(getpid()));
        m.set("launch_error", "");
        m.set("pid", "0");
        set_machine_state(m, s.state() == "saved" ? "restoring" : "starting");
        save_machine(m);
        // Copied out because the session and its machine end with this block, while the polling
        // below needs both values.
        settings = m.settings_path;
        name = m.name();
    }
    int pid = spawn_vm_process(ctx.home, settings);
    if (pid > 0) {
        update(ctx, settings, [pid](MACHINE& m) {
            // The pid was set to "0" above, so any other value here was written after that and is
            // kept.
            if (m.get("pid", "0") == "0") m.set("pid", std::to_string(pid));
        });
    }
    out("Waiting for VM \"" + ref + "\" to power on...\n");
    // The wait can last up to a minute, and output to a pipe is buffered, so without the flush a
    // reader would see this line only at the end.
    fflush(stdout);

    double deadline = real_wall_clock() + 60.0;
    while (true) {
        MACHINE m;
        // A failed load is not an error here; the loop tries again until one of the tests below
        // ends it.
        if (load_machine(settings, m)) {
            std::string launch = m.get("launch");
            if (launch == "up") {
                out("VM \"" + ref + "\" has been successfully started.\n");
                return EXIT_OK;
            }
            if (launch == "failed") {
                return com_error(m.get("launch_error", "Power up failed"), 0x80004005,
                                 "ConsoleWrap", "IConsole", false);
            }
        }
        if (pid <= 0 || process_gone(pid) || real_wall_clock() > deadline) {
            // The VM process records its own failure just before it ends.
            MACHINE last;
            // Looked at once more because the process may have written "failed" and ended between
            // the load above and the process_gone test. Without this its own error text would be
            // lost to the general message.
            if (load_machine(settings, last) && last.get("launch") == "failed") {
                return com_error(last.get("launch_error", "Power up failed"), 0x80004005,
                                 "ConsoleWrap", "IConsole", false);
            }
            // Still alive means that the deadline passed, so it is killed before the machine is
            // marked as off.
            if (pid > 0 && !process_gone(pid)) kill(pid, SIGKILL);
            update(ctx, settings, [](MACHINE& machine) {
                // Only a launch that nobody has settled is turned into a failure; another answer
                // written in the meantime stays.
                if (machine.get("launch") == "pending") {
                    machine.set("launch", "failed");
                    machine.set("pid", "0");
                    set_machine_state(machine, "poweroff");
                }
            });
            return com_error("The virtual machine '" + name +
                                 "' has terminated unexpectedly during startup with exit code 1 "
                                 "(0x1)",
                             0x80004005, "MachineWrap", "IMachine", false);
        }
        usleep(2000);
    }
}

// ---------------------------------------------------------------- controlvm

int cmd_controlvm(SIM_CONTEXT& ctx) {
    // The action and its value are checked before the machine is looked up, so a bad call gives a
    // syntax error even for a VM that does not exist.
    if (ctx.args.size() < 3) return syntax_error(ctx, "Not enough parameters");
    const std::string ref = ctx.args[1];
    const std::string action = ctx.args[2];
    static const char* const simple[] = {"pause", "resume",          "poweroff",
                                         "reset", "acpipowerbutton", "savestate"};
    bool is_simple = std::find_if(std::begin(simple), std::end(simple),
                                  [&](const char* a) { return action == a; }) != std::end(simple);
    std::string value;
    if (is_simple) {
        if (ctx.args.size() != 3)
            return syntax_error(ctx, "Too many parameters for '" + action + "'");
    } else if (action == "cpuexecutioncap" || action == "setlinkstate1") {
        if (ctx.args.size() != 4) return syntax_error(ctx, "Missing argument to '" + action + "'");
        value = ctx.args[3];
        long long n = 0;
        if (action == "setlinkstate1" && value != "on" && value != "off")
            return syntax_error(ctx, "Invalid link state '" + value + "'");
        // This tests only that the value is a number. The range is tested further down, once the
        // VM is known to be online, so "abc" is a syntax error while "101" gives a COM error.
        if (action == "cpuexecutioncap" && !parse_long(value, n))
            return syntax_error(ctx, "Invalid CPU execution cap '" + value + "'");
    } else {
        return syntax_error(ctx, "Invalid parameter '" + action + "'");
    }

    std::string settings;
    int pid = 0;
    std::string state;
    {
        MachineSession s(ctx, ref);
        if (!s.found) return machine_not_found(ref, "VBoxManageControlVM.cpp", 567);
        MACHINE& m = s.machine;
        state = s.state();
        if (!s.online()) return not_running(m.name());
        settings = m.settings_path;
        pid = pid_of(m);
        if (action == "pause" || action == "resume") {
            bool pausing = action == "pause";
            // A live snapshot does not block a pause, and finish_snapshot_take then leaves the
            // machine paused. Pausing a paused VM or resuming a running one is refused.
            bool ok =
                pausing ? state == "running" || state == "livesnapshotting" : state == "paused";
            if (!ok) {
                return com_error(std::string("Invalid machine state: ") + log_name(state) +
                                     (pausing ? " (must be Running, Teleporting or "
                                                "LiveSnapshotting)"
                                              : " (must be Paused)"),
                                 0x80bb0002, "ConsoleWrap", "IConsole", true,
                                 pausing ? "Pause()" : "Resume()", pausing ? 213 : 225,
                                 "VBoxManageControlVM.cpp");
            }
            // The VM process is really frozen and thawed by these signals. The wait comes before
            // the save, so that a reader who finds "paused" normally also finds a process that has
            // stopped making progress.
            if (pid > 0) kill(pid, pausing ? SIGSTOP : SIGCONT);
            if (pausing && pid > 0) wait_stopped(pid);
            change_state(m, pausing ? "paused" : "running", true);
            save_machine(m);
            return EXIT_OK;
        }
        if (action == "cpuexecutioncap") {
            long long cap = atoll(value.c_str());
            if (cap < 1 || cap > 100) {
                return com_error(
                    "Invalid CPU execution cap value: " + value + " (must be in range [1, 100])",
                    0x80070057, "MachineWrap", "IMachine", true, "COMSETTER(CPUExecutionCap)(n)",
                    1180, "VBoxManageControlVM.cpp");
            }
            m.set("cpuexecutioncap", value);
            save_machine(m);
            return EXIT_OK;
        }
        if (action == "setlinkstate1") {
            m.set("cableconnected1", value);
            save_machine(m);
            return EXIT_OK;
        }
        if (action == "reset") {
            // A reset shows up only as these two log lines; no signal is sent and the saved state
            // stays as it is.
            append_vm_log(m, "Changing the VM state from 'RUNNING' to 'RESETTING'");
            append_vm_log(m, "Changing the VM state from 'RESETTING' to 'RUNNING'");
            return EXIT_OK;
        }
        if (action == "acpipowerbutton") {
            // The request goes to the VM process, and the state is not changed here. If the VM is
            // paused, the signal stays pending until a resume.
            if (pid > 0) kill(pid, SIGUSR1);
            return EXIT_OK;
        }
        // With this fault set, the command reports success while the VM runs on and its state is
        // untouched.
        if (action == "poweroff" && find_fault(ctx.faults, "ignore-poweroff")) {
            progress_bar();
            return EXIT_OK;
        }
        // Saved before the signal goes out, so the machine already reads "stopping" or "saving"
        // while the process is shutting down.
        change_state(m, action == "savestate" ? "saving" : "stopping", true);
        save_machine(m);
    }
    // poweroff or savestate: the VM process writes its final state and ends.
    if (pid > 0) {
        // A paused VM is held by SIGSTOP and can't act on SIGTERM until it is continued. With
        // SIGTERM sent first, it is already pending when SIGCONT wakes the process, so the guest
        // does not run on in between.
        kill(pid, SIGTERM);
        kill(pid, SIGCONT);
        // The process gets 20 seconds to end by itself. SIGKILL also works on a stopped process,
        // and the second wait lets it disappear before the state is settled.
        if (!wait_gone(pid, 20.0)) {
            kill(pid, SIGKILL);
            wait_gone(pid, 5.0);
        }
    }
    bool saving = action == "savestate";
    update(ctx, settings, [saving](MACHINE& m) {
        std::string s = m.get("state");
        // Applies when the process ended without writing its final state, for example after
        // SIGKILL: "stopping" becomes "poweroff", and a savestate becomes "saved". A final state
        // that is already there is kept.
        if (s == "stopping" || s == "saving" || state_is_online(s)) {
            set_machine_state(m, saving ? "saved" : "poweroff");
        }
        // Cleared in every case, since the system may give the number to another process, which a
        // later command would then signal.
        m.set("pid", "0");
    });
    progress_bar();
    return EXIT_OK;
}

// ---------------------------------------------------------------- snapshot

std::string snapshot_tree(const MACHINE& m) {
    // Lists the snapshots as an indented tree, each one followed by its children. A child is
    // printed three spaces deeper than its parent, and " *" marks the current snapshot.
    std::string text;
    std::string current = m.get("current_snapshot");
    // A std::function rather than a plain auto lambda, because the walk has to call itself by
    // name. The records hold only a parent uuid, so each level goes through the whole list for its
    // children.
    std::function<void(const std::string&, const std::string&)> walk =
        [&](const std::string& parent, const std::string& indent) {
            for (const auto& s : m.snapshots) {
                if (s.parent != parent) continue;
                text += "   " + indent + "Name: " + s.name + " (UUID: " + s.uuid + ")" +
                        (s.uuid == current ? " *" : "") + "\n";
                if (!s.description.empty()) {
                    // A description of one line follows its label. A longer one starts on a new
                    // line and is printed as it stands, without indentation.
                    if (s.description.find('\n') == std::string::npos)
                        text += "   " + indent + "Description: " + s.description + "\n";
                    else
                        text += "   " + indent + "Description:\n" + s.description + "\n";
                }
                walk(s.uuid, indent + "   ");
            }
        };
    // The root has an empty parent, so the walk begins with one.
    walk("", "");
    return text;
}

std::string snapshot_tree_machine_readable(const MACHINE& m) {
    std::string text;
    std::string current = m.get("current_snapshot");
    std::string current_node;
    // Puts the value in quotes and a backslash before each quote or backslash in it, so a"b is
    // written as "a\"b".
    auto quote = [](const std::string& v) {
        std::string q = "\"";
        for (char c : v) {
            if (c == '"' || c == '\\') q += '\\';
            q += c;
        }
        return q + "\"";
    };
    std::function<void(const std::string&, const std::string&)> walk =
        [&](const std::string& parent, const std::string& suffix_base) {
            int index = 0;
            for (const auto& s : m.snapshots) {
                if (s.parent != parent) continue;
                ++index;
                // The suffix is the path from the root. The first root has none, its first and
                // second child get "-1" and "-2", and the first child of that second one gets
                // "-2-1".
                std::string suffix =
                    parent.empty() && index == 1 ? "" : suffix_base + "-" + std::to_string(index);
                text += "SnapshotName" + suffix + "=" + quote(s.name) + "\n";
                text += "SnapshotUUID" + suffix + "=" + quote(s.uuid) + "\n";
                // The key is kept while walking, because the path to the current snapshot is not
                // stored anywhere and the last line below has to name it.
                if (s.uuid == current) current_node = "SnapshotName" + suffix;
                walk(s.uuid, suffix);
            }
        };
    walk("", "");
    int cur = find_snapshot(m, current);
    // The three closing lines are left out when no current snapshot is found.
    if (cur >= 0) {
        text += "CurrentSnapshotName=" + quote(m.snapshots[cur].name) + "\n";
        text += "CurrentSnapshotUUID=" + quote(m.snapshots[cur].uuid) + "\n";
        text += "CurrentSnapshotNode=" + quote(current_node) + "\n";
    }
    return text;
}

int cmd_snapshot(SIM_CONTEXT& ctx) {
    if (ctx.args.size() < 3) return syntax_error(ctx, "Not enough parameters");
    const std::string ref = ctx.args[1];
    const std::string action = ctx.args[2];
    OPTIONS options;
    std::vector<std::string> positional;
    int status = 0;
    std::vector<OPTION_SPEC> specs;
    size_t wanted = 0;
    if (action == "take") {
        specs = {{"--description", 1}, {"-d", 1}, {"--live", 0}, {"--uniquename", 1}};
        wanted = 1;
    } else if (action == "list") {
        specs = {{"--details", 0}, {"--machinereadable", 0}};
    } else if (action == "delete" || action == "restore") {
        wanted = 1;
    } else if (action != "restorecurrent") {
        return syntax_error(ctx, "Invalid parameter '" + action + "'");
    }
    // Options begin after the command, the VM and the action. "list" and "restorecurrent" take no
    // further name, so wanted is still 0 for them.
    if (!parse_options(ctx, ctx.args, 3, specs, options, positional, status)) return status;
    if (positional.size() != wanted) return syntax_error(ctx, "Incorrect number of parameters");

    std::string settings, name;
    if (action == "list") {
        MachineSession s(ctx, ref);
        if (!s.found) return machine_not_found(ref, "VBoxManageSnapshot.cpp", 557);
        if (s.machine.snapshots.empty()) return no_snapshots();
        out(option_value(options, "--machinereadable") ? snapshot_tree_machine_readable(s.machine)
                                                       : snapshot_tree(s.machine));
        return EXIT_OK;
    }

    if (action == "take") {
        std::string before, during;
        SNAPSHOT_RECORD snap;
        double seconds = 0;
        {
            MachineSession s(ctx, ref);
            if (!s.found) return machine_not_found(ref, "VBoxManageSnapshot.cpp", 557);
            MACHINE& m = s.machine;
            before = s.state();
            // Refuses the states between two others, such as "starting" or "saving", where an
            // online VM is neither running nor paused. A machine that is not online passes.
            if (before != "running" && before != "paused" && s.online()) {
                return com_error(std::string("Cannot take a snapshot of the machine while it is "
                                             "changing the state (machine state: ") +
                                     log_name(before) + ")",
                                 0x80bb0002, "SessionMachine", "IMachine", false,
                                 "TakeSnapshot(...)", 0, "");
            }
            during = before == "running"  ? "livesnapshotting"
                     : before == "paused" ? "onlinesnapshotting"
                                          : "snapshotting";
            // The uuid is chosen before the work starts, as it also serves as the mark by which
            // the end of this command, or settle_machine, recognises the operation.
            snap.uuid = make_uuid();
            snap.name = positional[0];
            const std::string* description = option_value(options, "--description");
            if (!description) description = option_value(options, "-d");
            if (description) snap.description = *description;
            snap.taken_at = real_wall_clock();
            begin_operation(m, "take", before, during, snap.uuid, s.online());
            m.set("op_name", snap.name);
            m.set("op_description", snap.description);
            m.set("op_taken_at", std::to_string(snap.taken_at));
            // From here on the take can be finished without this process, since the saved machine
            // holds its name, description and time along with the state to return to.
            save_machine(m);
            settings = m.settings_path;
            seconds = guest_setting(ctx, m.name(), "snapshot-seconds", 0.3);
        }
        make_directories(dirname_of(settings) + "/Snapshots");
        // The session's block has ended, so the VM can be seen and changed in its snapshot state
        // during this time, for example by a pause.
        sleep_seconds(seconds);
        update(ctx, settings, [&](MACHINE& m) {
            // Finished already if this command was taken for dead.
            if (m.get("op_snapshot") != snap.uuid) return;
            clear_operation(m);
            finish_snapshot_take(m, snap, before, during);
        });
        progress_bar();
        out("Snapshot taken. UUID: " + snap.uuid + "\n");
        return EXIT_OK;
    }

    if (action == "delete") {
        std::string during, before;
        SNAPSHOT_RECORD target;
        {
            MachineSession s(ctx, ref);
            if (!s.found) return machine_not_found(ref, "VBoxManageSnapshot.cpp", 557);
            MACHINE& m = s.machine;
            int index = find_snapshot(m, positional[0]);
            if (index < 0) {
                return com_error("Could not find a snapshot named '" + positional[0] + "'",
                                 0x80bb0001, "MachineWrap", "IMachine", true,
                                 "FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())",
                                 611, "VBoxManageSnapshot.cpp");
            }
            target = m.snapshots[index];
            // A snapshot with two or more children is refused. With one, its child moves up to its
            // parent; with none, it is simply removed.
            int children = 0;
            for (const auto& other : m.snapshots)
                if (other.parent == target.uuid) ++children;
            if (children > 1) {
                return com_error("Snapshot '" + target.name + "' of the machine '" + m.name() +
                                     "' has more than one child snapshot (" +
                                     std::to_string(children) + ")",
                                 0x80004005, "MachineWrap", "IMachine", true,
                                 "DeleteSnapshot(bstrSnapGuid.raw(), pProgress.asOutParam())", 634,
                                 "VBoxManageSnapshot.cpp");
            }
            before = s.state();
            during = before == "running"  ? "deletingsnapshotlive"
                     : before == "paused" ? "deletingsnapshotlivepaused"
                                          : "deletingsnapshot";
            begin_operation(m, "delete", before, during, target.uuid, s.online());
            // Kept with the operation so that settle_machine can join the child to the right
            // parent if this command dies.
            m.set("op_parent", target.parent);
            save_machine(m);
            settings = m.settings_path;
        }
        out("Deleting snapshot '" + target.name + "' (" + target.uuid + ")\n");
        fflush(stdout);
        sleep_seconds(0.1);
        update(ctx, settings, [&](MACHINE& m) {
            // The same test as for a take: if the operation was already finished or dropped,
            // op_snapshot no longer holds this uuid and nothing is done twice.
            if (m.get("op_snapshot") != target.uuid) return;
            clear_operation(m);
            finish_snapshot_delete(m, target.uuid, target.parent, before, during);
        });
        progress_bar();
        return EXIT_OK;
    }

    // restore, restorecurrent
    MachineSession s(ctx, ref);
    // A restore does all its work in one session and saves once at the end, so it records no
    // operation for settle_machine.
    if (!s.found) return machine_not_found(ref, "VBoxManageSnapshot.cpp", 557);
    MACHINE& m = s.machine;
    if (m.snapshots.empty()) return no_snapshots();
    // The snapshot is looked up before the state is tested, so an unknown name is reported as such
    // even while the VM is running.
    int index = action == "restorecurrent" ? find_snapshot(m, m.get("current_snapshot"))
                                           : find_snapshot(m, positional[0]);
    if (index < 0) {
        if (action == "restorecurrent") return no_snapshots();
        return com_error("Could not find a snapshot named '" + positional[0] + "'", 0x80bb0001,
                         "MachineWrap", "IMachine", true,
                         "FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())", 611,
                         "VBoxManageSnapshot.cpp");
    }
    // A copy, so the values used below do not depend on the machine's list while the machine is
    // being changed.
    const SNAPSHOT_RECORD snap = m.snapshots[index];
    if (s.online()) {
        return com_error(std::string("Cannot delete the current state of the running machine "
                                     "(machine state: ") +
                             log_name(s.state()) + ")",
                         0x80bb0002, "SessionMachine", "IMachine", true,
                         "RestoreSnapshot(pSnapshot, pProgress.asOutParam())", 683,
                         "VBoxManageSnapshot.cpp");
    }
    out("Restoring snapshot '" + snap.name + "' (" + snap.uuid + ")\n");
    // Only the guest's seconds are kept in a snapshot. The other progress fields go back to those
    // of a new GUEST_PROGRESS.
    GUEST_PROGRESS progress;
    progress.guest_seconds = snap.progress;
    save_progress(m.progress_path(), progress);
    // The next take will hang from this snapshot, which is how a second branch of the tree comes
    // about.
    m.set("current_snapshot", snap.uuid);
    // The settings come back as they were, shared folders among them.
    m.shared_folders = snap.shared_folders;
    // An online snapshot comes back as "saved", so the next startvm goes through "restoring" and
    // not "starting".
    set_machine_state(m, snap.online ? "saved" : "poweroff");
    save_machine(m);
    progress_bar();
    return EXIT_OK;
}

// ---------------------------------------------------------------- debugvm

int cmd_debugvm(SIM_CONTEXT& ctx) {
    // Prints the VM's network counters as XML, taken from the progress file and not from the
    // process itself, so a paused VM can be asked too.
    if (ctx.args.size() < 3) return syntax_error(ctx, "Not enough parameters");
    const std::string ref = ctx.args[1];
    const std::string action = ctx.args[2];
    if (action != "statistics") return syntax_error(ctx, "Invalid parameter '" + action + "'");
    OPTIONS options;
    std::vector<std::string> positional;
    int status = 0;
    if (!parse_options(ctx, ctx.args, 3,
                       {{"--pattern", 1}, {"--reset", 0}, {"--descriptions", 0}, {"-d", 0}},
                       options, positional, status))
        return status;
    if (!positional.empty()) return syntax_error(ctx, "Invalid parameter '" + positional[0] + "'");
    MachineSession s(ctx, ref);
    if (!s.found) return machine_not_found(ref, "VBoxManageDebugVM.cpp", 1190);
    if (!s.online()) return not_running(s.machine.name());
    if (option_value(options, "--reset")) return EXIT_OK;
    GUEST_PROGRESS progress;
    load_progress(s.machine.progress_path(), progress);
    const std::string* pattern = option_value(options, "--pattern");
    std::vector<std::string> patterns;
    if (pattern) {
        size_t start = 0;
        while (true) {
            size_t bar = pattern->find('|', start);
            // Splits the pattern at each bar: "a|b" gives "a" and "b". After the last bar the
            // computed length is far beyond the end, and substr() cuts it to what is left.
            patterns.push_back(pattern->substr(start, bar - start));
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
    }
    struct COUNTER {
        const char* name;
        double value;
        const char* unit;
    };
    const COUNTER counters[] = {
        {"/Devices/e1000#0/ReceiveBytes", progress.bytes_received, "bytes"},
        {"/Devices/e1000#0/TransmitBytes", progress.bytes_sent, "bytes"},
    };
    // A machine without a "nic1" value counts as having a NAT card. With "none" no counter is
    // printed, and the Statistics element stays empty.
    bool has_nic = s.machine.get("nic1", "nat") != "none";
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n";
    for (const auto& c : counters) {
        if (!has_nic) continue;
        // Without a pattern every counter matches; otherwise one matching part is enough.
        bool match = patterns.empty();
        for (const auto& p : patterns)
            if (glob_match(p.c_str(), c.name)) match = true;
        if (!match) continue;
        char line[256];
        // The counters are doubles, and "%.0f" prints them as whole numbers without an exponent,
        // however large they are.
        snprintf(line, sizeof line, "<Counter c=\"%.0f\" unit=\"%s\" name=\"%s\"/>\n", c.value,
                 c.unit, c.name);
        text += line;
    }
    text += "</Statistics>\n\n";
    out(text);
    return EXIT_OK;
}
