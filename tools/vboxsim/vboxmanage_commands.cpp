// The commands of the simulated VBoxManage.

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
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

namespace {

// Quotes a machine-readable value: backslash and double quote are escaped.
std::string mr_quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string os_description(const std::string& id) {
    static const std::pair<const char*, const char*> types[] = {
        {"Other", "Other/Unknown"},
        {"Other_64", "Other/Unknown (64-bit)"},
        {"Linux", "Other Linux (32-bit)"},
        {"Linux_64", "Other Linux (64-bit)"},
        {"Linux26", "Linux 2.6 / 3.x / 4.x / 5.x (32-bit)"},
        {"Linux26_64", "Linux 2.6 / 3.x / 4.x / 5.x (64-bit)"},
        {"Debian", "Debian (32-bit)"},
        {"Debian_64", "Debian (64-bit)"},
        {"Ubuntu", "Ubuntu (32-bit)"},
        {"Ubuntu_64", "Ubuntu (64-bit)"},
        {"Fedora", "Fedora (32-bit)"},
        {"Fedora_64", "Fedora (64-bit)"},
        {"RedHat", "Red Hat (32-bit)"},
        {"RedHat_64", "Red Hat (64-bit)"},
    };
    for (const auto& t : types)
        if (id == t.first) return t.second;
    return id;
}

bool is_on_off(const std::string& v) {
    return v == "on" || v == "off";
}

std::string default_machine_folder() {
    const char* home = getenv("HOME");
    return std::string(home && *home ? home : ".") + "/VirtualBox VMs";
}

void medium_file_error(const std::string& path) {
    com_error("Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)", 0x80bb0004,
              "MediumWrap", "IMedium", true,
              "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
              "fForceNewUuidOnOpen, pMedium.asOutParam())",
              187, "VBoxManageDisk.cpp");
}

long long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

std::string human_info(const MACHINE& m);
void inaccessible_listing(const REGISTRY_ENTRY& e);

}  // namespace

// ---------------------------------------------------------------- list

int cmd_list(SIM_CONTEXT& ctx) {
    OPTIONS options;
    std::vector<std::string> what;
    int status = 0;
    if (!parse_options(ctx, ctx.args, 1, {{"--long", 0}, {"-l", 0}, {"--sorted", 0}, {"-s", 0}},
                       options, what, status))
        return status;
    if (what.size() != 1) return syntax_error(ctx, "Missing or extra parameter of list");
    const std::string& kind = what[0];

    if (kind == "hostinfo") {
        long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        if (cpus < 1) cpus = 1;
        struct sysinfo info;
        long long total_mb = 4096, free_mb = 2048;
        if (sysinfo(&info) == 0) {
            total_mb = static_cast<long long>(info.totalram) * info.mem_unit / (1024 * 1024);
            free_mb = static_cast<long long>(info.freeram) * info.mem_unit / (1024 * 1024);
        }
        std::string text =
            "Host Information:\n\nHost time: " + iso_time_z(real_wall_clock()) + "\n";
        std::string n = std::to_string(cpus);
        text += "Processor online count: " + n + "\n";
        if (!find_fault(ctx.faults, "hostinfo-no-processor-count"))
            text += "Processor count: " + n + "\n";
        text += "Processor online core count: " + n + "\nProcessor core count: " + n + "\n";
        // Without the kernel driver the tool cannot query the processor's
        // virtualization features and reports them absent.
        const bool driver = !driver_missing(ctx.faults);
        const struct {
            const char* name;
            bool supported;
        } features[] = {{"HW virtualization", driver},
                        {"PAE", true},
                        {"long mode", true},
                        {"nested paging", driver},
                        {"unrestricted guest", driver},
                        {"nested HW virtualization", driver}};
        for (const auto& f : features)
            text += std::string("Processor supports ") + f.name + ": " +
                    (f.supported ? "yes" : "no") + "\n";
        if (ctx.profile.at_least(7, 0, 0)) text += "Processor supports virt. vmsave/vmload: no\n";
        for (long i = 0; i < cpus; ++i) {
            text += "Processor#" + std::to_string(i) + " speed: 3600 MHz\n";
            text += "Processor#" + std::to_string(i) +
                    " description: Intel(R) Core(TM) i7-7700 CPU @ 3.60GHz\n";
        }
        text += "Memory size: " + std::to_string(total_mb) + " MByte\n";
        text += "Memory available: " + std::to_string(free_mb) + " MByte\n";
        text += "Operating system: Linux\nOperating system version: 5.15.0-91-generic\n";
        out(text);
        return EXIT_OK;
    }
    if (kind == "extpacks") {
        // Debian's build lists the VNC pack it ships in place of Oracle's.
        const bool debian_pack =
            ctx.profile.publisher == "_Debian" && !find_fault(ctx.faults, "no-extpack");
        if (!has_oracle_pack(ctx.faults, ctx.profile) && !debian_pack) {
            out("Extension Packs: 0\n");
            return EXIT_OK;
        }
        out(profile_extpacks(ctx.profile));
        return EXIT_OK;
    }
    if (kind == "vms" || kind == "runningvms") {
        HomeLock lock(ctx.home);
        REGISTRY registry;
        load_registry(ctx.home, registry);
        bool long_form = option_value(options, "--long") || option_value(options, "-l");
        std::string text;
        for (const auto& e : registry.entries) {
            if (e.kind != "vm") continue;
            MACHINE m;
            if (!load_machine(e.path, m)) {
                if (kind != "vms") continue;
                if (!long_form) {
                    text += "\"<inaccessible>\" {" + e.uuid + "}\n";
                    continue;
                }
                out(text);
                text.clear();
                inaccessible_listing(e);
                continue;
            }
            if (settle_machine(m)) save_machine(m);
            if (long_form) {
                std::string s = m.get("state", "poweroff");
                if (kind == "vms" || s == "running" || s == "paused" || s == "livesnapshotting")
                    text += human_info(m) + "\n";
                continue;
            }
            std::string s = m.get("state", "poweroff");
            bool listed = s == "running" || s == "paused" || s == "livesnapshotting";
            if (kind == "vms" || listed) text += "\"" + m.name() + "\" {" + m.uuid() + "}\n";
        }
        out(text);
        return EXIT_OK;
    }
    if (kind == "hdds" || kind == "floppies" || kind == "dvds") {
        std::string want = kind == "hdds" ? "hdd" : kind == "floppies" ? "fdd" : "dvd";
        HomeLock lock(ctx.home);
        REGISTRY registry;
        load_registry(ctx.home, registry);
        std::string text;
        for (const auto& e : registry.entries) {
            if (e.kind != want) continue;
            text += "UUID:           " + e.uuid + "\nParent UUID:    base\nState:          " +
                    std::string(path_exists(e.path) ? "created" : "inaccessible") +
                    "\nType:           normal (base)\nLocation:       " + e.path +
                    "\nStorage format: " + (want == "hdd" ? "VDI" : "RAW") +
                    "\nCapacity:       " + std::to_string(file_size(e.path) >> 20) +
                    " MBytes\nEncryption:     disabled\n\n";
        }
        out(text);
        return EXIT_OK;
    }
    return syntax_error(ctx, "Invalid parameter '" + kind + "'");
}

// ---------------------------------------------------------------- showvminfo

namespace {

// A registered machine whose settings file cannot be read: VirtualBox lists it
// as inaccessible and knows it only by its UUID and settings path.
const REGISTRY_ENTRY* inaccessible_machine(const REGISTRY& registry, const std::string& ref) {
    std::string uuid = ref;
    if (uuid.size() == 38 && uuid.front() == '{') uuid = uuid.substr(1, 36);
    for (const auto& e : registry.entries) {
        MACHINE m;
        if (e.kind == "vm" && e.uuid == uuid && !load_machine(e.path, m)) return &e;
    }
    return nullptr;
}

// showvminfo of an inaccessible machine fails: its settings cannot be read.
int inaccessible_info() {
    return com_error("The object functionality is limited", 0x80070005, "MachineWrap", "IMachine",
                     true, "LockMachine(a->session, LockType_Shared)", 3328, "VBoxManageInfo.cpp");
}

// An inaccessible machine in `list --long vms`, as 7.2 prints it: what is
// known, then the access error (stderr).
void inaccessible_listing(const REGISTRY_ENTRY& e) {
    char label[64];
    std::string t;
    for (const auto& row :
         {std::make_pair("Name:", std::string("<inaccessible!>")), std::make_pair("UUID:", e.uuid),
          std::make_pair("Config file:", e.path)}) {
        snprintf(label, sizeof label, "%-17s", row.first);
        t += std::string(label) + row.second + "\n";
    }
    out(t + "Encryption:     disabled\nAccess error details:\n\n");
    error_lines("Runtime error opening '" + e.path +
                "' for reading VERR_FILE_NOT_FOUND (File not found.).\n"
                "/build/virtualbox/src/VBox/Main/src-server/MachineImpl.cpp[999] (nsresult "
                "Machine::i_registeredInit())\n"
                "Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, interface "
                "IMachine\n");
}

// The state word showvminfo reports: the machine's own, or the word of a
// "state-word" rule once a running VM's guest has run long enough. The
// caller holds the home lock.
std::string reported_state(const SIM_CONTEXT& ctx, const MACHINE& m) {
    std::string state = m.get("state", "poweroff");
    if (state != "running") return state;
    for (const auto& rule : ctx.faults) {
        if (rule.kind != "state-word" || rule.args.size() < 2) continue;
        double after = 0;
        if (!parse_double(rule.args[1], after)) continue;
        GUEST_PROGRESS progress;
        load_progress(m.progress_path(), progress);
        if (progress.guest_seconds < after) continue;
        if (take_fault_use(ctx.home, rule, 2, true)) return rule.args[0];
    }
    return state;
}

std::string machine_readable_info(const MACHINE& m, const std::string& state) {
    auto v = [&m](const char* key, const char* fallback) { return m.get(key, fallback); };
    std::string folder = m.folder();
    std::string t;
    t += "name=" + mr_quote(m.name()) + "\n";
    t += "groups=\"/\"\n";
    t += "ostype=" + mr_quote(os_description(v("ostype", "Other"))) + "\n";
    t += "UUID=" + mr_quote(m.uuid()) + "\n";
    t += "CfgFile=" + mr_quote(m.settings_path) + "\n";
    t += "SnapFldr=" + mr_quote(folder + "/Snapshots") + "\n";
    t += "LogFldr=" + mr_quote(folder + "/Logs") + "\n";
    t += "hardwareuuid=" + mr_quote(m.uuid()) + "\n";
    t += "memory=" + v("memory", "128") + "\n";
    t += "pagefusion=\"off\"\n";
    t += "vram=" + v("vram", "8") + "\n";
    t += "cpuexecutioncap=" + v("cpuexecutioncap", "100") + "\n";
    t += "hpet=" + mr_quote(v("hpet", "off")) + "\n";
    t += "cpu-profile=\"host\"\n";
    t += "chipset=" + mr_quote(v("chipset", "piix3")) + "\n";
    t += "firmware=\"BIOS\"\n";
    t += "cpus=" + v("cpus", "1") + "\n";
    t += "pae=" + mr_quote(v("pae", "on")) + "\n";
    t += "longmode=" + mr_quote(v("longmode", "off")) + "\n";
    t += "triplefaultreset=\"off\"\napic=\"on\"\nx2apic=\"on\"\nnested-hw-virt=\"off\"\n";
    t += "cpuid-portability-level=0\nbootmenu=\"messageandmenu\"\n";
    for (const char* b : {"boot1", "boot2", "boot3", "boot4"}) {
        const char* fallback = b[4] == '1'   ? "floppy"
                               : b[4] == '2' ? "dvd"
                               : b[4] == '3' ? "disk"
                                             : "none";
        t += std::string(b) + "=" + mr_quote(v(b, fallback)) + "\n";
    }
    t += "acpi=" + mr_quote(v("acpi", "on")) + "\n";
    t += "ioapic=" + mr_quote(v("ioapic", "on")) + "\n";
    t += "biosapic=\"apic\"\nbiossystemtimeoffset=0\nrtcuseutc=\"off\"\n";
    t += "hwvirtex=" + mr_quote(v("hwvirtex", "on")) + "\n";
    t += "nestedpaging=" + mr_quote(v("nestedpaging", "on")) + "\n";
    t += "largepages=\"off\"\nvtxvpid=\"on\"\nvtxux=\"on\"\nvirtvmsavevmload=\"on\"\n";
    t += "iommu=\"none\"\nparavirtprovider=\"default\"\neffparavirtprovider=\"kvm\"\n";
    t += "VMState=" + mr_quote(state) + "\n";
    t += "VMStateChangeTime=" + mr_quote(iso_time_no_z(atof(v("state_time", "0").c_str()))) + "\n";
    if (state == "saved") t += "VMStateFile=" + mr_quote(folder + "/Snapshots/saved.sav") + "\n";
    t += "graphicscontroller=\"vboxvga\"\nmonitorcount=1\n";
    t += "accelerate3d=\"off\"\naccelerate2dvideo=\"off\"\nteleporterenabled=\"off\"\n";
    int index = 0;
    for (const auto& c : m.controllers) {
        std::string i = std::to_string(index++);
        t += "storagecontrollername" + i + "=" + mr_quote(c[0]) + "\n";
        t += "storagecontrollertype" + i + "=" + mr_quote(c[2]) + "\n";
        t += "storagecontrollerinstance" + i + "=\"0\"\n";
        t += "storagecontrollermaxportcount" + i + "=\"" +
             std::string(lower(c[1]) == "sata"     ? "30"
                         : lower(c[1]) == "floppy" ? "1"
                                                   : "2") +
             "\"\n";
        t += "storagecontrollerportcount" + i + "=\"" + (c[3].empty() ? "2" : c[3]) + "\"\n";
        t += "storagecontrollerbootable" + i + "=\"" + (c[5].empty() ? "on" : c[5]) + "\"\n";
        for (const auto& a : m.attachments) {
            if (a[0] != c[0]) continue;
            t += mr_quote(c[0] + "-" + a[1] + "-" + a[2]) + "=" + mr_quote(a[5]) + "\n";
            if (!a[4].empty())
                t += mr_quote(c[0] + "-ImageUUID-" + a[1] + "-" + a[2]) + "=" + mr_quote(a[4]) +
                     "\n";
        }
    }
    std::string nic = v("nic1", "nat");
    t += "natnet1=\"nat\"\n";
    t += "macaddress1=" + mr_quote(v("macaddress1", "080027C0FFEE")) + "\n";
    t += "cableconnected1=" + mr_quote(v("cableconnected1", "on")) + "\n";
    t += "nic1=" + mr_quote(nic) + "\n";
    t += "nictype1=" + mr_quote(v("nictype1", "82540EM")) + "\n";
    t += "nicspeed1=" + mr_quote(v("nicspeed1", "0")) + "\n";
    index = 0;
    for (const auto& rule : m.port_forwards)
        t += "Forwarding(" + std::to_string(index++) + ")=" + mr_quote(rule) + "\n";
    for (int n = 2; n <= 8; ++n) t += "nic" + std::to_string(n) + "=\"none\"\n";
    t += "hidpointing=\"ps2mouse\"\nhidkeyboard=\"ps2kbd\"\n";
    t += "uart1=" + mr_quote(v("uart1", "off")) + "\n";
    t += "uart2=" + mr_quote(v("uart2", "off")) + "\n";
    t += "lpt1=" + mr_quote(v("lpt1", "off")) + "\n";
    t += "lpt2=" + mr_quote(v("lpt2", "off")) + "\n";
    std::string audio = v("audio", "default");
    t += "audio=" + mr_quote(audio == "none" ? "none" : "pulse") + "\n";
    t += "audio_out=\"on\"\naudio_in=\"off\"\n";
    t += "clipboard=" + mr_quote(v("clipboard", "disabled")) + "\n";
    t += "draganddrop=" + mr_quote(v("draganddrop", "disabled")) + "\n";
    std::string vrde = v("vrde", "off");
    t += "vrde=" + mr_quote(vrde) + "\n";
    if (vrde == "on") {
        t += "vrdeport=" + v("vrdeport", "3389") + "\n";
        t += "vrdeaddress=" + mr_quote(v("vrdeaddress", "0.0.0.0")) + "\n";
        t += "vrdeauthtype=" + mr_quote(v("vrdeauthtype", "null")) + "\n";
        t += "vrdeauthlibrary=" + mr_quote(v("vrdeauthlibrary", "default")) + "\n";
        t += "vrdeextpack=" + mr_quote(v("vrdeextpack", "default")) + "\n";
    }
    t += "usb=" + mr_quote(v("usb", "off")) + "\nehci=\"off\"\nxhci=\"off\"\n";
    index = 0;
    for (const auto& f : m.shared_folders) {
        std::string i = std::to_string(++index);
        t += "SharedFolderNameMachineMapping" + i + "=" + mr_quote(f[0]) + "\n";
        t += "SharedFolderPathMachineMapping" + i + "=" + mr_quote(f[1]) + "\n";
    }
    for (const auto& b : m.bandwidth_groups)
        t += "BandwidthGroup" + mr_quote(b[0]) + "=" + mr_quote(b[1] + " " + b[2]) + "\n";
    t += "videocap=\"off\"\n";
    // The real tool writes the description near the end, after the
    // recording keys.
    if (!m.get("description").empty()) t += "description=" + mr_quote(m.get("description")) + "\n";
    t += snapshot_tree_machine_readable(m);
    return t;
}

}  // namespace

int cmd_showvminfo(SIM_CONTEXT& ctx) {
    OPTIONS options;
    std::vector<std::string> positional;
    int status = 0;
    if (!parse_options(ctx, ctx.args, 1,
                       {{"--machinereadable", 0},
                        {"--details", 0},
                        {"--log", 1},
                        {"--password-id", 1},
                        {"--password", 1}},
                       options, positional, status))
        return status;
    if (positional.size() != 1) return syntax_error(ctx, "Incorrect number of parameters");
    MachineSession s(ctx, positional[0]);
    if (!s.found) {
        const REGISTRY_ENTRY* lost = inaccessible_machine(s.registry, positional[0]);
        if (lost && !option_value(options, "--log")) return inaccessible_info();
        return machine_not_found(positional[0], "VBoxManageInfo.cpp", 3024,
                                 "FindMachine(Bstr(VMNameOrUuid).raw(), machine.asOutParam())");
    }
    if (option_value(options, "--log")) {
        std::string text;
        read_file(s.machine.log_folder() + "/VBox.log", text);
        out(text);
        return EXIT_OK;
    }
    if (option_value(options, "--machinereadable")) {
        out(machine_readable_info(s.machine, reported_state(ctx, s.machine)));
        return EXIT_OK;
    }
    out(human_info(s.machine));
    return EXIT_OK;
}

namespace {

// The text of `showvminfo NAME`, also each VM's part of `list --long vms`.
std::string human_info(const MACHINE& m) {
    auto row = [](const char* label, const std::string& value) {
        char text[64];
        snprintf(text, sizeof text, "%-28s", label);
        return std::string(text) + value + "\n";
    };
    std::string t;
    t += row("Name:", m.name());
    t += "Encryption:                  disabled\n";
    t += row("Groups:", "/");
    t += row("Guest OS:", os_description(m.get("ostype", "Other")));
    t += row("UUID:", m.uuid());
    t += row("Config file:", m.settings_path);
    t += row("Snapshot folder:", m.folder() + "/Snapshots");
    t += row("Log folder:", m.log_folder());
    t += row("Memory size:", m.get("memory", "128") + "MB");
    t += row("Number of CPUs:", m.get("cpus", "1"));
    t += row("State:", m.get("state", "poweroff") + " (since " +
                           iso_time_no_z(atof(m.get("state_time", "0").c_str())) + ")");
    if (!m.snapshots.empty()) t += "Snapshots:\n\n" + snapshot_tree(m);
    return t;
}

}  // namespace

// ---------------------------------------------------------------- media

int cmd_showhdinfo(SIM_CONTEXT& ctx) {
    size_t first = 1;
    std::string kind = "hdd";
    if (ctx.args[0] == "showmediuminfo" && ctx.args.size() > 1) {
        const std::string& k = ctx.args[1];
        if (k == "disk" || k == "dvd" || k == "floppy") {
            kind = k == "disk" ? "hdd" : k == "dvd" ? "dvd" : "fdd";
            first = 2;
        }
    }
    OPTIONS options;
    std::vector<std::string> positional;
    int status = 0;
    if (!parse_options(ctx, ctx.args, first, {}, options, positional, status)) return status;
    if (positional.size() != 1) return syntax_error(ctx, "Incorrect number of parameters");
    const std::string target = positional[0];

    HomeLock lock(ctx.home);
    REGISTRY registry;
    load_registry(ctx.home, registry);
    const REGISTRY_ENTRY* medium = find_medium(registry, kind, target);
    std::string path = medium ? medium->path : absolute_path(target);
    if (!path_exists(path)) {
        medium_file_error(path);
        return EXIT_FAIL;
    }
    if (medium && find_fault(ctx.faults, "medium-uuid-mismatch")) {
        com_error("UUID {" + make_uuid() + "} of the medium '" + path +
                      "' does not match the value {" + medium->uuid +
                      "} stored in the media registry ('" + ctx.home + "/VirtualBox.xml')",
                  0x80004005, "MediumWrap", "IMedium", true,
                  "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
                  "fForceNewUuidOnOpen, pMedium.asOutParam())",
                  187, "VBoxManageDisk.cpp");
        return EXIT_FAIL;
    }
    std::string uuid = medium ? medium->uuid : make_uuid();
    if (!medium) {
        // Opening the medium to describe it registers it.
        registry.entries.push_back({kind, uuid, path});
        save_registry(ctx.home, registry);
    }
    std::vector<std::string> users;
    bool locked = false;
    for (const auto& e : registry.entries) {
        if (e.kind != "vm" || !medium) continue;
        MACHINE m;
        if (!load_machine(e.path, m)) continue;
        bool uses = false;
        for (const auto& a : m.attachments)
            if (a[4] == uuid) uses = true;
        if (!uses) continue;
        std::string user = m.name() + " (UUID: " + m.uuid() + ")";
        for (const auto& snap : m.snapshots)
            user += " [" + snap.name + " (UUID: " + snap.uuid + ")]";
        users.push_back(user);
        if (state_is_online(m.get("state", "poweroff")) && vm_process_alive(m)) locked = true;
    }
    long long size = file_size(path);
    std::string t;
    t += "UUID:           " + uuid + "\n";
    t += "Parent UUID:    base\n";
    t += std::string("State:          ") + (locked ? "locked write" : "created") + "\n";
    t += "Type:           normal (base)\n";
    t += "Location:       " + path + "\n";
    t += std::string("Storage format: ") + (kind == "hdd" ? "VDI" : "RAW") + "\n";
    t += "Format variant: dynamic default\n";
    t += "Capacity:       " + std::to_string((size + (1 << 20) - 1) >> 20) + " MBytes\n";
    t += "Size on disk:   " + std::to_string(size >> 20) + " MBytes\n";
    t += "Encryption:     disabled\n";
    if (kind == "hdd") t += "Property:       AllocationBlockSize=1048576\n";
    for (size_t i = 0; i < users.size(); ++i)
        t += std::string(i == 0 ? "In use by VMs:  " : "                ") + users[i] + "\n";
    out(t);
    return EXIT_OK;
}

int cmd_closemedium(SIM_CONTEXT& ctx) {
    size_t first = 1;
    std::string kind = "hdd";
    if (ctx.args.size() > 1) {
        const std::string& k = ctx.args[1];
        if (k == "disk" || k == "dvd" || k == "floppy") {
            kind = k == "disk" ? "hdd" : k == "dvd" ? "dvd" : "fdd";
            first = 2;
        }
    }
    OPTIONS options;
    std::vector<std::string> positional;
    int status = 0;
    if (!parse_options(ctx, ctx.args, first, {{"--delete", 0}}, options, positional, status))
        return status;
    if (positional.size() != 1) return syntax_error(ctx, "Incorrect number of parameters");
    bool remove_file = option_value(options, "--delete") != nullptr;

    HomeLock lock(ctx.home);
    REGISTRY registry;
    load_registry(ctx.home, registry);
    const REGISTRY_ENTRY* medium = find_medium(registry, kind, positional[0]);
    std::string path = medium ? medium->path : absolute_path(positional[0]);
    if (!medium && !path_exists(path)) {
        medium_file_error(path);
        return EXIT_FAIL;
    }
    if (medium) {
        int users = 0;
        for (const auto& e : registry.entries) {
            if (e.kind != "vm") continue;
            MACHINE m;
            if (!load_machine(e.path, m)) continue;
            for (const auto& a : m.attachments)
                if (a[4] == medium->uuid) ++users;
        }
        if (users) {
            return com_error(
                "Medium '" + path + "' cannot be closed because it is still attached to " +
                    std::to_string(users) + " virtual machines",
                0x80bb000c, "MediumWrap", "IMedium", true, "Close()", 2004, "VBoxManageDisk.cpp");
        }
        std::string uuid = medium->uuid;
        registry.entries.erase(std::remove_if(registry.entries.begin(), registry.entries.end(),
                                              [&](const REGISTRY_ENTRY& e) {
                                                  return e.uuid == uuid && e.kind == kind;
                                              }),
                               registry.entries.end());
        save_registry(ctx.home, registry);
    }
    if (remove_file) {
        unlink(path.c_str());
        progress_bar();
    }
    return EXIT_OK;
}

// ---------------------------------------------------------------- createvm / register

int cmd_createvm(SIM_CONTEXT& ctx) {
    OPTIONS options;
    std::vector<std::string> positional;
    int status = 0;
    if (!parse_options(ctx, ctx.args, 1,
                       {{"--name", 1},
                        {"--basefolder", 1},
                        {"--ostype", 1},
                        {"--register", 0},
                        {"--uuid", 1},
                        {"--groups", 1},
                        {"--default", 0}},
                       options, positional, status))
        return status;
    if (!positional.empty()) return syntax_error(ctx, "Invalid parameter '" + positional[0] + "'");
    const std::string* name = option_value(options, "--name");
    if (!name || name->empty()) return syntax_error(ctx, "Parameter --name is required");
    const std::string* base = option_value(options, "--basefolder");
    std::string folder = absolute_path((base ? *base : default_machine_folder()) + "/" + *name);
    std::string settings = folder + "/" + *name + ".vbox";
    bool do_register = option_value(options, "--register") != nullptr;

    HomeLock lock(ctx.home);
    if (path_exists(settings)) {
        return com_error("Machine settings file '" + settings + "' already exists", 0x80bb0004,
                         "MachineWrap", "IMachine", true,
                         "CreateMachine(bstrSettingsFile.raw(), bstrName.raw(), "
                         "ComSafeArrayAsInParam(groups), bstrOsTypeId.raw(), "
                         "createFlags.raw(), machine.asOutParam())",
                         399, "VBoxManageMisc.cpp");
    }
    MACHINE m;
    m.settings_path = settings;
    const std::string* uuid = option_value(options, "--uuid");
    m.set("uuid", uuid && looks_like_uuid(*uuid) ? *uuid : make_uuid());
    m.set("name", *name);
    const std::string* ostype = option_value(options, "--ostype");
    m.set("ostype", ostype ? *ostype : "Other");
    set_machine_state(m, "poweroff");
    char mac[16];
    snprintf(mac, sizeof mac, "080027%06X", static_cast<unsigned>(rand() ^ getpid()) & 0xffffff);
    m.set("macaddress1", mac);
    // The log folder comes with the first start, not with the machine.
    if (!make_directories(folder) || !save_machine(m)) {
        return com_error(
            "Could not create the machine folder '" + folder + "' (VERR_ACCESS_DENIED)", 0x80bb0004,
            "MachineWrap", "IMachine", true, "SaveSettings()", 420, "VBoxManageMisc.cpp");
    }
    if (do_register) {
        REGISTRY registry;
        load_registry(ctx.home, registry);
        registry.entries.push_back({"vm", m.uuid(), settings});
        save_registry(ctx.home, registry);
        out("Virtual machine '" + *name + "' is created and registered.\n");
    } else {
        out("Virtual machine '" + *name + "' is created.\n");
    }
    out("UUID: " + m.uuid() + "\nSettings file: '" + settings + "'\n");
    return EXIT_OK;
}

int cmd_registervm(SIM_CONTEXT& ctx) {
    OPTIONS options;
    std::vector<std::string> positional;
    int status = 0;
    if (!parse_options(ctx, ctx.args, 1, {{"--password", 1}}, options, positional, status))
        return status;
    if (positional.size() != 1) return syntax_error(ctx, "Incorrect number of parameters");
    std::string path = absolute_path(positional[0]);
    HomeLock lock(ctx.home);
    MACHINE m;
    if (!load_machine(path, m) || m.uuid().empty()) {
        return com_error(
            "Runtime error opening '" + path + "' for reading: -102 (File not found.).", 0x80bb0004,
            "MachineWrap", "IMachine", true,
            "OpenMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())", 185, "VBoxManageMisc.cpp");
    }
    REGISTRY registry;
    load_registry(ctx.home, registry);
    for (const auto& e : registry.entries) {
        if (e.kind == "vm" && (e.uuid == m.uuid() || e.path == path)) {
            return com_error("Trying to open a VM config '" + path +
                                 "' which has the same UUID as an existing virtual machine",
                             0x80004005, "MachineWrap", "IMachine", true,
                             "OpenMachine(Bstr(a->argv[0]).raw(), Bstr(strPassword).raw(), "
                             "machine.asOutParam()))",
                             159, "VBoxManageMisc.cpp");
        }
    }
    registry.entries.push_back({"vm", m.uuid(), path});
    // The machine's own media registry comes back with it.
    for (const auto& a : m.attachments) {
        if (a[4].empty()) continue;
        std::string kind = a[3] == "fdd" ? "fdd" : a[3] == "dvddrive" ? "dvd" : "hdd";
        if (!find_medium(registry, kind, a[4])) registry.entries.push_back({kind, a[4], a[5]});
    }
    save_registry(ctx.home, registry);
    if (settle_machine(m)) save_machine(m);
    return EXIT_OK;
}

int cmd_unregistervm(SIM_CONTEXT& ctx) {
    OPTIONS options;
    std::vector<std::string> positional;
    int status = 0;
    if (!parse_options(ctx, ctx.args, 1, {{"--delete", 0}, {"--delete-all", 0}}, options,
                       positional, status))
        return status;
    if (positional.size() != 1) return syntax_error(ctx, "Incorrect number of parameters");
    MachineSession s(ctx, positional[0]);
    if (!s.found) {
        // An inaccessible machine can still be unregistered; it has no files
        // left to delete.
        const REGISTRY_ENTRY* lost = inaccessible_machine(s.registry, positional[0]);
        if (!lost) return machine_not_found(positional[0], "VBoxManageMisc.cpp", 154);
        std::string uuid = lost->uuid;
        auto& entries = s.registry.entries;
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const REGISTRY_ENTRY& e) {
                                         return e.kind == "vm" && e.uuid == uuid;
                                     }),
                      entries.end());
        save_registry(ctx.home, s.registry);
        return EXIT_OK;
    }
    MACHINE& m = s.machine;
    if (s.online()) {
        return com_error("Cannot unregister the machine '" + m.name() + "' while it is locked",
                         0x80bb0007, "MachineWrap", "IMachine", true,
                         "Unregister(CleanupMode_DetachAllReturnHardDisksOnly, "
                         "ComSafeArrayAsOutParam(aMedia))",
                         160, "VBoxManageMisc.cpp");
    }
    bool remove = option_value(options, "--delete") || option_value(options, "--delete-all");
    std::string uuid = m.uuid();
    std::vector<std::string> deleted_media;
    if (remove) {
        // Hard disks attached only to this machine go with it.
        for (const auto& a : m.attachments) {
            if (a[3] != "hdd" || a[4].empty()) continue;
            unlink(a[5].c_str());
            deleted_media.push_back(a[4]);
        }
    }
    auto& entries = s.registry.entries;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const REGISTRY_ENTRY& e) {
                                     if (e.kind == "vm") return e.uuid == uuid;
                                     return std::find(deleted_media.begin(), deleted_media.end(),
                                                      e.uuid) != deleted_media.end();
                                 }),
                  entries.end());
    save_registry(ctx.home, s.registry);
    if (remove) {
        std::string folder = m.folder();
        unlink(m.settings_path.c_str());
        unlink((m.settings_path + "-prev").c_str());
        unlink(m.progress_path().c_str());
        unlink((folder + "/vboxsim-floppy-received").c_str());
        for (const char* log : {"VBox.log", "VBox.log.1", "VBox.log.2", "VBox.log.3"})
            unlink((m.log_folder() + "/" + log).c_str());
        rmdir(m.log_folder().c_str());
        rmdir((folder + "/Snapshots").c_str());
        rmdir(folder.c_str());
        progress_bar();
    }
    return EXIT_OK;
}

// ---------------------------------------------------------------- modifyvm

namespace {

enum ValueKind { V_TEXT, V_ONOFF, V_NUMBER };

struct MODIFY_OPTION {
    const char* name;
    const char* key;
    ValueKind kind;
    std::vector<const char*> allowed;  // empty: any value of the kind
};

const std::vector<MODIFY_OPTION>& modify_options() {
    static const std::vector<MODIFY_OPTION> table = {
        {"--name", "name", V_TEXT, {}},
        {"--description", "description", V_TEXT, {}},
        {"--ostype", "ostype", V_TEXT, {}},
        {"--groups", "groups", V_TEXT, {}},
        {"--memory", "memory", V_NUMBER, {}},
        {"--vram", "vram", V_NUMBER, {}},
        {"--cpus", "cpus", V_NUMBER, {}},
        {"--cpuexecutioncap", "cpuexecutioncap", V_NUMBER, {}},
        {"--acpi", "acpi", V_ONOFF, {}},
        {"--ioapic", "ioapic", V_ONOFF, {}},
        {"--pae", "pae", V_ONOFF, {}},
        {"--longmode", "longmode", V_ONOFF, {}},
        {"--hpet", "hpet", V_ONOFF, {}},
        {"--hwvirtex", "hwvirtex", V_ONOFF, {}},
        {"--nestedpaging", "nestedpaging", V_ONOFF, {}},
        {"--largepages", "largepages", V_ONOFF, {}},
        {"--vtxvpid", "vtxvpid", V_ONOFF, {}},
        {"--vtxux", "vtxux", V_ONOFF, {}},
        {"--rtcuseutc", "rtcuseutc", V_ONOFF, {}},
        {"--chipset", "chipset", V_TEXT, {"piix3", "ich9"}},
        {"--firmware", "firmware", V_TEXT, {"bios", "efi", "efi32", "efi64"}},
        {"--graphicscontroller", "graphicscontroller", V_TEXT, {}},
        {"--boot1", "boot1", V_TEXT, {"none", "floppy", "dvd", "disk", "net"}},
        {"--boot2", "boot2", V_TEXT, {"none", "floppy", "dvd", "disk", "net"}},
        {"--boot3", "boot3", V_TEXT, {"none", "floppy", "dvd", "disk", "net"}},
        {"--boot4", "boot4", V_TEXT, {"none", "floppy", "dvd", "disk", "net"}},
        {"--nic1",
         "nic1",
         V_TEXT,
         {"none", "null", "nat", "bridged", "intnet", "hostonly", "generic", "natnetwork"}},
        {"--nictype1", "nictype1", V_TEXT, {}},
        {"--cableconnected1", "cableconnected1", V_ONOFF, {}},
        {"--natdnsproxy1", "natdnsproxy1", V_ONOFF, {}},
        {"--natdnshostresolver1", "natdnshostresolver1", V_ONOFF, {}},
        {"--nicspeed1", "nicspeed1", V_NUMBER, {}},
        {"--macaddress1", "macaddress1", V_TEXT, {}},
        {"--nicbandwidthgroup1", "nicbandwidthgroup1", V_TEXT, {}},
        {"--usb", "usb", V_ONOFF, {}},
        {"--usbehci", "usbehci", V_ONOFF, {}},
        {"--usbxhci", "usbxhci", V_ONOFF, {}},
        {"--audio", "audio", V_TEXT, {"none", "null", "oss", "alsa", "pulse", "default"}},
        {"--audio-driver", "audio", V_TEXT, {"none", "null", "oss", "alsa", "pulse", "default"}},
        {"--clipboard",
         "clipboard",
         V_TEXT,
         {"disabled", "hosttoguest", "guesttohost", "bidirectional"}},
        {"--clipboard-mode",
         "clipboard",
         V_TEXT,
         {"disabled", "hosttoguest", "guesttohost", "bidirectional"}},
        {"--draganddrop",
         "draganddrop",
         V_TEXT,
         {"disabled", "hosttoguest", "guesttohost", "bidirectional"}},
        {"--drag-and-drop",
         "draganddrop",
         V_TEXT,
         {"disabled", "hosttoguest", "guesttohost", "bidirectional"}},
        {"--vrde", "vrde", V_ONOFF, {}},
        {"--vrdeport", "vrdeport", V_TEXT, {}},
        {"--vrde-port", "vrdeport", V_TEXT, {}},
        {"--vrdeaddress", "vrdeaddress", V_TEXT, {}},
        {"--vrde-address", "vrdeaddress", V_TEXT, {}},
        {"--vrdeauthtype", "vrdeauthtype", V_TEXT, {"null", "external", "guest"}},
        {"--vrde-auth-type", "vrdeauthtype", V_TEXT, {"null", "external", "guest"}},
        {"--vrdeauthlibrary", "vrdeauthlibrary", V_TEXT, {}},
        {"--vrde-auth-library", "vrdeauthlibrary", V_TEXT, {}},
        {"--vrdeextpack", "vrdeextpack", V_TEXT, {}},
        {"--vrde-extpack", "vrdeextpack", V_TEXT, {}},
        {"--vrdemulticon", "vrdemulticon", V_ONOFF, {}},
        {"--vrdeproperty", "vrdeproperty", V_TEXT, {}},
    };
    return table;
}

// Serial and parallel ports take "off" or an I/O base and an IRQ.
bool is_port_option(const std::string& name) {
    return name == "--uart1" || name == "--uart2" || name == "--uart3" || name == "--uart4" ||
           name == "--lpt1" || name == "--lpt2";
}

bool valid_number(const std::string& text) {
    long long v = 0;
    return parse_long(text, v) && v >= 0;
}

}  // namespace

int cmd_modifyvm(SIM_CONTEXT& ctx) {
    if (ctx.args.size() < 2) return syntax_error(ctx, "Not enough parameters");
    const std::string ref = ctx.args[1];
    struct CHANGE {
        std::string key;
        std::string value;
        std::string extra;
    };
    std::vector<CHANGE> changes;
    std::string warnings;  // printed once the machine is found and open
    for (size_t i = 2; i < ctx.args.size(); ++i) {
        std::string arg = ctx.args[i];
        std::string inline_value;
        bool has_inline = false;
        size_t eq = arg.find('=');
        if (starts_with(arg, "--") && eq != std::string::npos) {
            inline_value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_inline = true;
        }
        auto next_value = [&](std::string& value) {
            if (has_inline) {
                value = inline_value;
                has_inline = false;
                return true;
            }
            if (i + 1 >= ctx.args.size()) return false;
            value = ctx.args[++i];
            return true;
        };
        std::string value;
        if (arg == "--natpf1") {
            if (!next_value(value))
                return syntax_error(ctx, "Missing the value of option --natpf1");
            if (value == "delete") {
                std::string rule_name;
                if (!next_value(rule_name))
                    return syntax_error(ctx, "Missing the rule name of --natpf1 delete");
                changes.push_back({"natpf1-delete", rule_name, ""});
            } else {
                // name,proto,hostip,hostport,guestip,guestport
                int commas = static_cast<int>(std::count(value.begin(), value.end(), ','));
                std::string proto = value.substr(value.find(',') + 1);
                proto = proto.substr(0, proto.find(','));
                if (commas != 5 || (proto != "tcp" && proto != "udp"))
                    return syntax_error(ctx, "Invalid NAT port-forwarding rule '" + value + "'");
                changes.push_back({"natpf1-add", value, ""});
            }
            continue;
        }
        if (is_port_option(arg)) {
            if (!next_value(value)) return syntax_error(ctx, "Missing the value of option " + arg);
            std::string irq;
            if (value != "off") {
                if (!next_value(irq)) return syntax_error(ctx, "Missing the IRQ of option " + arg);
                value += " " + irq;
            }
            changes.push_back({arg.substr(2), value, ""});
            continue;
        }
        if (profile_rejects_option(ctx.profile, "modifyvm", arg))
            return release_rejects_option(ctx, ctx.args[i]);
        const MODIFY_OPTION* option = nullptr;
        for (const auto& o : modify_options())
            if (arg == o.name) option = &o;
        if (!option) {
            // 7.2 answers an unknown option as an option it dropped.
            if (ctx.profile.at_least(7, 2, 0)) return release_rejects_option(ctx, ctx.args[i]);
            return syntax_error(ctx, "Unknown option: " + ctx.args[i]);
        }
        warnings += profile_option_warning(ctx.profile, "modifyvm", arg);
        if (!next_value(value)) return syntax_error(ctx, "Missing the value of option " + arg);
        bool ok = true;
        if (option->kind == V_ONOFF) ok = is_on_off(value);
        if (option->kind == V_NUMBER) ok = valid_number(value);
        if (!option->allowed.empty()) {
            ok = false;
            for (const char* a : option->allowed)
                if (lower(value) == a) ok = true;
        }
        if (!ok) return syntax_error(ctx, "Invalid " + arg + " argument '" + value + "'");
        changes.push_back({option->key, value, ""});
    }

    MachineSession s(ctx, ref);
    if (!s.found) return machine_not_found(ref, "VBoxManageModifyVM.cpp", 567);
    MACHINE& m = s.machine;
    if (s.online()) {
        // A running VM holds its session: only the settings a running VM can
        // take are let through, and only when the test asked for it.
        bool allowed = find_fault(ctx.faults, "modify-running") != nullptr;
        for (const auto& c : changes)
            if (c.key != "cableconnected1" && c.key != "nicspeed1" && c.key != "description")
                allowed = false;
        if (!allowed) return machine_locked(m.name(), "VBoxManageModifyVM.cpp", 641);
    }
    if (!warnings.empty()) err(warnings);
    for (const auto& c : changes) {
        if (c.key == "natpf1-add") {
            std::string rule_name = c.value.substr(0, c.value.find(','));
            for (const auto& r : m.port_forwards) {
                if (r.substr(0, r.find(',')) == rule_name) {
                    return com_error("A NAT rule of this name already exists", 0x80070057,
                                     "NATEngineWrap", "INATEngine", true,
                                     "engine->AddRedirect(...)", 1830, "VBoxManageModifyVM.cpp");
                }
            }
            m.port_forwards.push_back(c.value);
        } else if (c.key == "natpf1-delete") {
            auto before = m.port_forwards.size();
            m.port_forwards.erase(std::remove_if(m.port_forwards.begin(), m.port_forwards.end(),
                                                 [&](const std::string& r) {
                                                     return r.substr(0, r.find(',')) == c.value;
                                                 }),
                                  m.port_forwards.end());
            if (before == m.port_forwards.size()) {
                return com_error("A NAT rule of this name does not exist", 0x80070057,
                                 "NATEngineWrap", "INATEngine", true,
                                 "engine->RemoveRedirect(Bstr(ValueUnion.psz).raw())", 1855,
                                 "VBoxManageModifyVM.cpp");
            }
        } else {
            m.set(c.key, c.value);
        }
    }
    save_machine(m);
    return EXIT_OK;
}

// ---------------------------------------------------------------- storage

int cmd_storagectl(SIM_CONTEXT& ctx) {
    if (ctx.args.size() < 2) return syntax_error(ctx, "Not enough parameters");
    OPTIONS options;
    std::vector<std::string> positional;
    int status = 0;
    if (!parse_options(ctx, ctx.args, 2,
                       {{"--name", 1},
                        {"--add", 1},
                        {"--controller", 1},
                        {"--portcount", 1},
                        {"--sataportcount", 1},
                        {"--hostiocache", 1},
                        {"--bootable", 1},
                        {"--rename", 1},
                        {"--remove", 0}},
                       options, positional, status))
        return status;
    if (!positional.empty()) return syntax_error(ctx, "Invalid parameter '" + positional[0] + "'");
    const std::string* name = option_value(options, "--name");
    if (!name) return syntax_error(ctx, "Storage controller name not specified");
    const std::string* add = option_value(options, "--add");
    const std::string* chipset = option_value(options, "--controller");
    const std::string* ports = option_value(options, "--portcount");
    if (!ports) ports = option_value(options, "--sataportcount");
    const std::string* cache = option_value(options, "--hostiocache");
    const std::string* bootable = option_value(options, "--bootable");
    bool remove = option_value(options, "--remove") != nullptr;
    static const char* const buses[] = {"ide", "sata", "scsi", "floppy",
                                        "sas", "usb",  "pcie", "virtio"};
    static const std::pair<const char*, const char*> chipsets[] = {
        {"piix3", "PIIX3"},         {"piix4", "PIIX4"},       {"ich6", "ICH6"},
        {"intelahci", "IntelAhci"}, {"lsilogic", "LsiLogic"}, {"lsilogicsas", "LsiLogicSas"},
        {"buslogic", "BusLogic"},   {"i82078", "I82078"},     {"usb", "USB"},
        {"nvme", "NVMe"},           {"virtio", "VirtioSCSI"}};
    if (add) {
        bool known = false;
        for (const char* b : buses)
            if (lower(*add) == b) known = true;
        if (!known) return syntax_error(ctx, "Invalid --add argument '" + *add + "'");
    }
    std::string chipset_name;
    if (chipset) {
        for (const auto& c : chipsets)
            if (lower(*chipset) == c.first) chipset_name = c.second;
        if (chipset_name.empty())
            return syntax_error(ctx, "Invalid --controller argument '" + *chipset + "'");
    }
    if (cache && !is_on_off(*cache))
        return syntax_error(ctx, "Invalid --hostiocache argument '" + *cache + "'");
    if (bootable && !is_on_off(*bootable))
        return syntax_error(ctx, "Invalid --bootable argument '" + *bootable + "'");
    if (ports && !valid_number(*ports))
        return syntax_error(ctx, "Invalid --portcount argument '" + *ports + "'");

    MachineSession s(ctx, ctx.args[1]);
    if (!s.found) return machine_not_found(ctx.args[1], "VBoxManageStorageController.cpp", 1043);
    MACHINE& m = s.machine;
    if (s.online()) return machine_locked(m.name(), "VBoxManageStorageController.cpp", 1050);
    auto existing = std::find_if(m.controllers.begin(), m.controllers.end(),
                                 [&](const std::vector<std::string>& c) { return c[0] == *name; });
    if (remove) {
        if (existing == m.controllers.end()) {
            return com_error("Could not find a storage controller named '" + *name + "'",
                             0x80bb0001, "MachineWrap", "IMachine", true,
                             "RemoveStorageController(Bstr(pszCtl).raw())", 1133,
                             "VBoxManageStorageController.cpp");
        }
        m.controllers.erase(existing);
        m.attachments.erase(
            std::remove_if(m.attachments.begin(), m.attachments.end(),
                           [&](const std::vector<std::string>& a) { return a[0] == *name; }),
            m.attachments.end());
        save_machine(m);
        return EXIT_OK;
    }
    if (add) {
        if (existing != m.controllers.end()) {
            return com_error("Storage controller named '" + *name + "' already exists", 0x80bb000c,
                             "MachineWrap", "IMachine", true,
                             "AddStorageController(Bstr(pszCtl).raw(), StorageBus_" + *add +
                                 ", ctl.asOutParam())",
                             1112, "VBoxManageStorageController.cpp");
        }
        std::string bus = lower(*add);
        std::string default_chipset = bus == "ide"      ? "PIIX4"
                                      : bus == "sata"   ? "IntelAhci"
                                      : bus == "floppy" ? "I82078"
                                      : bus == "sas"    ? "LsiLogicSas"
                                      : bus == "usb"    ? "USB"
                                      : bus == "pcie"   ? "NVMe"
                                      : bus == "virtio" ? "VirtioSCSI"
                                                        : "LsiLogic";
        std::string port_count = bus == "sata" ? "30" : bus == "floppy" ? "1" : "2";
        m.controllers.push_back({*name, bus, default_chipset, port_count, "off", "on"});
        existing = m.controllers.end() - 1;
    } else if (existing == m.controllers.end()) {
        return com_error("Could not find a storage controller named '" + *name + "'", 0x80bb0001,
                         "MachineWrap", "IMachine", true,
                         "GetStorageControllerByName(Bstr(pszCtl).raw(), ctl.asOutParam())", 1160,
                         "VBoxManageStorageController.cpp");
    }
    if (!chipset_name.empty()) (*existing)[2] = chipset_name;
    if (ports) (*existing)[3] = *ports;
    if (cache) (*existing)[4] = *cache;
    if (bootable) (*existing)[5] = *bootable;
    if (const std::string* rename = option_value(options, "--rename")) {
        for (auto& a : m.attachments)
            if (a[0] == *name) a[0] = *rename;
        (*existing)[0] = *rename;
    }
    save_machine(m);
    return EXIT_OK;
}

int cmd_storageattach(SIM_CONTEXT& ctx) {
    if (ctx.args.size() < 2) return syntax_error(ctx, "Not enough parameters");
    OPTIONS options;
    std::vector<std::string> positional;
    int status = 0;
    if (!parse_options(ctx, ctx.args, 2,
                       {{"--storagectl", 1},
                        {"--port", 1},
                        {"--device", 1},
                        {"--type", 1},
                        {"--medium", 1},
                        {"--mtype", 1},
                        {"--setuuid", 1},
                        {"--setparentuuid", 1},
                        {"--comment", 1},
                        {"--nonrotational", 1},
                        {"--discard", 1},
                        {"--hotpluggable", 1},
                        {"--forceunmount", 0},
                        {"--passthrough", 1}},
                       options, positional, status))
        return status;
    if (!positional.empty()) return syntax_error(ctx, "Invalid parameter '" + positional[0] + "'");
    const std::string* ctl = option_value(options, "--storagectl");
    if (!ctl) return syntax_error(ctx, "Storage controller name not specified");
    const std::string* port = option_value(options, "--port");
    const std::string* device = option_value(options, "--device");
    const std::string* type = option_value(options, "--type");
    const std::string* medium = option_value(options, "--medium");
    const std::string* setuuid = option_value(options, "--setuuid");
    if ((port && !valid_number(*port)) || (device && !valid_number(*device)))
        return syntax_error(ctx, "Invalid port or device number");
    if (type && *type != "hdd" && *type != "dvddrive" && *type != "fdd")
        return syntax_error(ctx, "Invalid --type argument '" + *type + "'");
    std::string port_text = port ? *port : "0";
    std::string device_text = device ? *device : "0";

    MachineSession s(ctx, ctx.args[1]);
    if (!s.found) return machine_not_found(ctx.args[1], "VBoxManageStorageController.cpp", 120);
    MACHINE& m = s.machine;
    if (s.online()) return machine_locked(m.name(), "VBoxManageStorageController.cpp", 127);
    auto controller = std::find_if(m.controllers.begin(), m.controllers.end(),
                                   [&](const std::vector<std::string>& c) { return c[0] == *ctl; });
    if (controller == m.controllers.end()) {
        return com_error("Could not find a controller named '" + *ctl + "'", 0x80bb0001,
                         "MachineWrap", "IMachine", true,
                         "GetStorageControllerByName(Bstr(pszCtl).raw(), "
                         "storageCtl.asOutParam())",
                         331, "VBoxManageStorageController.cpp");
    }
    std::string bus = (*controller)[1];
    long long max_port = bus == "ide"      ? 1
                         : bus == "floppy" ? 0
                                           : atoll((*controller)[3].c_str()) - 1;
    long long max_device = bus == "ide" || bus == "floppy" ? 1 : 0;
    long long p = atoll(port_text.c_str()), d = atoll(device_text.c_str());
    if (p > max_port || d > max_device) {
        char text[200];
        snprintf(text, sizeof text,
                 "The port and/or device parameter are out of range: port=%lld (must be in range "
                 "[0, %lld]), device=%lld (must be in range [0, %lld])",
                 p, max_port, d, max_device);
        return com_error(text, 0x80070057, "MachineWrap", "IMachine", true,
                         "AttachDevice(Bstr(pszCtl).raw(), port, device, DeviceType_HardDisk, "
                         "pMedium2Mount)",
                         1089, "VBoxManageStorageController.cpp");
    }
    auto same_slot = [&](const std::vector<std::string>& a) {
        return a[0] == *ctl && a[1] == port_text && a[2] == device_text;
    };
    std::string kind_word = type ? *type : (bus == "floppy" ? "fdd" : "hdd");
    if (!medium || *medium == "none") {
        m.attachments.erase(std::remove_if(m.attachments.begin(), m.attachments.end(), same_slot),
                            m.attachments.end());
        save_machine(m);
        return EXIT_OK;
    }
    std::vector<std::string> attachment{*ctl, port_text, device_text, kind_word, "", ""};
    if (*medium != "emptydrive") {
        std::string registry_kind = kind_word == "fdd"        ? "fdd"
                                    : kind_word == "dvddrive" ? "dvd"
                                                              : "hdd";
        const REGISTRY_ENTRY* known = find_medium(s.registry, registry_kind, *medium);
        std::string path = known ? known->path : absolute_path(*medium);
        if (!path_exists(path)) {
            medium_file_error(path);
            return EXIT_FAIL;
        }
        std::string uuid = known ? known->uuid : make_uuid();
        if (setuuid) uuid = looks_like_uuid(*setuuid) ? *setuuid : make_uuid();
        auto& entries = s.registry.entries;
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const REGISTRY_ENTRY& e) {
                                         return e.kind == registry_kind && e.path == path;
                                     }),
                      entries.end());
        entries.push_back({registry_kind, uuid, path});
        save_registry(ctx.home, s.registry);
        attachment[4] = uuid;
        attachment[5] = path;
    }
    m.attachments.erase(std::remove_if(m.attachments.begin(), m.attachments.end(), same_slot),
                        m.attachments.end());
    m.attachments.push_back(attachment);
    save_machine(m);
    return EXIT_OK;
}

// ---------------------------------------------------------------- bandwidthctl / sharedfolder

int cmd_bandwidthctl(SIM_CONTEXT& ctx) {
    if (ctx.args.size() < 3) return syntax_error(ctx, "Not enough parameters");
    const std::string ref = ctx.args[1];
    const std::string action = ctx.args[2];
    if (action != "add" && action != "set" && action != "remove" && action != "list")
        return syntax_error(ctx, "Invalid parameter '" + action + "'");
    OPTIONS options;
    std::vector<std::string> positional;
    int status = 0;
    std::vector<OPTION_SPEC> specs;
    if (action == "add") specs = {{"--type", 1}, {"--limit", 1}};
    if (action == "set") specs = {{"--limit", 1}};
    if (action == "list") specs = {{"--machinereadable", 0}};
    if (!parse_options(ctx, ctx.args, 3, specs, options, positional, status)) return status;
    if (action != "list" && positional.size() != 1)
        return syntax_error(ctx, "Bandwidth group name not specified");
    if (action == "list" && !positional.empty())
        return syntax_error(ctx, "Invalid parameter '" + positional[0] + "'");
    const std::string* type = option_value(options, "--type");
    const std::string* limit = option_value(options, "--limit");
    if (action == "add" && (!type || (*type != "disk" && *type != "network")))
        return syntax_error(ctx, "Invalid bandwidth group type");
    if ((action == "add" || action == "set")) {
        if (!limit) return syntax_error(ctx, "Limit not specified");
        std::string digits = *limit;
        if (!digits.empty() && strchr("kKmMgG", digits.back())) digits.pop_back();
        if (!valid_number(digits)) return syntax_error(ctx, "Limit '" + *limit + "' is invalid");
    }

    MachineSession s(ctx, ref);
    if (!s.found) return machine_not_found(ref, "VBoxManageBandwidthControl.cpp", 237);
    MACHINE& m = s.machine;
    if (action == "list") {
        std::string t;
        for (const auto& b : m.bandwidth_groups)
            t += "Name: '" + b[0] + "', Type: " + b[1] + ", Limit: " + b[2] + "\n";
        out(t);
        return EXIT_OK;
    }
    const std::string& group = positional[0];
    auto existing = std::find_if(m.bandwidth_groups.begin(), m.bandwidth_groups.end(),
                                 [&](const std::vector<std::string>& b) { return b[0] == group; });
    if ((action == "add" || action == "remove") && s.online()) {
        return com_error(
            "The machine is not mutable (state is " + std::string(log_name(s.state())) + ")",
            0x80bb0002, "BandwidthControlWrap", "IBandwidthControl", true,
            action == "add" ? "CreateBandwidthGroup(name.raw(), enmType, "
                              "(LONG64)cMaxBytesPerSec)"
                            : "DeleteBandwidthGroup(name.raw())",
            action == "add" ? 96 : 120, "VBoxManageBandwidthControl.cpp");
    }
    if (action == "add") {
        if (existing != m.bandwidth_groups.end()) {
            return com_error("Bandwidth group named '" + group + "' already exists", 0x80bb000c,
                             "BandwidthControlWrap", "IBandwidthControl", true,
                             "CreateBandwidthGroup(name.raw(), enmType, (LONG64)cMaxBytesPerSec)",
                             96, "VBoxManageBandwidthControl.cpp");
        }
        m.bandwidth_groups.push_back({group, *type, *limit});
    } else if (existing == m.bandwidth_groups.end()) {
        return com_error("The bandwidth group '" + group + "' does not exist", 0x80bb0001,
                         "BandwidthControlWrap", "IBandwidthControl", true,
                         "GetBandwidthGroup(name.raw(), bwGroup.asOutParam())", 140,
                         "VBoxManageBandwidthControl.cpp");
    } else if (action == "set") {
        (*existing)[2] = *limit;
    } else {
        m.bandwidth_groups.erase(existing);
    }
    save_machine(m);
    return EXIT_OK;
}

int cmd_sharedfolder(SIM_CONTEXT& ctx) {
    if (ctx.args.size() < 3) return syntax_error(ctx, "Not enough parameters");
    const std::string action = ctx.args[1];
    const std::string ref = ctx.args[2];
    if (action != "add" && action != "remove")
        return syntax_error(ctx, "Invalid parameter '" + action + "'");
    OPTIONS options;
    std::vector<std::string> positional;
    int status = 0;
    std::vector<OPTION_SPEC> specs = {{"--name", 1}, {"--transient", 0}};
    if (action == "add") {
        specs.push_back({"--hostpath", 1});
        specs.push_back({"--readonly", 0});
        specs.push_back({"--automount", 0});
        specs.push_back({"--auto-mount-point", 1});
    }
    if (!parse_options(ctx, ctx.args, 3, specs, options, positional, status)) return status;
    if (!positional.empty()) return syntax_error(ctx, "Invalid parameter '" + positional[0] + "'");
    const std::string* name = option_value(options, "--name");
    const std::string* host = option_value(options, "--hostpath");
    if (!name) return syntax_error(ctx, "Shared folder name not specified");
    if (action == "add" && !host) return syntax_error(ctx, "Shared folder path not specified");

    MachineSession s(ctx, ref);
    if (!s.found) return machine_not_found(ref, "VBoxManageMisc.cpp", 1154);
    MACHINE& m = s.machine;
    if (s.online() && !option_value(options, "--transient"))
        return machine_locked(m.name(), "VBoxManageMisc.cpp", 1160);
    auto existing = std::find_if(m.shared_folders.begin(), m.shared_folders.end(),
                                 [&](const std::vector<std::string>& f) { return f[0] == *name; });
    if (action == "remove") {
        if (existing == m.shared_folders.end()) {
            return com_error("Could not find a shared folder named '" + *name + "'", 0x80bb0001,
                             "SessionMachine", "IMachine", true,
                             "RemoveSharedFolder(Bstr(pszName).raw())", 1836, "VBoxManageMisc.cpp");
        }
        m.shared_folders.erase(existing);
        save_machine(m);
        return EXIT_OK;
    }
    if (host->empty() || (*host)[0] != '/') {
        return com_error("Shared folder path '" + *host + "' is not absolute", 0x80070057,
                         "SharedFolderWrap", "ISharedFolder", true,
                         "CreateSharedFolder(Bstr(pszName).raw(), Bstr(hostpath).raw(), fWritable, "
                         "fAutoMount, Bstr(pszAutoMountPoint).raw())",
                         1185, "VBoxManageMisc.cpp");
    }
    if (existing != m.shared_folders.end()) {
        return com_error("Shared folder named '" + *name + "' already exists", 0x80bb000c,
                         "MachineWrap", "IMachine", true,
                         "CreateSharedFolder(Bstr(pszName).raw(), Bstr(hostpath).raw(), fWritable, "
                         "fAutoMount, Bstr(pszAutoMountPoint).raw())",
                         1185, "VBoxManageMisc.cpp");
    }
    m.shared_folders.push_back({*name, *host, option_value(options, "--readonly") ? "1" : "0",
                                option_value(options, "--automount") ? "1" : "0"});
    save_machine(m);
    return EXIT_OK;
}
