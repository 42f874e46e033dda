#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sim_faults.h"
#include "sim_profile.h"
#include "sim_state.h"

// Internals of the simulated VBoxManage, shared by its two source files.

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAIL = 1;    // every failed COM call
constexpr int EXIT_SYNTAX = 2;  // bad command line

struct SIM_CONTEXT {
    std::string home;
    std::vector<FAULT_RULE> faults;
    std::vector<std::string> args;  // after the global options
    SIM_PROFILE profile;            // the release imitated
    std::string version;            // "7.0.14", with a distribution's tag if any
    std::string revision;           // "161095"
};

// Settles what dead processes left: a VM process that died while online
// makes the machine "aborted"; a snapshot operation whose VBoxManage died is
// finished, as the service carries it on without its client. Returns true
// when the machine was changed.
bool settle_machine(MACHINE& machine);

// Opens the registry and a machine under the home lock, and settles it.
struct MachineSession {
    HomeLock lock;
    REGISTRY registry;
    MACHINE machine;
    bool found = false;

    MachineSession(const SIM_CONTEXT& ctx, const std::string& ref) : lock(ctx.home) {
        load_registry(ctx.home, registry);
        found = find_machine(ctx.home, registry, ref, machine);
        if (found && settle_machine(machine)) save_machine(machine);
    }
    std::string state() const { return machine.get("state", "poweroff"); }
    bool online() const { return state_is_online(state()); }
};

// The name the VM log and error texts give a state word ("poweroff":
// "PoweredOff"); "Unknown" for any other word.
const char* log_name(const std::string& state);

// stdout; stderr lines are flushed in order with stdout.
void out(const std::string& text);
void err(const std::string& text);
// Prefixes every line with "VBoxManage: error: ".
void error_lines(const std::string& text);
void progress_bar();

// Name of a COM status code as the Linux build prints it.
std::string code_name(unsigned code);

// A failed COM call: the message, "Details:" and (if context is not empty)
// "Context:" lines. Returns EXIT_FAIL.
int com_error(const std::string& message, unsigned code, const std::string& component,
              const std::string& interface, bool callee, const std::string& context = "",
              int line = 0, const std::string& file = "");
int machine_not_found(
    const std::string& ref, const std::string& file, int line,
    const std::string& call = "FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())");
int machine_locked(const std::string& name, const std::string& file, int line);
int not_running(const std::string& name);
// Prints the error, notes it in "vboxsim-errors.log"; returns EXIT_SYNTAX.
int syntax_error(const SIM_CONTEXT& ctx, const std::string& message);

// An option this release does not know: the logo and the command's usage,
// then "Unknown option: OPTION" (from 7.2: the error before the usage), all
// on stderr; noted in "vboxsim-errors.log". Returns EXIT_FAIL, as the real
// storagectl and modifyvm do (7.2's storagectl: EXIT_SYNTAX).
int release_rejects_option(const SIM_CONTEXT& ctx, const std::string& option);

// Parsed options: (name, values) in order, plus the positional arguments.
struct OPTION_SPEC {
    const char* name;
    int values;  // 0 for a flag, 1 for an option with a value
};
using OPTIONS = std::vector<std::pair<std::string, std::string>>;
// Accepts "--name value" and "--name=value". Returns false (after the syntax
// error) on an unknown option or a missing value.
bool parse_options(const SIM_CONTEXT& ctx, const std::vector<std::string>& args, size_t begin,
                   const std::vector<OPTION_SPEC>& specs, OPTIONS& options,
                   std::vector<std::string>& positional, int& status);
const std::string* option_value(const OPTIONS& options, const std::string& name);

// Snapshot tree as "snapshot list" prints it, and in machine-readable form.
std::string snapshot_tree(const MACHINE& machine);
std::string snapshot_tree_machine_readable(const MACHINE& machine);

// The commands; each returns the exit status.
int cmd_list(SIM_CONTEXT& ctx);
int cmd_showvminfo(SIM_CONTEXT& ctx);
int cmd_showhdinfo(SIM_CONTEXT& ctx);
int cmd_createvm(SIM_CONTEXT& ctx);
int cmd_registervm(SIM_CONTEXT& ctx);
int cmd_unregistervm(SIM_CONTEXT& ctx);
int cmd_modifyvm(SIM_CONTEXT& ctx);
int cmd_storagectl(SIM_CONTEXT& ctx);
int cmd_storageattach(SIM_CONTEXT& ctx);
int cmd_bandwidthctl(SIM_CONTEXT& ctx);
int cmd_sharedfolder(SIM_CONTEXT& ctx);
int cmd_closemedium(SIM_CONTEXT& ctx);
int cmd_startvm(SIM_CONTEXT& ctx);
int cmd_controlvm(SIM_CONTEXT& ctx);
int cmd_snapshot(SIM_CONTEXT& ctx);
int cmd_debugvm(SIM_CONTEXT& ctx);
