#pragma once

// Where the simulator's 7.2 profile may answer otherwise than Debian's
// VirtualBox 7.2.22, and why. A row names a step of the conformance
// sequence and one stream of it ("status", "stdout" or "stderr"); with a
// line prefix only the lines starting with it are left out of both answers,
// without one the stream is not compared at all. Everything else must match
// after normalisation.
struct ACCEPTED_DIFFERENCE {
    const char* step;
    const char* stream;
    const char* line_prefix;  // null: the whole stream
    const char* reason;
};

const ACCEPTED_DIFFERENCE kAcceptedDifferences[] = {
    {"showhdinfo unregistered", "stdout",
     "Capacity:", "the simulator's disk is a stand-in file, not a 4 MB image"},
    {"showhdinfo unregistered", "stdout",
     "Size on disk:", "the simulator's disk is a stand-in file, not a 4 MB image"},
    {"list hdds", "stdout",
     "Capacity:", "the simulator's disk is a stand-in file, not a 4 MB image"},
    {"showvminfo machinereadable", "stdout", " rec_screen",
     "the real tool heads its recording keys with a bare \" rec_screen0\" line; the simulator "
     "has no recording settings"},
    {"showvminfo after startvm", "stdout", " rec_screen",
     "the real tool heads its recording keys with a bare \" rec_screen0\" line; the simulator "
     "has no recording settings"},
    {"showhdinfo attached", "stdout",
     "Capacity:", "the simulator's disk is a stand-in file, not a 4 MB image"},
    {"showhdinfo attached", "stdout",
     "Size on disk:", "the simulator's disk is a stand-in file, not a 4 MB image"},
    {"showhdinfo attached", "stdout", "In use by VMs:",
     "the simulator keeps no differencing images: the real tool names only the snapshots that "
     "hold the base image itself; kelvorn reads only the first \"(UUID: \", the VM's"},
    {"showhdinfo attached", "stdout", "Child UUIDs:", "the simulator keeps no differencing images"},
    {"the VM's folder after startvm", "stdout", "vboxsim-progress",
     "the simulator's own record of the guest's progress"},
    {"the VM's folder after startvm", "stdout", "cvm.vbox-prev",
     "the real tool keeps the previous settings file when a start saves them; kelvorn never "
     "reads it"},
};
