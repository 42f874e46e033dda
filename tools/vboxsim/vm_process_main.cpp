// The VM process of the simulator: started detached by "startvm", it writes
// the VM's VBox.log, runs the simulated guest and records its progress, until
// it is powered off, powers itself off, or crashes.
//
// Usage: vboxsim-vm HOME SETTINGS_FILE

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "floppy/floppy_io.h"
#include "os/clock.h"
#include "sim_faults.h"
#include "sim_profile.h"
#include "sim_state.h"
#include "sim_text.h"

namespace {

std::atomic<int> g_stop{0};    // SIGTERM: power off or save state
std::atomic<int> g_button{0};  // SIGUSR1: ACPI power button

void on_term(int) {
    g_stop = 1;
}
void on_button(int) {
    g_button = 1;
}

struct GUEST_CONFIG {
    double cpu_share = 0.05;     // share of one CPU the guest burns
    double run_for = 0;          // guest seconds until it powers itself off (0: never)
    double crash_after = 0;      // guest seconds until the VM process dies
    double guru_after = 0;       // guest seconds until a guru meditation
    double oom_after = -1;       // guest seconds until EXIT_OUT_OF_MEMORY is logged
    double work_seconds = 3600;  // guest seconds that make fraction 1
    double log_interval = 10;    // guest seconds between progress lines
    double boot_seconds = 0.2;   // guest seconds in "starting" before "running"
    double net_rate = 1000;      // bytes received per guest second while connected
    std::string fraction_file = "fraction_done.txt";
    std::string log_text;  // a line the guest also logs with each progress line
    int log_burst = 0;     // lines of chatter the guest logs with each progress line
};

double number(const std::map<std::string, std::string>& config, const char* key, double fallback) {
    auto it = config.find(key);
    double value = 0;
    return it != config.end() && parse_double(it->second, value) ? value : fallback;
}

GUEST_CONFIG read_guest_config(const std::string& home, const std::string& name,
                               const std::vector<FAULT_RULE>& faults) {
    auto config = load_guest_config(home, name);
    GUEST_CONFIG g;
    g.cpu_share = number(config, "cpu", g.cpu_share);
    g.run_for = number(config, "run-for", g.run_for);
    g.crash_after = number(config, "crash-after", g.crash_after);
    g.guru_after = number(config, "guru-after", g.guru_after);
    g.oom_after = number(config, "oom-after", g.oom_after);
    g.work_seconds = number(config, "work-seconds", g.run_for > 0 ? g.run_for : g.work_seconds);
    g.log_interval = number(config, "log-interval", g.log_interval);
    g.boot_seconds = number(config, "boot-seconds", g.boot_seconds);
    g.net_rate = number(config, "net-rate", g.net_rate);
    auto text = config.find("log-text");
    if (text != config.end()) g.log_text = unescape_text(text->second);
    g.log_burst = static_cast<int>(number(config, "log-burst", 0));
    auto f = config.find("fraction-file");
    if (f != config.end() && !f->second.empty()) g.fraction_file = f->second;
    if (const FAULT_RULE* oom = find_fault(faults, "oom-after")) {
        if (!oom->args.empty()) g.oom_after = atof(oom->args[0].c_str());
    }
    if (g.cpu_share < 0) g.cpu_share = 0;
    if (g.cpu_share > 1) g.cpu_share = 1;
    if (g.log_interval <= 0) g.log_interval = 10;
    if (g.work_seconds <= 0) g.work_seconds = 1;
    return g;
}

class VmProcess {
  public:
    VmProcess(const std::string& home, const std::string& settings)
        : home_(home), settings_(settings) {}

    int run();

  private:
    void log(const std::string& text) { append_vm_log(machine_, text); }
    void guest_log(const std::string& text) { log("VMMDev: Guest Log: " + text); }
    // Applies change to the settings under the home lock, if the machine is
    // still ours (its pid is ours).
    void update_state(const std::string& state, bool launched, const std::string& error = "");
    void write_header();
    // text: the error the marker stands for; empty for the usual one.
    int fail_start(const std::string& marker, const std::string& text = "");
    void rotate_logs();
    void check_floppy();
    void write_fraction(double fraction);
    void reload_settings();
    void shut_down(bool save_state);
    void idle_until_stopped() {
        for (int i = 0; !g_stop; ++i) {
            usleep(20000);
            if (i % 25 == 0) reload_settings();
        }
    }

    std::string home_;
    std::string settings_;
    MACHINE machine_;
    std::vector<FAULT_RULE> faults_;
    SIM_PROFILE profile_;
    GUEST_CONFIG guest_;
    GUEST_PROGRESS progress_;
    double opened_ = 0;
    bool cable_ = true;
    double cap_ = 1.0;
    std::string floppy_path_;
    int missing_settings_ = 0;
    std::set<size_t> state_words_logged_;  // the "state-word" rules already logged
};

void VmProcess::update_state(const std::string& state, bool launched, const std::string& error) {
    HomeLock lock(home_);
    MACHINE m;
    if (!load_machine(settings_, m)) return;
    int recorded = atoi(m.get("pid", "0").c_str());
    if (recorded != 0 && recorded != getpid()) return;
    if (!state.empty()) set_machine_state(m, state);
    if (launched) m.set("launch", error.empty() ? "up" : "failed");
    if (!error.empty()) m.set("launch_error", error);
    if (state == "poweroff" || state == "saved" || state == "aborted") m.set("pid", "0");
    save_machine(m);
    machine_ = m;
}

void VmProcess::rotate_logs() {
    std::string base = machine_.log_folder() + "/VBox.log";
    for (int i = 3; i >= 1; --i) {
        std::string from = i == 1 ? base : base + "." + std::to_string(i - 1);
        rename(from.c_str(), (base + "." + std::to_string(i)).c_str());
    }
}

void VmProcess::write_header() {
    const std::string r = profile_.revision;
    log("VirtualBox VM " + profile_.version() + " r" + r +
        " linux.amd64 (Jan 16 2024 10:14:46) release log");
    log("Log opened " + iso_time_z(real_wall_clock()));
    log("Build Type: release");
    log("OS Product: Linux");
    log("OS Release: 5.15.0-91-generic");
    log("OS Version: #101-Ubuntu SMP Tue Nov 14 13:30:08 UTC 2023");
    log("DMI Product Name: Standard PC (i440FX + PIIX, 1996)");
    log("Host RAM: 15894MB (15.5GB) total, 11230MB (10.9GB) available");
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    log(std::string("Executable: ") + exe);
    log("Process ID: " + std::to_string(getpid()));
    log("Package type: LINUX_64BITS_GENERIC");
    log("Installed Extension Packs:");
    if (!has_oracle_pack(faults_, profile_))
        log("  None installed!");
    else
        log("  " + profile_extpack_name(profile_) + " (Version: " + profile_.plain_version() +
            " r" + r + "; VRDE Module: " + profile_extpack_vrde_module(profile_) + ")");
    log("Console: Machine state changed to '" +
        std::string(machine_.get("start_from") == "saved" ? "Restoring" : "Starting") + "'");
}

// The power-up failure a marker stands for, logged the way the VM reports it.
int VmProcess::fail_start(const std::string& marker, const std::string& error) {
    static const std::pair<const char*, const char*> texts[] = {
        {"VERR_VMX_NO_VMX", "VT-x is not available"},
        {"VERR_SVM_NO_SVM", "AMD-V is not available"},
        {"VERR_SVM_IN_USE",
         "VirtualBox can't enable the AMD-V extension. Please disable the KVM kernel extension, "
         "recompile your kernel and reboot"},
        {"VERR_VMX_IN_VMX_ROOT_MODE",
         "VirtualBox can't operate in VMX root mode. Please disable the KVM kernel extension, "
         "recompile your kernel and reboot"},
        {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VT-x is disabled in the BIOS"},
        {"VERR_VMX_MSR_VMXON_DISABLED", "VT-x is disabled in the BIOS for all CPU modes"},
        {"VERR_VMX_MSR_SMX_VMXON_DISABLED", "VT-x is disabled in the BIOS for SMX mode"},
        {"VERR_SVM_DISABLED", "AMD-V is disabled in the BIOS (or by the host OS)"},
        {"VERR_NO_MEMORY", "Failed to allocate memory for the virtual machine"},
        {"VERR_VM_DRIVER_NOT_INSTALLED",
         "The VirtualBox Linux kernel driver is either not loaded or not set up correctly. Please "
         "try setting it up again by executing '/sbin/vboxconfig' as root"},
        {"VERR_EM_NO_MEMORY",
         "Unable to allocate and lock memory. The virtual machine will be "
         "paused. Please close applications to free up memory or close the "
         "VM"},
    };
    std::string text = "Power up failed";
    for (const auto& t : texts)
        if (marker == t.first) text = t.second;
    if (!error.empty()) text = error;
    text += " (" + marker + ")";
    if (marker == "VERR_SVM_IN_USE" || marker == "VERR_VMX_IN_VMX_ROOT_MODE") text += ".";
    log("VMSetError: " + text);
    log("ERROR [COM]: aRC=NS_ERROR_FAILURE (0x80004005) aIID={872da645-4a9b-1727-bee2-"
        "5585105b9eed} aComponent={ConsoleWrap} aText={" +
        text +
        "}, preserve=false "
        "aResultDetail=-4009");
    log("Console: Machine state changed to 'PoweredOff'");
    log("Power up failed (vrc=" + marker + ", rc=NS_ERROR_FAILURE (0X80004005))");
    update_state("poweroff", true, text);
    return 1;
}

void VmProcess::reload_settings() {
    MACHINE m;
    if (!load_machine(settings_, m)) {
        // The settings went away under a running VM (a test removed its
        // folder): nobody can stop this process any more, so it ends itself.
        if (++missing_settings_ >= 4) _exit(3);
        return;
    }
    missing_settings_ = 0;
    cable_ = m.get("cableconnected1", "on") == "on" && m.get("nic1", "nat") != "none";
    double cap = atof(m.get("cpuexecutioncap", "100").c_str());
    cap_ = cap >= 1 && cap <= 100 ? cap / 100.0 : 1.0;
    floppy_path_.clear();
    for (const auto& a : m.attachments)
        if (a[3] == "fdd" && !a[5].empty()) floppy_path_ = a[5];
    machine_.values["log_opened"] = m.get("log_opened");
    machine_.shared_folders = m.shared_folders;
}

// A well-behaved guest keeps the user's credentials out of its log: the value
// of a key line or an element that carries one is shown masked.
std::string masked_credentials(const std::string& line) {
    for (const char* key : {"AUTHENTICATOR=", "PASSWD=", "PASSWORD="}) {
        size_t at = line.find(key);
        if (at != std::string::npos) return line.substr(0, at + strlen(key)) + "***";
    }
    for (const char* tag : {"authenticator", "http_user_passwd", "socks5_user_passwd"}) {
        std::string open = std::string("<") + tag + ">";
        size_t at = line.find(open);
        if (at == std::string::npos) continue;
        size_t close = line.find(std::string("</") + tag + ">", at);
        return line.substr(0, at + open.size()) + "***" +
               (close == std::string::npos ? "" : line.substr(close));
    }
    return line;
}

void VmProcess::check_floppy() {
    if (floppy_path_.empty()) return;
    int fd = open(floppy_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    unsigned char flag = 0;
    ssize_t got = pread(fd, &flag, 1, FLOPPY_IMAGE_SIZE - 2);  // host-to-guest control byte
    close(fd);
    if (got != 1 || flag != 1) return;
    FloppyIO channel(floppy_path_.c_str(), F_GUEST_SIDE | F_NOCREATE | F_KEEP_IMAGE);
    std::string text;
    if (!channel.is_usable() || channel.take_message(text) < 0) {
        guest_log("floppyio: read failed: " + channel.error_text);
        return;
    }
    guest_log("floppyio: received " + std::to_string(text.size()) + " bytes");
    for (const auto& line : split_lines(text)) guest_log("floppyio> " + masked_credentials(line));
    write_file_atomic(machine_.folder() + "/vboxsim-floppy-received", text);
}

void VmProcess::write_fraction(double fraction) {
    if (machine_.shared_folders.empty()) return;
    char text[64];
    snprintf(text, sizeof text, "%.6f\n", fraction);
    write_file_atomic(machine_.shared_folders[0][1] + "/" + guest_.fraction_file, text);
}

void VmProcess::shut_down(bool save_state) {
    save_progress(machine_.progress_path(), progress_);
    // The way there (suspending and saving, or powering off) is logged by
    // whoever started it: the command, or the guest.
    if (save_state) {
        log("Changing the VM state from 'SAVING' to 'SUSPENDED'");
        log("Changing the VM state from 'SUSPENDED' to 'POWERING_OFF'");
        log("Changing the VM state from 'POWERING_OFF' to 'OFF'");
        log("Console: Machine state changed to 'Saved'");
        update_state("saved", false);
    } else {
        log("Changing the VM state from 'POWERING_OFF' to 'OFF'");
        log("Console: Machine state changed to 'PoweredOff'");
        update_state("poweroff", false);
    }
}

// Busy for share of the tick, asleep for the rest (real time: the CPU time a
// host sees does not scale with the test clock).
void burn(double tick, double share) {
    double busy = tick * share;
    double start = real_wall_clock();
    if (busy > 0) {
        volatile double sink = 0;
        while (real_wall_clock() - start < busy) {
            for (int i = 0; i < 2000; ++i) sink = sink + std::sqrt(static_cast<double>(i));
        }
    }
    double rest = tick - (real_wall_clock() - start);
    if (rest > 0) usleep(static_cast<useconds_t>(rest * 1e6));
}

int VmProcess::run() {
    faults_ = load_faults(home_);
    profile_ = load_profile(faults_);
    {
        HomeLock lock(home_);
        if (!load_machine(settings_, machine_)) return 2;
        int recorded = atoi(machine_.get("pid", "0").c_str());
        if (recorded != 0 && recorded != getpid()) return 2;
        // The launch was dropped: its startvm died before this process began.
        if (recorded == 0 && machine_.get("launch") != "pending") return 2;
        make_directories(machine_.log_folder());
        rotate_logs();
        opened_ = real_wall_clock();
        char text[64];
        snprintf(text, sizeof text, "%.6f", opened_);
        machine_.set("log_opened", text);
        machine_.set("pid", std::to_string(getpid()));
        save_machine(machine_);
    }
    guest_ = read_guest_config(home_, machine_.name(), faults_);
    load_progress(machine_.progress_path(), progress_);
    progress_.bytes_received = 0;  // device counters start with each VM process
    progress_.bytes_sent = 0;
    reload_settings();
    write_header();

    if (const FAULT_RULE* failure = find_fault(faults_, "start-failure"))
        return fail_start(failure->args.empty() ? "VERR_NO_MEMORY" : failure->args[0]);
    if (driver_missing(faults_)) return fail_start("VERR_VM_DRIVER_NOT_INSTALLED");
    // From 7.2.6 the remote-desktop server is in the base package, not in the
    // extension pack: a VM that asks the pack for it does not power up.
    if (profile_.at_least(7, 2, 6) && has_oracle_pack(faults_, profile_) &&
        machine_.get("vrde", "off") == "on" && machine_.get("vrdeextpack", "default") == "default")
        return fail_start("VERR_GENERAL_FAILURE",
                          "Failed to launch the Remote Desktop Extension server");

    bool restoring = machine_.get("start_from") == "saved";
    if (const FAULT_RULE* never = find_fault(faults_, "never-running")) {
        // The VM may also be held in another state word, such as "restoring".
        update_state(never->args.empty() ? "" : never->args[0], true);
        idle_until_stopped();
        shut_down(false);
        return 0;
    }
    sleep_seconds(restoring ? guest_.boot_seconds / 2 : guest_.boot_seconds);
    log("Changing the VM state from '" + std::string(restoring ? "LOADING" : "POWERING_ON") +
        "' to 'RUNNING'");
    log("Console: Machine state changed to 'Running'");
    update_state("running", true);
    log("VBoxHeadless: starting event loop");
    if (!restoring) guest_log("BIOS: VirtualBox " + profile_.version());
    guest_log(restoring
                  ? "vboxsim: guest resumed at " + std::to_string(progress_.guest_seconds) + " s"
                  : "vboxsim: guest booted, work done so far " +
                        std::to_string(progress_.guest_seconds) + " s");

    const double tick = 0.02;  // real seconds
    const double speedup = clock_speedup();
    double last = real_wall_clock();
    double next_save = last, next_reload = last + 0.5;
    double next_log = progress_.guest_seconds + guest_.log_interval;
    bool oom_done = guest_.oom_after >= 0 && progress_.guest_seconds >= guest_.oom_after;
    while (true) {
        burn(tick, guest_.cpu_share * cap_);
        double now = real_wall_clock();
        // A gap much longer than a tick is time spent stopped (paused).
        double dt = std::min(now - last, 0.1) * speedup;
        last = now;
        progress_.guest_seconds += dt;
        if (cable_) {
            progress_.bytes_received += guest_.net_rate * dt;
            progress_.bytes_sent += guest_.net_rate * dt / 2;
        }
        double g = progress_.guest_seconds;
        if (g >= next_log) {
            double fraction = std::min(1.0, g / guest_.work_seconds);
            char text[128];
            snprintf(text, sizeof text, "vboxsim: progress %.4f, guest time %.1f s", fraction, g);
            guest_log(text);
            if (!guest_.log_text.empty()) guest_log(guest_.log_text);
            for (int i = 1; i <= guest_.log_burst; ++i) {
                guest_log("vboxsim: chatter " + std::to_string(i) + " of " +
                          std::to_string(guest_.log_burst));
            }
            write_fraction(fraction);
            next_log = g + guest_.log_interval;
        }
        // A "state-word" rule stands for a state the VM goes through: it says
        // so in its log, as it does for every change.
        for (size_t i = 0; i < faults_.size(); ++i) {
            const FAULT_RULE& rule = faults_[i];
            double after = 0;
            if (rule.kind != "state-word" || rule.args.size() < 2 || state_words_logged_.count(i) ||
                !parse_double(rule.args[1], after) || g < after)
                continue;
            state_words_logged_.insert(i);
            // Saved first: showvminfo serves the word from the saved progress.
            save_progress(machine_.progress_path(), progress_);
            log("Console: Machine state changed to '" + rule.args[0] + "'");
        }
        if (!oom_done && guest_.oom_after >= 0 && g >= guest_.oom_after) {
            guest_log("EXIT_OUT_OF_MEMORY");
            oom_done = true;
        }
        if (now >= next_save) {
            save_progress(machine_.progress_path(), progress_);
            next_save = now + 0.1;
        }
        if (now >= next_reload) {
            reload_settings();
            check_floppy();
            next_reload = now + 0.5;
        }
        if (guest_.crash_after > 0 && g >= guest_.crash_after) {
            save_progress(machine_.progress_path(), progress_);
            raise(SIGKILL);
        }
        if (guest_.guru_after > 0 && g >= guest_.guru_after) {
            save_progress(machine_.progress_path(), progress_);
            log("!!! VCPU0: Guru Meditation -2701 (VERR_PAGE_TABLE_NOT_PRESENT)");
            log("Changing the VM state from 'RUNNING' to 'GURU_MEDITATION'");
            log("Console: Machine state changed to 'Stuck'");
            update_state("gurumeditation", false);
            idle_until_stopped();
            shut_down(false);
            return 0;
        }
        if (g_stop) {
            MACHINE m;
            bool saving = load_machine(settings_, m) && m.get("state") == "saving";
            shut_down(saving);
            return 0;
        }
        if (g_button || (guest_.run_for > 0 && g >= guest_.run_for)) {
            write_fraction(std::min(1.0, g / guest_.work_seconds));
            guest_log(g_button ? "vboxsim: ACPI power button, shutting down"
                               : "vboxsim: work complete, powering off");
            log("Changing the VM state from 'RUNNING' to 'POWERING_OFF'");
            log("Console: Machine state changed to 'Stopping'");
            update_state("stopping", false);
            shut_down(false);
            return 0;
        }
    }
}

}  // namespace

// A VM process whose settings vanished (a test removed its folder) can no
// longer be stopped by anyone; a paused one cannot even notice. A small
// watcher process ends it then, and ends itself with the VM process.
void start_watcher(const std::string& settings) {
    pid_t vm = getpid();
    pid_t watcher = fork();
    if (watcher != 0) return;
    prctl(PR_SET_NAME, "vboxsim-watch", 0, 0, 0);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    int missing = 0;
    while (getppid() == vm) {
        sleep(1);
        struct stat st;
        missing = stat(settings.c_str(), &st) == 0 ? 0 : missing + 1;
        if (missing >= 3) {
            kill(vm, SIGCONT);
            kill(vm, SIGKILL);
            break;
        }
    }
    _exit(0);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: vboxsim-vm HOME SETTINGS_FILE\n");
        return 2;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_term;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    action.sa_handler = on_button;
    sigaction(SIGUSR1, &action, nullptr);
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_IGN);  // the watcher is reaped automatically
    start_watcher(argv[2]);
    VmProcess vm(argv[1], argv[2]);
    return vm.run();
}
