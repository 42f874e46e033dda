/*
 * Imitates the wording and option differences between VirtualBox releases. load_profile turns the
 * "profile" fault rule into a SIM_PROFILE, and the other functions take that profile and choose
 * their text or answer from it, mostly through at_least. They return strings or flags and print
 * nothing themselves. Several functions share a release threshold, such as the usage texts and
 * profile_rejects_option, so a change to one usually needs the same change in the other.
 */
#include "sim_profile.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

// The three version strings build on each other. For a profile of "6.1.38_Debianr12345" this gives
// "6.1.38", version() gives "6.1.38_Debian", and version_line() gives the whole text back.
std::string SIM_PROFILE::plain_version() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(release);
}

std::string SIM_PROFILE::version() const {
    return plain_version() + publisher;
}

std::string SIM_PROFILE::version_line() const {
    return version() + "r" + revision;
}

// The first field that differs decides, so 7.0.0 is at least 6.1.4 although its minor and release
// are lower. Equal versions count as at least.
bool SIM_PROFILE::at_least(int want_major, int want_minor, int want_release) const {
    if (major != want_major) return major > want_major;
    if (minor != want_minor) return minor > want_minor;
    return release >= want_release;
}

// Accepts three numbers joined by dots, then an optional publisher tag and an optional revision.
// Everything is collected in p and copied at the end, so a failed parse leaves the caller's
// profile as it was.
bool parse_profile(const std::string& text, SIM_PROFILE& profile) {
    SIM_PROFILE p;
    size_t at = 0;
    int* numbers[3] = {&p.major, &p.minor, &p.release};
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != '.') return false;
            ++at;
        }
        size_t start = at;
        while (at < text.size() && isdigit(static_cast<unsigned char>(text[at]))) ++at;
        // Each field needs one to four digits, which also keeps atoi well inside the range of int.
        if (at == start || at - start > 4) return false;
        *numbers[i] = atoi(text.substr(start, at - start).c_str());
    }
    std::string rest = text.substr(at);
    // The revision is the trailing "r" and digits; what stands before it is
    // the publisher's tag.
    size_t r = rest.rfind('r');
    // The last "r" counts as the revision mark only if digits alone follow it, at least one. In
    // "_Debianr12345" that splits off "12345"; in "_Tar" nothing follows the "r", so it stays part
    // of the tag.
    if (r != std::string::npos && r + 1 < rest.size() &&
        rest.find_first_not_of("0123456789", r + 1) == std::string::npos) {
        p.revision = rest.substr(r + 1);
        rest = rest.substr(0, r);
    } else {
        // A text without a revision still gets one, so that version_line() keeps its usual shape.
        p.revision = "100000";
    }
    for (char c : rest) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    }
    p.publisher = rest;
    profile = p;
    return true;
}

// The first "profile" rule that parses wins. Rules that do not parse are passed over, and with
// none left the defaults of SIM_PROFILE stand.
SIM_PROFILE load_profile(const std::vector<FAULT_RULE>& rules) {
    SIM_PROFILE profile;
    for (const auto& rule : rules) {
        if (rule.kind == "profile" && !rule.args.empty() && parse_profile(rule.args[0], profile))
            break;
    }
    return profile;
}

namespace {

// 7.1 dropped "VM" from the product's name.
std::string product(const SIM_PROFILE& p) {
    return p.at_least(7, 1, 0) ? "Oracle VirtualBox" : "Oracle VM VirtualBox";
}

}  // namespace

// The thresholds are tested from the newest down: 7.2 shows 2025, 7.0 and 7.1 show 2024, 6.1 shows
// 2023 and older releases 2020. The rights line appears only before 7.0. Both forms end with a
// blank line, so other output can follow directly.
std::string profile_logo(const SIM_PROFILE& p) {
    std::string text =
        product(p) + " Command Line Management Interface Version " + p.version() + "\n";
    if (p.at_least(7, 0, 0)) {
        text += std::string("Copyright (C) 2005-") + (p.at_least(7, 2, 0) ? "2025" : "2024") +
                " Oracle and/or its affiliates\n\n";
    } else {
        text += std::string("(C) 2005-") + (p.at_least(6, 1, 0) ? "2023" : "2020") +
                " Oracle Corporation\nAll rights reserved.\n\n";
    }
    return text;
}

// Only storagectl and modifyvm have texts of their own, each in a 7.0 form with "--name=value"
// options and an older column layout. Any other command gets the short generic line at the end.
std::string profile_usage(const SIM_PROFILE& p, const std::string& command) {
    if (command == "storagectl") {
        if (p.at_least(7, 0, 0)) {
            return "Usage:\n\n"
                   "VBoxManage storagectl <uuid | vmname> <--name=controller-name> "
                   "[--add= floppy | ide | pcie | sas | sata | scsi | usb ] "
                   "[--controller= BusLogic | I82078 | ICH6 | IntelAhci | LSILogic | "
                   "LSILogicSAS | NVMe | PIIX3 | PIIX4 | USB | VirtIO ] "
                   "[--bootable= on | off ] [--hostiocache= on | off ] "
                   "[--portcount= count ] [--remove] [--rename= new-controller-name ]\n\n";
        }
        // The option named here is the one that profile_rejects_option lets through for the same
        // release; both change at 4.3.
        std::string ports =
            p.at_least(4, 3, 0) ? "[--portcount <1-n>]" : "[--sataportcount <1-30>]";
        return "Usage:\n\n"
               "VBoxManage storagectl      <uuid|vmname>\n"
               "                           --name <name>\n"
               "                           [--add ide|sata|scsi|floppy|sas|usb|pcie]\n"
               "                           [--controller LSILogic|LSILogicSAS|BusLogic|\n"
               "                                         IntelAHCI|PIIX3|PIIX4|ICH6|I82078|\n"
               "                                         [ USB|NVMe]\n"
               "                           " +
               ports +
               "\n"
               "                           [--hostiocache on|off]\n"
               "                           [--bootable on|off]\n"
               "                           [--rename <name>]\n"
               "                           [--remove]\n\n";
    }
    if (command == "modifyvm") {
        if (p.at_least(7, 0, 0)) {
            return "Usage:\n\n"
                   "VBoxManage modifyvm <uuid | vmname> [--name=name] [--groups= group [,group...] "
                   "] "
                   "[--description=description] [--os-type=OS-type] [--icon-file=filename] "
                   "[--memory=size-in-MB] [--page-fusion= on | off ] [--vram=size-in-MB] "
                   "[--acpi= on | off ] [--ioapic= on | off ] [--cpus=CPU-count] "
                   "[--audio-driver= none | default | null | dsound | was | oss | alsa | pulse "
                   "| coreaudio ] [--clipboard-mode= disabled | hosttoguest | guesttohost | "
                   "bidirectional ] [--drag-and-drop= disabled | hosttoguest | guesttohost | "
                   "bidirectional ] [--vrde= on | off ] [--vrde-port=port] ...\n\n";
        }
        // True only for 6.1.0 up to, but not including, 6.1.4, the same window in which
        // profile_rejects_option refuses --clipboard. The two strings differ in the indent of
        // their second line, to line up under the longer or shorter option name.
        std::string clipboard =
            p.at_least(6, 1, 0) && !p.at_least(6, 1, 4)
                ? "[--clipboard-mode disabled|hosttoguest|guesttohost|\n"
                  "                                              bidirectional]\n"
                : "[--clipboard disabled|hosttoguest|guesttohost|\n"
                  "                                         bidirectional]\n";
        return "Usage:\n\n"
               "VBoxManage modifyvm         <uuid|vmname>\n"
               "                            [--name <name>]\n"
               "                            [--groups <group>, ...]\n"
               "                            [--description <desc>]\n"
               "                            [--ostype <ostype>]\n"
               "                            [--memory <memorysize in MB>]\n"
               "                            [--cpus <number>]\n"
               "                            [--acpi on|off]\n"
               "                            [--ioapic on|off]\n"
               "                            [--audio none|null|oss|alsa|pulse]\n"
               "                            " +
               clipboard +
               "                            [--draganddrop disabled|hosttoguest|guesttohost|\n"
               "                                           bidirectional]\n"
               "                            [--vrde on|off]\n"
               "                            [--vrdeport <hostport>]\n"
               "                            ...\n\n";
    }
    return "Usage:\n\nVBoxManage " + command + " ...\n\n";
}

// True means that this release does not know the option. Options not named here get false, so this
// is a list of exceptions and not a check that an option exists.
bool profile_rejects_option(const SIM_PROFILE& p, const std::string& command,
                            const std::string& option) {
    if (command == "storagectl") {
        // 4.3 renamed --sataportcount to --portcount.
        if (option == "--sataportcount") return p.at_least(4, 3, 0);
        // The exact opposite of the line above, so each release takes one of the two names and
        // refuses the other: 4.2.0 takes --sataportcount, 4.3.0 takes --portcount.
        if (option == "--portcount") return !p.at_least(4, 3, 0);
    }
    if (command == "modifyvm") {
        // 6.1.0 renamed --clipboard to --clipboard-mode; 6.1.4 took the old
        // name back.
        if (option == "--clipboard") return p.at_least(6, 1, 0) && !p.at_least(6, 1, 4);
        // Unlike --clipboard this has no upper end: 6.1.38 refuses it, 7.0.0 and later take it.
        // The older --audio is not refused but draws a warning from 7.0.6 on, in
        // profile_option_warning.
        if (option == "--audio-driver") return !p.at_least(7, 0, 0);
    }
    return false;
}

// An empty string means that there is nothing to warn about, so the result can be printed without
// a test.
std::string profile_option_warning(const SIM_PROFILE& p, const std::string& command,
                                   const std::string& option) {
    if (command == "modifyvm" && option == "--audio" && p.at_least(7, 0, 6))
        return "Warning: --audio is deprecated and will be removed soon. Use --audio-driver "
               "instead!\n";
    return "";
}

// Compares the real environment of the process with the account of its effective user id, so the
// result depends on who runs the simulator and not only on the profile.
std::string profile_version_warning(const SIM_PROFILE& p) {
    if (!p.at_least(7, 0, 16)) return "";
    const struct passwd* pw = getpwuid(geteuid());
    bool mismatch = false;
    for (const char* name : {"LOGNAME", "USER"}) {
        const char* value = getenv(name);
        // An unset variable is no mismatch, but one that is set to the empty string is. If the
        // user id has no passwd entry, either variable being set is enough for the warning.
        if (value && (!pw || strcmp(value, pw->pw_name) != 0)) mismatch = true;
    }
    return mismatch ? "WARNING: Environment variable LOGNAME or USER does not correspond to "
                      "effective user id.\n"
                    : "";
}

// Both rules mean that the driver is absent. Whether the banner is shown as well is not decided
// here, so a caller has to look for "driver-warning" itself.
bool driver_missing(const std::vector<FAULT_RULE>& rules) {
    return find_fault(rules, "driver-warning") || find_fault(rules, "driver-missing");
}

std::string profile_driver_banner(const SIM_PROFILE& p) {
    if (p.debian_family()) {
        // Debian's script names the headers package by the kernel's flavour,
        // the release less its first two fields.
        return "WARNING: The character device /dev/vboxdrv does not exist.\n"
               "\t Please install the virtualbox-dkms package and the appropriate\n"
               "\t headers, most likely linux-headers-generic.\n"
               "\n"
               "\t You will not be able to start VMs until this problem is fixed.\n";
    }
    // The kernel release is fixed text and is not read from the host, so the output is the same on
    // every machine.
    return "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
           "         available for the current kernel (5.15.0-91-generic) or it failed to\n"
           "         load. Please recompile the kernel module and install it by\n"
           "\n"
           "           sudo /sbin/vboxconfig\n"
           "\n"
           "         You will not be able to start VMs until this problem is fixed.\n";
}

// Distribution builds have no Oracle pack whatever the rules say; for the others the "no-extpack"
// rule takes it away.
bool has_oracle_pack(const std::vector<FAULT_RULE>& rules, const SIM_PROFILE& p) {
    return !p.distribution() && !find_fault(rules, "no-extpack");
}

// The pack lost "VM" from its name later than the product did: with 7.1.0 the logo says "Oracle
// VirtualBox" while the pack is still "Oracle VM VirtualBox Extension Pack".
std::string profile_extpack_name(const SIM_PROFILE& p) {
    return p.at_least(7, 1, 2) ? "Oracle VirtualBox Extension Pack"
                               : "Oracle VM VirtualBox Extension Pack";
}

// From 7.2.6 the pack has no remote desktop module. The description in profile_extpacks drops
// "VirtualBox RDP" at the same release, so the two thresholds belong together.
std::string profile_extpack_vrde_module(const SIM_PROFILE& p) {
    return p.at_least(7, 2, 6) ? "" : "VBoxVRDP";
}

std::string profile_extpacks(const SIM_PROFILE& p) {
    // Labels are padded to 16 columns from 7.0 on (for "Crypto Module:"), to
    // 14 before; empty values keep their padding.
    const bool wide = p.at_least(7, 0, 0);
    // Pads a label with blanks to the column where values start. A name must not be longer than
    // the width, as the subtraction is unsigned and would wrap to a huge count. "Crypto Module:"
    // has 14 characters, which leaves two blanks at width 16 and none at 14.
    auto label = [wide](const std::string& name) {
        return name + std::string((wide ? 16 : 14) - name.size(), ' ');
    };
    // Compares the exact tag, so a publisher with any other text goes on to the Oracle listing
    // below.
    if (p.publisher == "_Debian") {
        // Debian's package has no Oracle pack; it ships its VNC server as one.
        return "Extension Packs: 1\nPack no. 0:   VNC\n" + label("Version:") + p.plain_version() +
               "\n" + label("Revision:") + p.revision + "\n" + label("Edition:") + "\n" +
               label("Description:") + "VNC plugin module\n" + label("VRDE Module:") + "VBoxVNC\n" +
               (wide ? label("Crypto Module:") + "\n" : "") + label("Usable:") + "true\n" +
               label("Why unusable:") + "\n";
    }
    std::string description;
    // Tested from the newest release down, so each branch may assume that the earlier ones failed:
    // the second covers 7.0.0 up to 7.2.5, the third 6.1, the last anything older.
    if (p.at_least(7, 2, 6)) {
        description =
            "Oracle Cloud Infrastructure integration, Host Webcam, PXE ROM, Disk "
            "Encryption, NVMe, full VM encryption.";
    } else if (wide) {
        description =
            "Oracle Cloud Infrastructure integration, Host Webcam, VirtualBox RDP, PXE "
            "ROM, Disk Encryption, NVMe, full VM encryption.";
    } else if (p.at_least(6, 1, 0)) {
        description =
            "Oracle Cloud Infrastructure integration, USB 2.0 and USB 3.0 Host "
            "Controller, Host Webcam, VirtualBox RDP, PXE ROM, Disk Encryption, NVMe.";
    } else {
        description =
            "USB 2.0 and USB 3.0 Host Controller, Host Webcam, VirtualBox RDP, PXE ROM, "
            "Disk Encryption, NVMe.";
    }
    std::string text = "Extension Packs: 1\n";
    // This line is padded by hand and keeps its three blanks at both widths, so it does not go
    // through label.
    text += "Pack no. 0:   " + profile_extpack_name(p) + "\n";
    text += label("Version:") + p.plain_version() + "\n";
    text += label("Revision:") + p.revision + "\n";
    text += label("Edition:") + "\n";
    text += label("Description:") + description + "\n";
    text += label("VRDE Module:") + profile_extpack_vrde_module(p) + "\n";
    // The crypto line exists only in the wide layout, here as in the Debian listing.
    if (wide) text += label("Crypto Module:") + "VBoxPuelCrypto\n";
    text += label("Usable:") + "true\n";
    text += label("Why unusable:") + "\n";
    return text;
}
