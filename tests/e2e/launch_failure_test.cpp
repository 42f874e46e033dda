/*
 * Runs a task whose VM is kept from starting properly, or is only registered, and checks how that
 * run ends. Every case is a row of one table: the test body sets up the slot from the row, may run
 * the task once beforehand to leave a registered VM and its log behind, then injects the row's
 * faults and judges the last run alone. The verdict is read from the exit status, the temporary
 * exit file, the task's log and the VMs still registered. In the table, status 0 comes with a
 * temporary exit text, and a nonzero status with no such file.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "e2e_harness.h"

namespace {

// The rows fill this by position, so a field added or moved before the end shifts the values of
// all of them.
struct LaunchCase {
    const char* name;
    const char* job;
    const char* faults;
    // Given to the last run alone; the first run gets its own "--at 5:quit" instead. One row sets
    // vm_extensions_disabled=1 here.
    std::vector<std::string> client_options;
    // Arguments of the task itself rather than of the client, such as --register_only; these too
    // reach the last run alone.
    std::vector<std::string> task_args;
    // Faults of a first run that quits and leaves the VM registered; null:
    // a single run on a fresh slot.
    const char* first_run_faults;
    // A marker VirtualBox wrote into the VM's log at that earlier start.
    const char* earlier_log_marker;
    // Four numbers, the first two being elapsed and CPU time. In "10.000000 5.000000 0 0" the CPU
    // time of 5 is above zero, so the run tries to restore a snapshot, which is the step that row
    // makes fail.
    const char* checkpoint;  // written before the (last) run; null: none
    int status;
    // Compared with the whole file, so the number line, the reason line and both newlines have to
    // match exactly.
    const char* temporary_exit;  // "<missing>" for a final end
    const char* note;            // a line of the note, or ""
    // Not implied by the status: of the two rows that end with 108, one keeps its VM and the other
    // does not.
    bool vm_kept;
    bool logs_dumped;
    // Last and with a default, so that a row can leave it out; vm_left_running alone overrides it,
    // with 100.
    double speedup = 20;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LaunchCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const LaunchCase& c, std::ostream* os) {
    *os << c.name;
}

class LaunchFailureTest : public TaskTest, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(LaunchFailureTest, EndsAsClassified) {
    const LaunchCase& c = GetParam();
    // Set ahead of both calls of run_task, so that the first run goes at the row's rate as well.
    speedup = c.speedup;
    write_job(c.job);
    // Null and "" differ here: null skips the first run, while "" makes one without any faults.
    if (c.first_run_faults != nullptr) {
        write_home_file("vboxsim-faults", c.first_run_faults);
        // The job lasts 60 seconds and the quit comes at 5, so this run stops with its work undone
        // and its VM still registered.
        TASK_RESULT first = run_task({"--at", "5:quit"});
        ASSERT_EQ(first.status, 0) << first.log;
        // Has to be an ASSERT, because the next statement indexes element 0 of this list.
        ASSERT_EQ(registered_vms().size(), 1u);
        // Opened for appending, so what the first start logged stays and the marker follows it as
        // a later line.
        std::ofstream log(slot_dir + "/" + registered_vms()[0] + "/Logs/VBox.log", std::ios::app);
        ASSERT_TRUE(log.good());
        // The marker is dereferenced whenever there was a first run, so such a row must give ""
        // rather than null when it wants no marker.
        if (c.earlier_log_marker[0] != '\0') {
            log << "00:00:01.500000 VMSetError: rc=" << c.earlier_log_marker << "\n";
        }
        // The quit leaves a temporary exit file of its own. If it stayed, a row that expects
        // kMissing, such as extensions_disabled, would read the first run's file instead of
        // finding none.
        remove((slot_dir + "/tavro_temporary_exit").c_str());
    }
    // Comes after the first run so that the row's values are the ones the last run finds; with
    // null, whatever the first run saved stays in place.
    if (c.checkpoint) write_slot_file("vbox_checkpoint.txt", c.checkpoint);
    // Written even when the row has no faults, which also ends those of the first run. A fault
    // meant for both runs is therefore named twice, as ignore-poweroff is in vm_left_running.
    write_home_file("vboxsim-faults", c.faults);
    TASK_RESULT r = run_task(c.client_options, c.task_args);

    EXPECT_EQ(r.status, c.status) << r.log;
    EXPECT_EQ(read_slot_file("tavro_temporary_exit"), c.temporary_exit) << r.log;
    // The two rows with an empty note are also the two that expect the VM's log to be dumped, so
    // the check on that heading covers them.
    if (c.note[0] != '\0') {
        EXPECT_TRUE(r.logged(c.note)) << r.log;
    }
    // An exact count: a kept VM must be the sole one, so a restart that registered a second beside
    // it fails too.
    EXPECT_EQ(registered_vms().size(), c.vm_kept ? 1u : 0u);
    EXPECT_EQ(r.logged("    VM Execution Log:"), c.logs_dumped);
    // Holds for every row, final ends included: none of them may pass for a job that ran to its
    // end.
    EXPECT_FALSE(slot_file_exists("tavro_finish_called"));
    // The std::string makes this a comparison of text; two plain char pointers would be compared
    // by address.
    if (c.temporary_exit == std::string("<missing>")) {
        // A final end records the times for the client.
        EXPECT_NE(read_slot_file("vbox_checkpoint.txt"), "<missing>");
    }
}

const char* const kJob = "<job_duration>60</job_duration>";
// The same text is expected whether or not the VM stays: the timed-out query leaves none
// registered, while the VM left running and the session lock each leave one.
const char* const kCleanup = "86400\nVM environment needed to be cleaned up.\n";
// Must stay the same text as the literal in the test body, which picks out the final ends by it,
// and as what read_slot_file returns for an absent file.
const char* const kMissing = "<missing>";

// The temporary exit of a start that wrote no VM log.
const std::string kHostStartFailureText = "86400\n" + host_start_failure_reason() + "\n";
// Points into the string above, which owns the characters and lives as long as the program. The
// order matters: within a file such objects are initialized from top to bottom, so this line must
// follow that string.
const char* const kHostStartFailure = kHostStartFailureText.c_str();

// The lambda at the end turns each row's name into the test's name, so names must be unique and
// made of letters, digits and underscores. Some rows are pairs that differ in one respect:
// VERR_NO_MEMORY is tried after a first run and on a fresh slot, and "fail startvm efail" with and
// without an older log. In the latter pair, taking the old VERR_VMX_NO_VMX for this start's would
// give status 5, as in no_extensions, instead of 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, LaunchFailureTest,
    ::testing::Values(
        LaunchCase{"registration_query_timed_out",
                   kJob,
                   "hang showvminfo 100 1\n",
                   {},
                   {},
                   nullptr,
                   "",
                   nullptr,
                   0,
                   kCleanup,
                   "    TAVRO will be notified that it needs to clean up the environment.",
                   false,
                   false},
        LaunchCase{"vm_left_running",
                   kJob,
                   "ignore-poweroff\n",
                   {},
                   {},
                   "ignore-poweroff\n",
                   "",
                   nullptr,
                   0,
                   kCleanup,
                   "   NOTE: VM was already running.",
                   true,
                   false,
                   // Each power-off waits for the VM that will not stop.
                   100},
        LaunchCase{"acceleration_impossible",
                   "<job_duration>60</job_duration><os_name>Linux26_64</os_name>",
                   "",
                   {"--set", "vm_extensions_disabled=1"},
                   {},
                   nullptr,
                   "",
                   nullptr,
                   0,
                   "86400\nPlease upgrade TAVRO to the latest version.\n",
                   " ERROR: Invalid configuration.  VM type requires acceleration",
                   true,
                   false},
        LaunchCase{"service_crashed_in_restore",
                   kJob,
                   "fail snapshot/restorecurrent rpc\n",
                   {},
                   {},
                   nullptr,
                   "",
                   "10.000000 5.000000 0 0\n",
                   108,
                   kMissing,
                   "    VboxSvc crashed while attempting to restore the current snapshot.",
                   true,
                   false},
        LaunchCase{"extensions_disabled",
                   kJob,
                   "start-failure VERR_VMX_MSR_LOCKED_OR_DISABLED\n",
                   {},
                   {},
                   "",
                   "",
                   nullptr,
                   108,
                   kMissing,
                   "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED",
                   false,
                   false},
        LaunchCase{"no_extensions",
                   kJob,
                   "start-failure VERR_VMX_NO_VMX\n",
                   {},
                   {},
                   "",
                   "",
                   nullptr,
                   5,
                   kMissing,
                   "   NOTE: VirtualBox has reported an improperly configured virtual machine.",
                   false,
                   false},
        LaunchCase{"extensions_in_use",
                   kJob,
                   "start-failure VERR_SVM_IN_USE\n",
                   {},
                   {},
                   "",
                   "",
                   nullptr,
                   0,
                   "86400\nForign VM Hypervisor locked hardware acceleration features.\n",
                   "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked",
                   true,
                   false},
        LaunchCase{"no_memory",
                   kJob,
                   "start-failure VERR_NO_MEMORY\n",
                   {},
                   {},
                   "",
                   "",
                   nullptr,
                   0,
                   "86400\nVM Hypervisor was unable to allocate enough memory to start VM.\n",
                   "   NOTE: VirtualBox has failed to allocate enough memory to start",
                   true,
                   false},
        // The VM fails to start for lack of memory on a fresh slot: the
        // marker is in the log of this very start.
        LaunchCase{"no_memory_at_this_start",
                   kJob,
                   "start-failure VERR_NO_MEMORY\n",
                   {},
                   {},
                   nullptr,
                   "",
                   nullptr,
                   0,
                   "86400\nVM Hypervisor was unable to allocate enough memory to start VM.\n",
                   "   NOTE: VirtualBox has failed to allocate enough memory to start",
                   true,
                   false},
        LaunchCase{"session_lock",
                   kJob,
                   "fail startvm lock\n",
                   {},
                   {},
                   nullptr,
                   "",
                   nullptr,
                   0,
                   kCleanup,
                   "   NOTE: VM session lock error encountered.",
                   true,
                   false},
        // The VM wrote its log of this start, and it names no fault of the
        // host.
        LaunchCase{"start_failed",
                   kJob,
                   "start-failure VERR_GENERAL_FAILURE\n",
                   {},
                   {},
                   nullptr,
                   "",
                   nullptr,
                   5,
                   kMissing,
                   "",
                   false,
                   true},
        // A start that failed for the host keeps the task: no VM log of this
        // start on a fresh slot, ...
        LaunchCase{"start_failed_without_a_log",
                   kJob,
                   "fail startvm efail\n",
                   {},
                   {},
                   nullptr,
                   "",
                   nullptr,
                   0,
                   kHostStartFailure,
                   "   NOTE: VirtualBox could not start the VM",
                   true,
                   false},
        // ... nor on a restart, where the earlier start's log, with a marker
        // of a fault of the task, is still there and is not this start's.
        LaunchCase{"earlier_log_is_not_this_starts",
                   kJob,
                   "fail startvm efail\n",
                   {},
                   {},
                   "",
                   "VERR_VMX_NO_VMX",
                   nullptr,
                   0,
                   kHostStartFailure,
                   "   NOTE: VirtualBox could not start the VM",
                   true,
                   false},
        // The driver's failure in the VM's own log (Oracle's builds).
        LaunchCase{"driver_missing_at_start",
                   kJob,
                   "driver-missing\n",
                   {},
                   {},
                   nullptr,
                   "",
                   nullptr,
                   0,
                   "86400\nPlease update/recompile VirtualBox kernel drivers.\n",
                   "   NOTE: VirtualBox could not start the VM: its kernel driver is missing",
                   true,
                   false},
        // VirtualBox's service did not come up for the start.
        LaunchCase{"service_not_running",
                   kJob,
                   "fail startvm unreachable\n",
                   {},
                   {},
                   nullptr,
                   "",
                   nullptr,
                   0,
                   "86400\nCommunication with VM Hypervisor failed.\n",
                   "   NOTE: VirtualBox could not start the VM: its service (VBoxSVC)",
                   true,
                   false},
        LaunchCase{"register_only",
                   kJob,
                   "",
                   {},
                   {"--register_only"},
                   nullptr,
                   "",
                   nullptr,
                   148,
                   kMissing,
                   "",
                   false,
                   true}),
    [](const ::testing::TestParamInfo<LaunchCase>& info) { return info.param.name; });

}  // namespace
