#pragma once

#include <string>
#include <vector>

// Fault rules of a home, one per line of the file "vboxsim-faults" (blank
// lines and lines starting with '#' are ignored):
//
//   fail WHAT CODE [COUNT]      WHAT fails with CODE for COUNT calls (default all)
//   hang WHAT SECONDS [COUNT]   WHAT sleeps SECONDS (test clock) first, then runs
//   profile TEXT                imitate the VirtualBox release TEXT (sim_profile.h)
//   version TEXT                "--version" prints TEXT
//   hostinfo-no-processor-count "list hostinfo" lacks "Processor count:"
//   driver-warning              every call prints the missing-driver banner first,
//                               and VMs cannot start
//   driver-missing              VMs cannot start, without the banner
//   no-extpack                  no extension pack is installed
//   never-running [STATE]       a started VM stays "starting" (or STATE)
//   ignore-poweroff             "controlvm ... poweroff" leaves the VM running
//   start-failure MARKER        the VM fails to power up with MARKER in VBox.log
//   oom-after SECONDS           the guest logs "EXIT_OUT_OF_MEMORY" after SECONDS
//   modify-running              modifyvm may change a running VM (cable, nicspeed)
//   flood WHAT BYTES [COUNT]    WHAT first prints BYTES bytes of filler (0: without end)
//   state-word WORD AFTER [COUNT]  once a running VM's guest has run AFTER guest
//                               seconds, "showvminfo" reports its state as WORD
//
// WHAT is a command word ("startvm"), a command word and its action
// ("controlvm/pause", "snapshot/take", "list/hostinfo"), or "*".
// CODE is "lock" (0x80bb0007), "unreachable" (0x80080005), "svc-race" (the
// service's start race as 7.2 answers it: 0x80004005 with the "COM server
// is not running" text), "efail" (0x80004005), "rpc" (prints
// RPC_S_SERVER_UNAVAILABLE), "terminated" (the VM "has terminated
// unexpectedly during startup", 0x80004005), "silent" (prints nothing) or a
// hexadecimal code such as 0x80bb0001.

struct FAULT_RULE {
    int line = 0;
    std::string kind;
    std::vector<std::string> args;
};

std::vector<FAULT_RULE> load_faults(const std::string& home);
const FAULT_RULE* find_fault(const std::vector<FAULT_RULE>& rules, const std::string& kind);

// The first "fail" or "hang" rule of the kind that matches the command and
// still has attempts left; uses one attempt (counted in
// "vboxsim-fault-counts" under the home lock). Null when none applies.
const FAULT_RULE* take_command_fault(const std::string& home, const std::vector<FAULT_RULE>& rules,
                                     const std::string& kind, const std::string& command,
                                     const std::string& action);

// Uses one attempt of a rule whose count, if any, is its argument number
// count_arg; false when none is left. home_locked: the caller holds the home
// lock already.
bool take_fault_use(const std::string& home, const FAULT_RULE& rule, size_t count_arg,
                    bool home_locked);
