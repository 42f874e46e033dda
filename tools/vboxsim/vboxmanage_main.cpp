// The simulated VBoxManage: records the call, applies the home's fault rules
// and runs the command against the state under the VirtualBox user home.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/clock.h"
#include "sim_text.h"
#include "vboxmanage.h"

namespace {

// Logs the arguments after the program name as one line, each escaped and put in quotes, so an
// argument with spaces stays apart from its neighbours: list vms becomes "list" "vms". A call
// without arguments leaves an empty line.
void record_call(const std::string& home, int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ' ';
        line += '"' + escape_text(argv[i]) + '"';
    }
    append_file(home + "/vboxsim-calls.log", line + "\n");
}

// Writes the opening lines of the service log only when the file does not exist yet. Later calls
// leave it alone, so lines that other code has appended stay below the header.
void ensure_service_log(const SIM_CONTEXT& ctx) {
    std::string path = ctx.home + "/VBoxSVC.log";
    if (path_exists(path)) return;
    double now = real_wall_clock();
    std::string text = "00:00:00.000335 main     VirtualBox XPCOM Server " + ctx.version + " r" +
                       ctx.revision + " linux.amd64 (Jan 16 2024 10:14:46) release log\n" +
                       "00:00:00.000336 main     Log opened " + iso_time_z(now) + "\n" +
                       "00:00:00.000337 main     Build Type: release\n" +
                       "00:00:00.000340 main     OS Product: Linux\n" +
                       "00:00:00.000421 main     Home directory: '" + ctx.home + "'\n";
    append_file(path, text);
}

// The action word of commands whose faults can be aimed at one action.
std::string action_of(const std::vector<std::string>& args) {
    if (args.empty()) return "";
    const std::string& c = args[0];
    // These commands name the target first and the action second, so controlvm vm1 poweroff gives
    // "poweroff". A call too short to have an action gives an empty string.
    if (c == "controlvm" || c == "snapshot" || c == "debugvm" || c == "bandwidthctl")
        return args.size() > 2 ? args[2] : "";
    // Here the word right after the command decides: sharedfolder add vm1 gives "add" and list vms
    // gives "vms".
    if (c == "list" || c == "sharedfolder" || c == "closemedium")
        return args.size() > 1 ? args[1] : "";
    return "";
}

// Prints bytes bytes of filler lines on stdout, or lines without end for 0
// (until the reader goes away).
void print_flood(long long bytes) {
    // The block grows by whole lines of 54 bytes until it reaches 64 KiB, which makes 1214 lines
    // or 65556 bytes.
    std::string block;
    while (block.size() < 65536) block += "vboxsim: flood of output, line after line after line.\n";
    // With bytes at 0 the first half of the condition holds forever and left no longer matters. A
    // negative count writes nothing.
    for (long long left = bytes; bytes == 0 || left > 0;) {
        // The last write is cut to what is left, possibly in the middle of a line: 100000 bytes go
        // out as 65556 and then 34444.
        size_t n = bytes == 0 || left >= static_cast<long long>(block.size())
                       ? block.size()
                       : static_cast<size_t>(left);
        // A short write means stdout takes no more, and this is the one way out of the endless
        // case.
        if (fwrite(block.data(), 1, n, stdout) != n) break;
        left -= static_cast<long long>(n);
    }
    fflush(stdout);
}

// Turns the code text of a fail rule into the matching error output and returns the exit status
// for main. The words tested below select fixed scenarios; other text is read as a hexadecimal
// result code. The command itself never runs.
int injected_failure(const SIM_CONTEXT& ctx, const std::string& code_text) {
    const std::vector<std::string>& a = ctx.args;
    append_file(ctx.home + "/VBoxSVC.log",
                log_stamp(0) + " main     vboxsim: injected failure '" + code_text + "' for '" +
                    (a.empty() ? std::string("--version") : a[0]) + "'\n");
    std::string command = a.empty() ? "" : a[0];
    // The machine name for the messages sits in the third word for sharedfolder (sharedfolder add
    // vm1) and in the second for the others. The commands list and closemedium name no machine, so
    // it stays empty for them.
    std::string vm;
    if (a.size() > 2 && (command == "sharedfolder"))
        vm = a[2];
    else if (a.size() > 1 && command != "list" && command != "closemedium")
        vm = a[1];
    if (code_text == "silent") return EXIT_FAIL;
    if (code_text == "lock") {
        // startvm reports a lock with its own wording and context, while the other commands share
        // the message of machine_locked.
        if (command == "startvm") {
            return com_error("The machine '" + vm +
                                 "' is already locked by a session (or being locked or unlocked)",
                             0x80bb0007, "MachineWrap", "IMachine", true,
                             "LaunchVMProcess(a->session, sessionType.raw(), "
                             "ComSafeArrayAsInParam(aBstrEnv), progress.asOutParam())",
                             727, "VBoxManageMisc.cpp");
        }
        return machine_locked(vm, "VBoxManageModifyVM.cpp", 641);
    }
    if (code_text == "unreachable") {
        error_lines(
            "Failed to create the VirtualBox object!\n"
            "Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed "
            "(extended info not available)\n"
            "Most likely, the VirtualBox COM server is not running or failed to start.");
        return EXIT_FAIL;
    }
    if (code_text == "terminated") {
        // The VM process ended before it wrote its log, as it does on a host
        // whose kernel driver is missing.
        return com_error("The virtual machine '" + vm +
                             "' has terminated unexpectedly during startup with exit code 1 (0x1)",
                         0x80004005, "MachineWrap", "IMachine", false);
    }
    if (code_text == "svc-race") {
        // As Linux builds print it when two first calls race to start the
        // service: the code is the generic failure's.
        error_lines(
            "Failed to create the VirtualBox object!\n"
            "Code NS_ERROR_FAILURE (0x80004005) - Operation failed (extended info not "
            "available)\n"
            "Most likely, the VirtualBox COM server is not running or failed to start.");
        return EXIT_FAIL;
    }
    if (code_text == "rpc") {
        return com_error("The RPC server is unavailable.", 0x800706ba, "MachineWrap", "IMachine",
                         true);
    }
    unsigned code = 0x80004005;
    // The word efail has to be caught before the conversion, because strtoul would read its first
    // three letters as the hex number 0xefa. Other text works with or without the 0x prefix:
    // 80bb0002 is reported as VBOX_E_INVALID_VM_STATE.
    if (code_text != "efail") code = static_cast<unsigned>(strtoul(code_text.c_str(), nullptr, 16));
    return com_error("The operation failed (simulated fault)", code, "MachineWrap", "IMachine",
                     true);
}

}  // namespace

// Writes by length, so null bytes in the text pass through. The text may stay in the stdout buffer
// until err or main flushes it.
void out(const std::string& text) {
    fwrite(text.data(), 1, text.size(), stdout);
}

void err(const std::string& text) {
    // Flushing stdout first keeps the two streams in the order they were written when both lead to
    // the same terminal or file.
    fflush(stdout);
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
}

// Puts the error prefix before each line of the text, so callers pass a multi-line message without
// prefixes. The lines are joined first and leave in a single err call.
void error_lines(const std::string& text) {
    std::string all;
    for (const auto& line : split_lines(text)) all += "VBoxManage: error: " + line + "\n";
    err(all);
}

void progress_bar() {
    // The bar goes to stderr, which keeps it out of the output that a caller parses from stdout.
    err("0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n");
}

// Gives the symbolic name that com_error prints before the number. A code without an entry comes
// back as its own hex text, so such a message shows the number twice, as in "code 0x80070002
// (0x80070002)".
std::string code_name(unsigned code) {
    switch (code) {
        case 0x80bb0001:
            return "VBOX_E_OBJECT_NOT_FOUND";
        case 0x80bb0002:
            return "VBOX_E_INVALID_VM_STATE";
        case 0x80bb0003:
            return "VBOX_E_VM_ERROR";
        case 0x80bb0004:
            return "VBOX_E_FILE_ERROR";
        case 0x80bb0005:
            return "VBOX_E_IPRT_ERROR";
        case 0x80bb0006:
            return "VBOX_E_PDM_ERROR";
        case 0x80bb0007:
            return "VBOX_E_INVALID_OBJECT_STATE";
        case 0x80bb0008:
            return "VBOX_E_HOST_ERROR";
        case 0x80bb0009:
            return "VBOX_E_NOT_SUPPORTED";
        case 0x80bb000a:
            return "VBOX_E_XML_ERROR";
        case 0x80bb000b:
            return "VBOX_E_INVALID_SESSION_STATE";
        case 0x80bb000c:
            return "VBOX_E_OBJECT_IN_USE";
        case 0x80004001:
            return "NS_ERROR_NOT_IMPLEMENTED";
        case 0x80004004:
            return "NS_ERROR_ABORT";
        case 0x80004005:
            return "NS_ERROR_FAILURE";
        case 0x80070005:
            return "E_ACCESSDENIED";
        case 0x80070057:
            return "NS_ERROR_INVALID_ARG";
        case 0x8000ffff:
            return "NS_ERROR_UNEXPECTED";
        case 0x80080005:
            return "CO_E_SERVER_EXEC_FAILURE";
        case 0x800706ba:
            return "RPC_S_SERVER_UNAVAILABLE";
        default: {
            char text[16];
            snprintf(text, sizeof text, "0x%x", code);
            return text;
        }
    }
}

// Builds the message, a Details line and, if context is not empty, a Context line, then prints
// them through error_lines. Without a context, line and file are ignored. It returns EXIT_FAIL in
// every case, so a command can return the call directly.
int com_error(const std::string& message, unsigned code, const std::string& component,
              const std::string& interface, bool callee, const std::string& context, int line,
              const std::string& file) {
    char hex[16];
    snprintf(hex, sizeof hex, "0x%x", code);
    std::string text = message + "\nDetails: code " + code_name(code) + " (" + hex +
                       "), component " + component + ", interface " + interface;
    if (callee) text += ", callee nsISupports";
    if (!context.empty())
        text +=
            "\nContext: \"" + context + "\" at line " + std::to_string(line) + " of file " + file;
    error_lines(text);
    return EXIT_FAIL;
}

int machine_not_found(const std::string& ref, const std::string& file, int line,
                      const std::string& call) {
    return com_error("Could not find a registered machine named '" + ref + "'", 0x80bb0001,
                     "VirtualBoxWrap", "IVirtualBox", true, call, line, file);
}

int machine_locked(const std::string& name, const std::string& file, int line) {
    return com_error(
        "The machine '" + name + "' is already locked for a session (or being unlocked)",
        0x80bb0007, "MachineWrap", "IMachine", true, "LockMachine(a->session, LockType_Write)",
        line, file);
}

// Unlike the COM errors above, this one is a single line without Details or Context.
int not_running(const std::string& name) {
    error_lines("Machine '" + name + "' is not currently running.");
    return EXIT_FAIL;
}

// Prints the error and also appends it to vboxsim-errors.log with the command's quoted arguments,
// in the form message :: "modifyvm" "vm1". Leading general options are missing there, since main
// has already dropped them. The result is EXIT_SYNTAX, not EXIT_FAIL.
int syntax_error(const SIM_CONTEXT& ctx, const std::string& message) {
    error_lines(message);
    std::string call;
    for (const auto& a : ctx.args) call += (call.empty() ? "\"" : " \"") + escape_text(a) + "\"";
    append_file(ctx.home + "/vboxsim-errors.log", message + " :: " + call + "\n");
    return EXIT_SYNTAX;
}

// Splits args from index begin into options and positional words, keeping their order. Both lists
// are appended to, not cleared. On false the error is already printed and status holds the exit
// code; on true status is untouched.
bool parse_options(const SIM_CONTEXT& ctx, const std::vector<std::string>& args, size_t begin,
                   const std::vector<OPTION_SPEC>& specs, OPTIONS& options,
                   std::vector<std::string>& positional, int& status) {
    for (size_t i = begin; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An empty string and a lone "-" count as positional words, not as options.
        if (arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        std::string name = arg;
        std::string inline_value;
        bool has_inline = false;
        size_t eq = arg.find('=');
        // Only the double-dash form is split, at the first equals sign: --name=a=b gives the name
        // --name and the value a=b.
        if (starts_with(arg, "--") && eq != std::string::npos) {
            name = arg.substr(0, eq);
            inline_value = arg.substr(eq + 1);
            has_inline = true;
        }
        const OPTION_SPEC* spec = nullptr;
        for (const auto& s : specs)
            if (name == s.name) spec = &s;
        // The release check comes before the spec check, so an option that the command knows is
        // still refused when the simulated release lacks it.
        if (!ctx.args.empty() && profile_rejects_option(ctx.profile, ctx.args[0], name)) {
            status = release_rejects_option(ctx, arg);
            return false;
        }
        if (!spec) {
            // 7.2 answers an unknown option as an option it dropped.
            status = ctx.profile.at_least(7, 2, 0) ? release_rejects_option(ctx, arg)
                                                   : syntax_error(ctx, "Unknown option: " + arg);
            return false;
        }
        if (spec->values == 0) {
            options.emplace_back(name, "");
        } else if (has_inline) {
            options.emplace_back(name, inline_value);
        } else if (i + 1 < args.size()) {
            // The next word is taken as the value whatever it looks like, so one that starts with
            // a dash, such as -1, is not read as an option. The increment keeps it from being
            // parsed again.
            options.emplace_back(name, args[++i]);
        } else {
            status = syntax_error(ctx, "Missing the value of option " + name);
            return false;
        }
    }
    return true;
}

// Returns the value of the last occurrence, so a repeated option overrides the earlier ones. Null
// means the option was not given, while a flag yields an empty string. The pointer leads into
// options and is valid only while that vector is unchanged.
const std::string* option_value(const OPTIONS& options, const std::string& name) {
    const std::string* found = nullptr;
    for (const auto& o : options)
        if (o.first == name) found = &o.second;
    return found;
}

int main(int argc, char** argv) {
    SIM_CONTEXT ctx;
    ctx.home = sim_home();
    // Recorded before the fault rules are loaded, so calls that are made to fail or hang appear in
    // the log too.
    record_call(ctx.home, argc, argv);
    ctx.faults = load_faults(ctx.home);
    // The profile is derived from the fault rules, so they must be loaded first; version and
    // revision then follow from the profile.
    ctx.profile = load_profile(ctx.faults);
    ctx.version = ctx.profile.version();
    ctx.revision = ctx.profile.revision;

    int i = 1;
    bool show_version = false;
    // General options count only before the command. The first other word ends the loop, and
    // everything from there on reaches the command unchanged, even a later -q.
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-q" || a == "--nologo") continue;
        if (a == "--version" || a == "-v" || a == "-V") {
            show_version = true;
            continue;
        }
        break;
    }
    for (; i < argc; ++i) ctx.args.push_back(argv[i]);

    if (find_fault(ctx.faults, "driver-warning")) out(profile_driver_banner(ctx.profile));
    // The version flag has effect only without a command: --version list runs list. A version rule
    // with an argument replaces the profile's version line.
    if (show_version && ctx.args.empty()) {
        const FAULT_RULE* v = find_fault(ctx.faults, "version");
        std::string text = v && !v->args.empty() ? v->args[0] : ctx.profile.version_line();
        // No command word exists here, so the rules are looked up under "--version" with an empty
        // action.
        const FAULT_RULE* hang = take_command_fault(ctx.home, ctx.faults, "hang", "--version", "");
        if (hang) sleep_seconds(atof(hang->args[1].c_str()));
        const FAULT_RULE* fail = take_command_fault(ctx.home, ctx.faults, "fail", "--version", "");
        if (fail) {
            int status = injected_failure(ctx, fail->args[1]);
            fflush(stdout);
            return status;
        }
        out(profile_version_warning(ctx.profile) + text + "\n");
        return EXIT_OK;
    }
    if (ctx.args.empty()) {
        out(profile_logo(ctx.profile) + "Usage:\n\n  VBoxManage [<general option>] <command>\n");
        return EXIT_SYNTAX;
    }
    // Must come before the fault handling, so that the line injected_failure appends lands below
    // the log header.
    ensure_service_log(ctx);

    const std::string command = ctx.args[0];
    const std::string action = action_of(ctx.args);
    // Hang, flood and fail are looked up one after another and can combine: a call may wait, then
    // print filler, then fail. In each rule args[1] holds the parameter: seconds, a byte count or
    // the failure code.
    const FAULT_RULE* hang = take_command_fault(ctx.home, ctx.faults, "hang", command, action);
    if (hang) sleep_seconds(atof(hang->args[1].c_str()));
    const FAULT_RULE* flood = take_command_fault(ctx.home, ctx.faults, "flood", command, action);
    // Text that is not a number becomes 0 in atoll, which asks print_flood for endless output.
    if (flood) print_flood(atoll(flood->args[1].c_str()));
    const FAULT_RULE* fail = take_command_fault(ctx.home, ctx.faults, "fail", command, action);
    if (fail) {
        int status = injected_failure(ctx, fail->args[1]);
        fflush(stdout);
        return status;
    }

    // Maps each command word to its handler by exact match. A new command needs an entry here, or
    // it ends in the invalid command error below. Two words share cmd_showhdinfo, so that handler
    // can tell them apart only through ctx.args[0].
    struct {
        const char* name;
        int (*run)(SIM_CONTEXT&);
    } const commands[] = {
        {"list", cmd_list},
        {"showvminfo", cmd_showvminfo},
        {"showhdinfo", cmd_showhdinfo},
        {"showmediuminfo", cmd_showhdinfo},
        {"createvm", cmd_createvm},
        {"registervm", cmd_registervm},
        {"unregistervm", cmd_unregistervm},
        {"modifyvm", cmd_modifyvm},
        {"storagectl", cmd_storagectl},
        {"storageattach", cmd_storageattach},
        {"bandwidthctl", cmd_bandwidthctl},
        {"sharedfolder", cmd_sharedfolder},
        {"closemedium", cmd_closemedium},
        {"startvm", cmd_startvm},
        {"controlvm", cmd_controlvm},
        {"snapshot", cmd_snapshot},
        {"debugvm", cmd_debugvm},
    };
    for (const auto& c : commands) {
        if (command == c.name) {
            int status = c.run(ctx);
            fflush(stdout);
            return status;
        }
    }
    // 7.2 prints the logo first, even under "-q", and the full usage after
    // the error.
    const bool with_usage = ctx.profile.at_least(7, 2, 0);
    if (with_usage) err(profile_logo(ctx.profile));
    // The logo, the error and the usage all go to stderr, and the call is also noted in
    // vboxsim-errors.log. Before 7.2 only the error line is printed.
    int status = syntax_error(ctx, "Invalid command '" + command + "'");
    if (with_usage) err("\nUsage:\n\n  VBoxManage [<general option>] <command>\n");
    return status;
}
