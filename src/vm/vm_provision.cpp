// Giving the task a VM (registration, creation) and taking it away again.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "floppy/floppy_io.h"
#include "os/file_utils.h"
#include "os/log_prefix.h"
#include "records/task_init_data.h"
#include "vm/vm_internal.h"
#include "xml/error_codes.h"

namespace {

// The VBoxManage commands are built as single strings, so a name or path spliced into one goes
// through here to stay one argument even when it holds spaces.
std::string q(const std::string& value) {
    return shell_quote(value);
}

// The full path under which VirtualBox knows the disk. create_machine attaches the image under the
// same slot-plus-name path, so the lookups and closemedium calls made with this one refer to the
// same medium; change both together.
std::string disk_path(const VM_CONTROLLER& vm) {
    return slot_path() + "/" + vm.disk_image_name;
}

// attach_floppy creates the image by its bare name, relative to the current directory, but hands
// VirtualBox this full path. The two agree because the slot is the current directory.
std::string floppy_path(const VM_CONTROLLER& vm) {
    return slot_path() + "/" + vm.floppy_image_name;
}

// Compares field by field and stops at the first that differs, so a lower field cannot outweigh a
// higher one. Against 7.2.16, version 7.3.0 passes on its minor number although its release is
// smaller, while 7.2.15 reaches the last line and fails.
bool version_at_least(int major, int minor, int release, int want_major, int want_minor,
                      int want_release) {
    if (major != want_major) return major > want_major;
    if (minor != want_minor) return minor > want_minor;
    return release >= want_release;
}

// Step 14 of creation: hardware acceleration, as far as host and client allow.
int configure_acceleration(VM_CONTROLLER& vm, const TASK_INIT_DATA& aid) {
    const char* features = aid.host_info.p_features;
    bool disable = false;
    // Either flag is enough, since Intel processors report vmx and AMD ones svm. The checks that
    // follow can only set disable, never clear it, so one reason against acceleration decides the
    // matter.
    if (!strstr(features, "vmx") && !strstr(features, "svm")) {
        log_line(
            "Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
            "acceleration support.");
        disable = true;
    }
    if (strstr(features, "hypervisor")) {
        log_line("Running under Hypervisor. Disabling VirtualBox hardware acceleration support.");
        disable = true;
    }
    // From 7.2.16 on, the client's own vm_extensions_disabled flag is consulted. For an older
    // client a CPU count of exactly "1" stands in for that signal, and the flag is not read.
    if (version_at_least(aid.major_version, aid.minor_version, aid.release, 7, 2, 16)) {
        if (aid.vm_extensions_disabled) {
            log_line(
                "Hardware acceleration failed with previous execution. Disabling VirtualBox "
                "hardware acceleration support.");
            disable = true;
        }
    } else if (vm.cpu_count == "1") {
        log_two_lines(
            "Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration "
            "support.",
            "NOTE: Upgrading to TAVRO 7.2.16 or better may re-enable hardware acceleration.");
        disable = true;
    }
    // A 64-bit guest is recognised by its VirtualBox OS type, such as "Ubuntu_64". Such a guest
    // cannot run without hardware virtualization, so for it a disable request becomes an error
    // below instead of a modifyvm call.
    bool needs_acceleration = contains(vm.os_name, "_64");
    if (!needs_acceleration && disable) {
        log_line("Disabling hardware acceleration support for virtualization.");
        int r = run_traced("modifyvm " + q(vm.machine_ref) + " --hwvirtex off",
                           "VT-x/AMD-V support", true, true, 45);
        if (r) return r;
    }
    if (needs_acceleration && disable) {
        log_line(
            "ERROR: Invalid configuration.  VM type requires acceleration but the current "
            "configuration cannot support it.");
        // create_machine passes this on and stops, before any storage has been added to the VM.
        return RC_INVALID_PARAM;
    }
    return 0;
}

// Replaces the floppy channel and its image, then attaches the image to the VM. The "Floppy
// Controller" must already exist, which is why create_machine adds it earlier under the same
// condition, enable_floppyio. The VM object owns the channel: the old one is deleted here and the
// new one stays in vm.floppy_channel, even when it turns out unusable.
int attach_floppy(VM_CONTROLLER& vm) {
    delete vm.floppy_channel;
    // Cleared at once so that no dangling pointer is left if building the new channel throws.
    vm.floppy_channel = nullptr;
    struct stat st;
    // The link test comes first because lstat describes a link itself, not its target, and so
    // would not reveal it through the link count. If there is no image yet, lstat fails, neither
    // branch runs and there is nothing to remove.
    if (is_symbolic_link(vm.floppy_image_name.c_str())) {
        // The image is the slot's own: a link there gives way to a new file
        // rather than having the image written through it.
        log_line("'%s' was a symbolic link; replaced by a new floppy image.",
                 vm.floppy_image_name.c_str());
        unlink(vm.floppy_image_name.c_str());
    } else if (lstat(vm.floppy_image_name.c_str(), &st) == 0 && st.st_nlink > 1) {
        // So is a second hard link, which may name a file outside the slot.
        log_line("'%s' had other hard links; replaced by a new floppy image.",
                 vm.floppy_image_name.c_str());
        unlink(vm.floppy_image_name.c_str());
    }
    // Must precede storageattach, which is given the path of the image this object works on.
    vm.floppy_channel = new FloppyIO(vm.floppy_image_name.c_str(), 0);
    if (!vm.floppy_channel->is_usable()) {
        log_two_lines("Creating virtual floppy image failed.", "Error Code '%d' Error Message '%s'",
                      vm.floppy_channel->error_code, vm.floppy_channel->error_text.c_str());
        return RC_FWRITE_FAILED;
    }
    log_line("Adding virtual floppy disk drive to VM.");
    return run_traced("storageattach " + q(vm.machine_ref) +
                          " --storagectl \"Floppy Controller\" --port 0 --device 0 --medium " +
                          q(floppy_path(vm)),
                      "storage attach (floppy disk)", true, true, 45);
}

// Plugs in the virtual cable that create_machine left unplugged, then forwards a host port if the
// job wants one. The result of the cable step is not passed on; a failure to pick a port or add
// the rule is.
int configure_network(VM_CONTROLLER& vm) {
    set_cable_connected(vm, true);
    // A guest port of 0 means that no forwarding is wanted. A host port of 0 means that one is
    // still to be chosen, while any other value goes into the rule as it stands.
    if (vm.pf_guest_port == 0) return 0;
    if (vm.pf_host_port == 0) {
        int r = pick_free_port(vm, PORT_FORWARDING);
        if (r) return r;
    }
    log_line("Enabling VM firewall rules.");
    char rule[128];
    snprintf(rule, sizeof rule, "kelvorn,tcp,127.0.0.1,%d,,%d", vm.pf_host_port, vm.pf_guest_port);
    return run_traced("modifyvm " + q(vm.machine_ref) + " --natpf1 " + q(rule),
                      "add updated port forwarding rule", true, true, 45);
}

int configure_remote_desktop(VM_CONTROLLER& vm) {
    log_line("Enabling remote desktop for VM.");
    // A missing extension pack is not an error: returning 0 lets create_machine carry on without
    // remote desktop.
    if (!has_extension_pack(vm)) {
        log_line("Required extension pack not installed, remote desktop not enabled.");
        return 0;
    }
    int r = pick_free_port(vm, PORT_REMOTE_DESKTOP);
    if (r) return r;
    // With authentication type null the server asks for no login, so the loopback address is what
    // keeps other hosts from reaching it. Change the two options together. The port is the one
    // pick_free_port has just stored in vm.desktop_port.
    return run_traced("modifyvm " + q(vm.machine_ref) +
                          " --vrde on --vrdeextpack default --vrdeauthlibrary default"
                          " --vrdeauthtype null --vrdeaddress 127.0.0.1 --vrdeport " +
                          std::to_string(vm.desktop_port),
                      "remote desktop", true, true, 45);
}

// Binds a close-on-exec IPv4 TCP socket to 127.0.0.1:port and reads back the
// port the system assigned. 0, RC_SOCKET_FAILED or RC_BIND_FAILED.
int bind_loopback(int port, int& bound) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("socket");
        return RC_SOCKET_FAILED;
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the system for any free port, which is why the number has to be read back below.
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        // A failed bind leaves bound untouched, so the caller still has its earlier port number
        // and may try again with 0.
        close(fd);
        return RC_BIND_FAILED;
    }
    socklen_t length = sizeof addr;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &length) == 0) {
        bound = ntohs(addr.sin_port);
    }
    // The socket never listens; it only finds out which port can be bound. It has to be closed
    // here so that VirtualBox can bind the same number itself.
    close(fd);
    return 0;
}

// The VM's name before the "(UUID: " at `at` on the "In use by VMs:" line.
std::string owner_name(const std::string& output, size_t at) {
    // Searches backwards from the match for the start of its line; on the first line there is no
    // line feed and the text starts at 0. For "In use by VMs:  task_1 (UUID: ..." the piece before
    // the bracket loses its label and then its outer spaces, giving "task_1". A piece holding
    // nothing but spaces gives "".
    size_t line = output.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    std::string text = output.substr(line, at - line);
    const std::string label = "In use by VMs:";
    if (text.compare(0, label.size(), label) == 0) text.erase(0, label.size());
    size_t first = text.find_first_not_of(' ');
    size_t last = text.find_last_not_of(' ');
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

}  // namespace

// Asks VirtualBox about the VM by name. A missing VM is an expected answer, so the command runs
// without error logging or retries and RC_NOT_FOUND is returned without a log entry; the
// unexpected cases are logged here with the command and its output.
int check_registration(VM_CONTROLLER& vm) {
    std::string output;
    std::string command = "showvminfo " + q(vm.machine_name) + " --machinereadable";
    int result = vbm_popen(command, output, "registration detection", false, false, 45, true);
    // Tested before the output is looked at, since a command that was cut short may have printed
    // only part of its answer.
    if (result == RC_TIMEOUT) return RC_TIMEOUT;
    // The output also prints the VM's name and description.
    if (vbm_error_lines_contain(output, "VBOX_E_OBJECT_NOT_FOUND")) return RC_NOT_FOUND;
    // The closing quote is part of the search text, so looking for "task_1" does not match a VM
    // called "task_12".
    if (result == 0 && contains(output, ("name=\"" + vm.machine_name + "\"").c_str())) return 0;
    fprintf(stderr, "%s Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s\n",
            LogPrefix().text, result, command.c_str(), printable_log_text(output).c_str());
    return result;
}

// Looks for the settings file where createvm puts it when the slot is the base folder: a directory
// named after the VM, holding a .vbox file of the same name. register_machine builds the same
// path, so the layouts must stay alike.
bool has_machine_file(VM_CONTROLLER& vm) {
    std::string path = slot_path() + "/" + vm.machine_name + "/" + vm.machine_name + ".vbox";
    return file_exists(path.c_str());
}

// Registers a VM from the settings file already in the slot. machine_ref is set back to the name
// first, because remove_stale_registration may have left another VM's UUID in it and later
// commands address the VM through this field.
int register_machine(VM_CONTROLLER& vm) {
    vm.machine_ref = vm.machine_name;
    TASK_INIT_DATA aid;
    fetch_init_data(aid);
    log_line("Register VM. (%s, slot#%d) ", vm.machine_ref.c_str(), aid.slot);
    std::string settings = slot_path() + "/" + vm.machine_ref + "/" + vm.machine_ref + ".vbox";
    return run_traced("registervm " + q(settings), "register", true, true, 45);
}

// A question, not an action: errors are neither logged nor retried, and any failure counts as
// "no". Exit status 0 is not enough on its own; the error lines must also be free of these three
// messages.
bool disk_already_registered(VM_CONTROLLER& vm) {
    std::string output;
    int result =
        run_traced("showhdinfo " + q(disk_path(vm)), output, "hdd registration", false, false, 45);
    // The output also prints the names of the VMs that use the disk.
    return result == 0 && !vbm_error_lines_contain(output, "VBOX_E_FILE_ERROR") &&
           !vbm_error_lines_contain(output, "VBOX_E_OBJECT_NOT_FOUND") &&
           !vbm_error_lines_contain(output, "does not match the value");
}

// Frees the slot's disk image from an earlier registration. If a VM uses the disk, that whole VM
// is deregistered; if none does, only the media entries are closed. The image files are kept
// either way, as the slot's disk is still needed.
int remove_stale_registration(VM_CONTROLLER& vm) {
    std::string output;
    int result =
        run_traced("showhdinfo " + q(disk_path(vm)), output, "get HDD info", true, true, 45);
    if (result) return result;
    size_t at = output.find("(UUID: ");
    if (at != std::string::npos) {
        if (vm.machine_name == STANDALONE_MACHINE_NAME &&
            owner_name(output, at) != STANDALONE_MACHINE_NAME) {
            // The disk holds another VM's work, perhaps a task's checkpoint;
            // a run without a client has no claim on it.
            log_line("NOTE: The disk image belongs to VM '%s'; a standalone run leaves it alone.",
                     owner_name(output, at).c_str());
            return RC_NEEDS_CLEANUP;
        }
        // Skips the seven characters of "(UUID: " and takes the text up to the bracket, so "(UUID:
        // 12ab)" yields "12ab". The owner is addressed by UUID because its name may differ from
        // this task's. machine_ref keeps that UUID until register_machine or create_machine sets
        // it again.
        at += strlen("(UUID: ");
        size_t end = output.find(')', at);
        vm.machine_ref = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
        return deregister_machine(vm, false);
    }
    // No VM holds the disk, so the entries can be closed directly. Failures are ignored and the
    // function still returns 0.
    run_ignored("closemedium disk " + q(disk_path(vm)), "remove virtual disk", 45);
    if (vm.enable_floppyio) {
        run_ignored("closemedium floppy " + q(floppy_path(vm)), "remove virtual floppy disk", 45);
    }
    return 0;
}

// Builds the VM step by step, returning the first error from a required step. Nothing is rolled
// back here, so after a failure the VM may stay registered with only part of its settings. The
// order matters: createvm registers the VM that the modifyvm calls need, and controllers must
// exist before media are attached to them.
int create_machine(VM_CONTROLLER& vm) {
    TASK_INIT_DATA aid;
    fetch_init_data(aid);
    std::string slot = slot_path();
    vm.machine_ref = vm.machine_name;
    const std::string machine = q(vm.machine_ref);
    const std::string modify = "modifyvm " + machine;
    int r;

    log_line("Create VM. (%s, slot#%d) ", vm.machine_ref.c_str(), aid.slot);
    r = run_traced("createvm --name " + machine + " --basefolder " + q(slot) + " --ostype " +
                       q(vm.os_name) + " --register",
                   "create", true, true, 45);
    if (r) return r;

    run_ignored(modify + " --description " + q(vm.machine_description), "modifydescription", 45);

    log_line("Setting CPU Count for VM. (%s)", vm.cpu_count.c_str());
    r = run_traced(modify + " --cpus " + q(vm.cpu_count), "modifycpu", true, true, 45);
    if (r) return r;

    // A job without a memory size leaves VirtualBox's default: the tool
    // rejects an empty one.
    if (!vm.memory_size_mb.empty()) {
        log_line("Setting Memory Size for VM. (%sMB)", vm.memory_size_mb.c_str());
        r = run_traced(modify + " --memory " + q(vm.memory_size_mb), "modifymem", true, true, 45);
        if (r) return r;
    }

    log_line("Setting Chipset Options for VM.");
    r = run_traced(modify + " --acpi on --ioapic on", "modifychipset", true, true, 45);
    if (r) return r;

    log_line("Setting Boot Options for VM.");
    r = run_traced(modify + " --boot1 disk --boot2 none --boot3 none --boot4 none", "modifyboot",
                   true, true, 45);
    if (r) return r;

    log_line("Setting Network Configuration for VM.");
    // The cable starts unplugged; configure_network plugs it in, and only when enable_network is
    // set. A job without network access therefore keeps an adapter with no link.
    r = run_traced(modify + " --nic1 nat --natdnsproxy1 on --cableconnected1 off", "modifynetwork",
                   true, true, 45);
    if (r) return r;

    // Devices the guest has no use for; failures here do not stop creation.
    struct {
        // Used as the format string of the fprintf below, so each message must hold exactly one
        // %s, for the log prefix, and no other conversion.
        const char* message;
        const char* options;
        const char* item;
    } const disabled[] = {
        {"%s Disabling USB Support for VM.\n", " --usb off", "modifyusb"},
        {"%s Disabling COM Port Support for VM.\n", " --uart1 off --uart2 off", "modifycom"},
        {"%s Disabling LPT Port Support for VM.\n", " --lpt1 off --lpt2 off", "modifylpt"},
        {"%s Disabling Audio Support for VM.\n", " --audio none", "modifyaudio"},
        {"%s Disabling Clipboard Support for VM.\n", " --clipboard disabled", "modifyclipboard"},
        {"%s Disabling Drag and Drop Support for VM.\n", " --draganddrop disabled",
         "modifydragdrop"},
    };
    for (const auto& step : disabled) {
        fprintf(stderr, step.message, LogPrefix().text);
        run_ignored(modify + step.options, step.item, 45);
    }

    r = configure_acceleration(vm, aid);
    if (r) return r;

    log_line("Adding storage controller to VM.");
    std::string controller = "storagectl " + machine + " --name \"Hard Disk Controller\" --add " +
                             q(vm.vm_disk_controller_type) + " --controller " +
                             q(vm.vm_disk_controller_model) + " --hostiocache off";
    if (vm.vm_disk_controller_type == "sata" || vm.vm_disk_controller_type == "SATA") {
        // VirtualBox 4.3 renamed the option and rejects the old spelling; a
        // version that cannot be read is taken for a current one.
        int version[3];
        // Versions 3.x and 4.2 count as older, while 4.3 and 5.0 do not: the minor number matters
        // only when the major is 4.
        bool before_4_3 = virtualbox_version(vm, version) &&
                          (version[0] < 4 || (version[0] == 4 && version[1] < 3));
        controller += before_4_3 ? " --sataportcount 1" : " --portcount 1";
    }
    r = run_traced(controller, "add storage controller (fixed disk)", true, true, 45);
    if (r) return r;

    if (vm.enable_floppyio) {
        r = run_traced("storagectl " + machine + " --name \"Floppy Controller\" --add floppy",
                       "add storage controller (floppy)", true, true, 45);
        if (r) return r;
    }

    log_line("Adding virtual disk drive to VM. (%s)", vm.disk_image_name.c_str());
    // The controller name must match the one given to storagectl above letter for letter, as it is
    // the only link between the two commands. deregister_machine uses it as well.
    r = run_traced("storageattach " + machine +
                       " --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type hdd"
                       " --setuuid '' --medium " +
                       q(slot + "/" + vm.disk_image_name),
                   "storage attach (fixed disk)", true, true, 45);
    if (r) return r;

    if (is_virtualbox_newer(vm, 4, 2, 0)) {
        log_line("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)");
        r = run_traced("bandwidthctl " + machine + " add " + q(vm.machine_ref + "_net") +
                           " --type network --limit 1024G",
                       "network throttle group (add)", true, true, 45);
        if (r) return r;
    }

    if (vm.enable_floppyio) {
        r = attach_floppy(vm);
        if (r) return r;
    }
    if (vm.enable_network) {
        r = configure_network(vm);
        if (r) return r;
    }
    if (vm.enable_remotedesktop) {
        r = configure_remote_desktop(vm);
        if (r) return r;
    }
    if (vm.enable_shared_directory) {
        log_line("Enabling shared directory for VM.");
        r = run_traced(
            "sharedfolder add " + machine + " --name shared --hostpath " + q(slot + "/shared"),
            "enable shared dir", true, true, 45);
        if (r) return r;
    }
    return 0;
}

// Deletes the VM's snapshots, or all but the current one when delete_all is false. The UUIDs are
// read from the printed list, and the first failed deletion ends the run with its error. With
// delete_all, failures are left out of the error log, since deregister_machine goes on regardless.
int prune_snapshots(VM_CONTROLLER& vm, bool delete_all) {
    std::string output;
    int r = run_traced("snapshot " + q(vm.machine_ref) + " list", output, "enumerate snapshot(s)",
                       !delete_all, false, 0);
    // The added line feed lets the first line of output be found like the others, both by the
    // search below and by the loop. It also means that newlines is never empty, so size() - 1
    // cannot wrap around.
    std::string text = " \n" + output;
    // The tool's answer for an empty list, with exit status 1.
    if (r && contains(text, "\nThis machine does not have any snapshots\n")) return 0;
    if (r) return r;

    std::vector<size_t> newlines;
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
        newlines.push_back(at);
    }
    // From the last complete line to the first; text after the last line
    // feed is not a line.
    for (size_t i = newlines.size() - 1; i-- > 0;) {
        // With the text " \nA\nB\n" the line feeds are at 1, 3 and 5, and the loop yields "B",
        // then "A". The list prints a parent above its children, so going backwards deletes
        // children first; VirtualBox refuses to delete a snapshot that has several children.
        std::string line = text.substr(newlines[i] + 1, newlines[i + 1] - newlines[i] - 1);
        if (contains(line, "does not have any snapshots")) return 0;
        // The list marks the current snapshot with an asterisk.
        if (!delete_all && contains(line, "*")) continue;
        size_t at = line.find("(UUID: ");
        // Lines without a UUID, such as those of a description, name no snapshot to delete.
        if (at == std::string::npos) continue;
        at += strlen("(UUID: ");
        size_t end = line.find(')', at);
        std::string uuid = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
        log_line("Deleting stale snapshot.");
        r = run_traced("snapshot " + q(vm.machine_ref) + " delete " + q(uuid),
                       "delete stale snapshot", !delete_all, false, 0);
        if (r) return r;
    }
    return 0;
}

// Takes the VM named by machine_ref apart on a best-effort basis: a failed step does not stop the
// next, and the result is 0 regardless. delete_media decides whether closing the media also
// deletes the image files.
int deregister_machine(VM_CONTROLLER& vm, bool delete_media) {
    const std::string machine = q(vm.machine_ref);
    log_line("Deregistering VM.");
    // Goes first because snapshots hang differencing images on the disk, and VirtualBox will not
    // close a medium that still has children.
    prune_snapshots(vm, true);
    if (is_virtualbox_newer(vm, 4, 2, 0)) {
        log_line("Removing network bandwidth throttle group from VM.");
        run_ignored("bandwidthctl " + machine + " remove " + q(vm.machine_ref + "_net"),
                    "network throttle group (remove)", 45);
    }
    log_line("Removing storage controller(s) from VM.");
    // Removing the controller detaches the disk. This must come before unregistervm, whose
    // --delete option also deletes the disks still attached to the VM, whatever delete_media says.
    run_ignored("storagectl " + machine + " --name \"Hard Disk Controller\" --remove",
                "deregister storage controller (fixed disk)", 45);
    if (vm.enable_floppyio) {
        run_ignored("storagectl " + machine + " --name \"Floppy Controller\" --remove",
                    "deregister storage controller (floppy disk)", 45);
    }
    log_line("Removing VM from VirtualBox.");
    run_ignored("unregistervm " + machine + " --delete", "delete VM", 45);

    const char* media_delete = delete_media ? " --delete" : "";
    log_line("Removing virtual disk drive from VirtualBox.");
    // Comes after the VM is gone, since a medium still attached to a VM cannot be closed.
    run_ignored("closemedium disk " + q(disk_path(vm)) + media_delete, "remove virtual disk", 45);
    if (vm.enable_floppyio) {
        log_line("Removing virtual floppy disk from VirtualBox.");
        run_ignored("closemedium floppy " + q(floppy_path(vm)) + media_delete,
                    "remove virtual floppy disk", 45);
    }
    return 0;
}

int set_cable_connected(VM_CONTROLLER& vm, bool connected) {
    // Set before the command runs, so the field records the state asked for, even if VirtualBox
    // then fails to apply it.
    vm.network_off = !connected;
    const char* state = connected ? "on" : "off";
    if (connected) {
        log_line("Enabling network access for VM.");
    } else {
        log_line("Disabling network access for VM.");
    }
    const char* item = connected ? "enable network" : "disable network";
    // A running VM holds its session lock, so its settings cannot be modified;
    // its virtual cable is switched through the running session instead.
    if (vm.is_online) {
        return run_traced("controlvm " + q(vm.machine_ref) + " setlinkstate1 " + state, item, true,
                          true, 45);
    }
    return run_traced("modifyvm " + q(vm.machine_ref) + " --cableconnected1 " + state, item, true,
                      true, 45);
}

// True only if the list can be read, names the pack under either title and mentions the VBoxVRDP
// module. A failed command counts as no pack, which makes configure_remote_desktop skip its work.
bool has_extension_pack(VM_CONTROLLER& /*vm*/) {
    std::string output;
    int r = run_traced("list extpacks", output, "extpack detection", false, false, 45);
    // The pack is "Oracle VirtualBox Extension Pack" from 7.1.2 on; from 7.2.6
    // it no longer carries the remote-desktop module.
    return r == 0 &&
           (contains(output, "Oracle VM VirtualBox Extension Pack") ||
            contains(output, "Oracle VirtualBox Extension Pack")) &&
           contains(output, "VBoxVRDP");
}

// Remote desktop gets a new port on each call. Forwarding first tries the port already in
// pf_host_port, so an earlier choice is kept while it can still be bound; if 8080 is taken, the
// second call lets the system choose and stores the new number. A socket that cannot be created is
// not retried, because another port would not help.
int pick_free_port(VM_CONTROLLER& vm, PORT_PURPOSE purpose) {
    if (purpose == PORT_REMOTE_DESKTOP) return bind_loopback(0, vm.desktop_port);
    int r = bind_loopback(vm.pf_host_port, vm.pf_host_port);
    if (r == RC_BIND_FAILED) r = bind_loopback(0, vm.pf_host_port);
    return r;
}
