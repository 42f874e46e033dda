#pragma once

#include <map>
#include <string>
#include <vector>

// The simulator's persistent state, all under the VirtualBox user home:
//
//   vboxsim-registry        registered machines and media
//   vboxsim.lock            flock()ed around every read-modify-write
//   vboxsim-calls.log       one line per VBoxManage call (see README.md)
//   vboxsim-errors.log      one line per syntax error the tool reported
//   vboxsim-faults          fault rules written by tests (sim_faults.h)
//   vboxsim-guest           guest configuration written by tests
//   VBoxSVC.log             the service log
//
// Each machine's settings, state and snapshots live in its ".vbox" file; the
// guest's progress in "vboxsim-progress" beside it.

// VBOX_USER_HOME, else $HOME/.VirtualBox; created when missing.
std::string sim_home();

// Exclusive lock on the home's lock file for the lifetime of the object.
class HomeLock {
  public:
    explicit HomeLock(const std::string& home);
    ~HomeLock();
    HomeLock(const HomeLock&) = delete;
    HomeLock& operator=(const HomeLock&) = delete;

  private:
    int fd_;
};

struct REGISTRY_ENTRY {
    std::string kind;  // "vm", "hdd" or "fdd"
    std::string uuid;
    std::string path;
};

struct REGISTRY {
    std::vector<REGISTRY_ENTRY> entries;
};

bool load_registry(const std::string& home, REGISTRY& registry);
bool save_registry(const std::string& home, const REGISTRY& registry);
const REGISTRY_ENTRY* find_medium(const REGISTRY& registry, const std::string& kind,
                                  const std::string& path_or_uuid);

struct SNAPSHOT_RECORD {
    std::string uuid;
    std::string name;
    std::string parent;  // uuid, empty for a root
    std::string description;
    double taken_at = 0;
    double progress = 0;  // guest seconds when taken
    bool online = false;  // taken while the VM ran: restoring gives "saved"
    // The machine's shared folders when taken, which a restore brings back.
    std::vector<std::vector<std::string>> shared_folders;
};

struct MACHINE {
    std::string settings_path;                  // the .vbox file
    std::map<std::string, std::string> values;  // scalar settings and state
    // storage controllers: name, bus, chipset, port count, host I/O cache, bootable
    std::vector<std::vector<std::string>> controllers;
    // attachments: controller, port, device, type, medium uuid, medium path
    std::vector<std::vector<std::string>> attachments;
    std::vector<std::string> port_forwards;  // natpf1 rules
    // bandwidth groups: name, type, limit
    std::vector<std::vector<std::string>> bandwidth_groups;
    // shared folders: name, host path, readonly, automount
    std::vector<std::vector<std::string>> shared_folders;
    std::vector<SNAPSHOT_RECORD> snapshots;

    std::string get(const std::string& key, const std::string& fallback = "") const;
    void set(const std::string& key, const std::string& value) { values[key] = value; }
    std::string name() const { return get("name"); }
    std::string uuid() const { return get("uuid"); }
    std::string folder() const;
    std::string log_folder() const { return folder() + "/Logs"; }
    std::string progress_path() const { return folder() + "/vboxsim-progress"; }
};

bool load_machine(const std::string& settings_path, MACHINE& machine);
bool save_machine(const MACHINE& machine);

// Finds a registered machine by name or UUID and loads it.
bool find_machine(const std::string& home, const REGISTRY& registry, const std::string& ref,
                  MACHINE& machine);

// Machine state words that mean a VM process should be running.
bool state_is_online(const std::string& state);
// True when a simulator process (a VM process or a VBoxManage) still runs.
bool sim_process_alive(int pid);
// True when the machine's recorded VM process still runs (not a zombie).
bool vm_process_alive(const MACHINE& machine);
// Sets the state word and its change time.
void set_machine_state(MACHINE& machine, const std::string& state);
// A machine whose VM process died while online becomes "aborted" (saved).
// Returns true when the machine was changed.
bool settle_machine_state(MACHINE& machine);

// Guest progress, written by the VM process.
struct GUEST_PROGRESS {
    double guest_seconds = 0;
    double bytes_received = 0;
    double bytes_sent = 0;
};
bool load_progress(const std::string& path, GUEST_PROGRESS& progress);
bool save_progress(const std::string& path, const GUEST_PROGRESS& progress);

// Appends a line "HH:MM:SS.uuuuuu text" to the machine's VBox.log, timed from
// the log's opening (the "log_opened" value).
void append_vm_log(const MACHINE& machine, const std::string& text);

// The guest configuration for a machine name: "key value" lines of the file
// "vboxsim-guest", global lines first, then those of a "[name]" section.
std::map<std::string, std::string> load_guest_config(const std::string& home,
                                                     const std::string& machine_name);
