#pragma once

#include <string>
#include <vector>

#include "sim_faults.h"

// The VirtualBox release the simulator imitates. The fault rule
// "profile TEXT" chooses it, TEXT written as "--version" prints it:
// "6.1.50_Ubuntur161033", "7.0.18r162988", or without the revision, "7.2.6".
// Without the rule the simulator is 7.0.14r161095.
struct SIM_PROFILE {
    int major = 7;
    int minor = 0;
    int release = 14;
    std::string publisher;  // a distribution build's tag, "_Ubuntu"; empty for Oracle's
    std::string revision = "161095";

    // "6.1.50_Ubuntu", the version with the publisher's tag.
    std::string version() const;
    // "6.1.50".
    std::string plain_version() const;
    // "6.1.50_Ubuntur161033", the line "--version" prints.
    std::string version_line() const;
    bool at_least(int major, int minor, int release) const;
    // A distribution's own build (a tag such as "_Debian"): it comes without
    // Oracle's extension pack, which only Oracle distributes.
    bool distribution() const { return !publisher.empty(); }
    // Debian's packages, and Ubuntu's, which are built from them.
    bool debian_family() const { return publisher == "_Debian" || publisher == "_Ubuntu"; }
};

// False (profile unchanged) unless text is three numbers, an optional tag
// and an optional "r" with the revision.
bool parse_profile(const std::string& text, SIM_PROFILE& profile);
// The profile of the first "profile" rule that parses; the default otherwise.
SIM_PROFILE load_profile(const std::vector<FAULT_RULE>& rules);

// The banner a usage error prints first, even under "-q".
std::string profile_logo(const SIM_PROFILE& profile);
// The usage text of a command, as a usage error prints it after the logo.
std::string profile_usage(const SIM_PROFILE& profile, const std::string& command);
// True when this release does not know the option of the command
// ("storagectl" "--sataportcount" from 4.3 on, for one).
bool profile_rejects_option(const SIM_PROFILE& profile, const std::string& command,
                            const std::string& option);
// A warning the release prints on stderr when the option is used, or "".
std::string profile_option_warning(const SIM_PROFILE& profile, const std::string& command,
                                   const std::string& option);
// The warning line "--version" prints before the version from 7.0.16 on when
// LOGNAME or USER does not name the effective user, or "".
std::string profile_version_warning(const SIM_PROFILE& profile);

// The host has no usable kernel driver: the rule "driver-warning" (with the
// banner of the script that starts the tool) or "driver-missing" (the tool
// called directly, without that script).
bool driver_missing(const std::vector<FAULT_RULE>& rules);
// The banner the script that starts the tool prints before every answer when
// the driver is missing: Debian's (and Ubuntu's) for their builds, Oracle's
// otherwise.
std::string profile_driver_banner(const SIM_PROFILE& profile);
// Oracle's extension pack is installed: not on a distribution's build, nor
// under the rule "no-extpack".
bool has_oracle_pack(const std::vector<FAULT_RULE>& rules, const SIM_PROFILE& profile);

// What "list extpacks" prints with the Oracle extension pack installed (on
// Debian's build: the VNC pack it ships).
std::string profile_extpacks(const SIM_PROFILE& profile);
// The pack's name in this release.
std::string profile_extpack_name(const SIM_PROFILE& profile);
// "VBoxVRDP", or "" from 7.2.6 on, where the server is in the base package.
std::string profile_extpack_vrde_module(const SIM_PROFILE& profile);
