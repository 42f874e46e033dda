/*
 * Runs tasks whose start is cut short and checks how each one ends. Each test writes its inputs
 * first, calls run_task once, then reads the exit status, the log and the files the run left
 * behind; inputs written after that call would come too late. A rescheduled task shows as status 0
 * plus a tavro_temporary_exit file with the reason, an outright error as a nonzero status without
 * that file. The table cases expect that no VM was made, while the last test lets one start and
 * expects it powered off but still registered.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "e2e_harness.h"

namespace {

// Adds nothing to TaskTest; it gives the single tests below a suite name of their own, apart from
// the table-driven ones.
class StartupExitTest : public TaskTest {};

// Without any VBoxManage the shell's complaint is no coded failure: the host
// check finds no processor count and the task is rescheduled.
TEST_F(StartupExitTest, NoToolOnPathReschedules) {
    write_job("<job_duration>60</job_duration>");
    TASK_RESULT r = run_task({}, {}, /*without_simulator=*/true);
    EXPECT_EQ(r.status, 0) << r.client_output;
    // The shell's "not found" is a failure of the version query itself.
    EXPECT_EQ(read_slot_file("tavro_temporary_exit"),
              "86400\nDetection of VM Hypervisor failed.\n");
    EXPECT_TRUE(r.logged(" kelvorn (7.3.26085): starting"));
    EXPECT_EQ(r.log_count(" Feature: Checkpoint interval offset ("), 1);
    // A shell exits with 127 when it cannot find a command, and the log shows that status negated.
    EXPECT_TRUE(r.logged(" Error in version check for VM: -127"));
    EXPECT_TRUE(
        r.logged(" Could not detect VM Hypervisor. Rescheduling execution for a later date."));
    // Status 0 would also fit a finished task, so the absence of this marker is what tells a
    // reschedule from success.
    EXPECT_FALSE(slot_file_exists("tavro_finish_called"));
    EXPECT_FALSE(slot_file_exists("tavro_lockfile"));
}

}  // namespace

namespace {

// One row of the table below. The rows are filled by position, so a new field must go into each
// row at the same place.
struct StartupCase {
    const char* name;
    const char* faults;  // "vboxsim-faults" of the home
    std::vector<std::string> client_options;
    const char* job;  // null: no job file
    // The exit status of the task: 0 for the rows that reschedule, 148 or 144 for a job file that
    // is missing or malformed.
    int status;
    const char* temporary_exit;  // "<missing>" when the task finishes
    const char* message;         // a line the task logs
};

// GoogleTest finds this through the namespace of StartupCase, so the two must stay together.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const StartupCase& c, std::ostream* os) {
    *os << c.name;
}

// WithParamInterface adds only GetParam. TestWithParam would bring in a second testing::Test
// beside the one TaskTest already has.
class StartupCaseTest : public TaskTest, public ::testing::WithParamInterface<StartupCase> {};

TEST_P(StartupCaseTest, EndsAsExpected) {
    const StartupCase& c = GetParam();
    write_home_file("vboxsim-faults", c.faults);
    // Null and an empty job differ: only null skips the write. The job_file_missing row relies on
    // this to get -108 in the log and status 148.
    if (c.job) write_job(c.job);
    TASK_RESULT r = run_task(c.client_options);
    EXPECT_EQ(r.status, c.status) << r.log;
    // read_slot_file gives "<missing>" for an absent file, so this one comparison covers both the
    // rows that reschedule and those that end with an error.
    EXPECT_EQ(read_slot_file("tavro_temporary_exit"), c.temporary_exit) << r.log;
    EXPECT_TRUE(r.logged(c.message)) << r.log;
    EXPECT_FALSE(slot_file_exists("tavro_finish_called"));
    EXPECT_FALSE(slot_file_exists("tavro_lockfile"));
    // No VM was made, registered or changed.
    EXPECT_TRUE(registered_vms().empty());
    // The quotes are part of each search word: without them "registervm" would also be found
    // inside "unregistervm".
    for (const char* word : {"\"createvm\"", "\"registervm\"", "\"modifyvm\""}) {
        EXPECT_EQ(count_calls({word}), 0) << word;
    }
    // The words counted above leave out startvm, so the log has to show that no start was
    // attempted.
    EXPECT_FALSE(r.logged(" Starting VM."));
}

// Shared with ElapsedBeyondJobLength, whose checkpoint of 61 s must stay above this length.
const char* const kJob = "<job_duration>60</job_duration>";

// The lambda at the end makes each row's name part of the test's name, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Exits, StartupCaseTest,
    ::testing::Values(
        StartupCase{"no_hypervisor",
                    "fail --version efail\n",
                    {},
                    kJob,
                    0,
                    "86400\nDetection of VM Hypervisor failed.\n",
                    " Could not detect VM Hypervisor. Rescheduling execution for a later date."},
        StartupCase{"incompatible_version",
                    "version 4.2.18r84988\n",
                    {},
                    kJob,
                    0,
                    "86400\nIncompatible version of VirtualBox detected; please upgrade.\nnotice\n",
                    " Incompatible version of VirtualBox detected. Please upgrade to a later "
                    "version."},
        StartupCase{"incompatible_release",
                    "version 4.3.0r91033\n",
                    {},
                    kJob,
                    0,
                    "86400\nIncompatible version of VirtualBox detected; please upgrade.\nnotice\n",
                    " Detected: VirtualBox 4.3.0r91033"},
        StartupCase{"no_processor_count",
                    "hostinfo-no-processor-count\n",
                    {},
                    kJob,
                    0,
                    "86400\nCommunication with VM Hypervisor failed.\n",
                    " Could not communicate with VM Hypervisor. Rescheduling execution for a "
                    "later date."},
        StartupCase{"driver_missing",
                    "driver-warning\n",
                    {},
                    kJob,
                    0,
                    "86400\nPlease update/recompile VirtualBox kernel drivers.\n",
                    " WARNING: Please update/recompile VirtualBox kernel drivers."},
        // Debian's script, and so Ubuntu's, warn of the driver's device.
        StartupCase{"driver_missing_debian",
                    "profile 7.2.22_Debianr175245\ndriver-warning\n",
                    {},
                    kJob,
                    0,
                    "86400\nPlease update/recompile VirtualBox kernel drivers.\n",
                    " WARNING: The character device /dev/vboxdrv does not exist."},
        StartupCase{"driver_missing_ubuntu",
                    "profile 6.1.50_Ubuntur161033\ndriver-warning\n",
                    {},
                    kJob,
                    0,
                    "86400\nPlease update/recompile VirtualBox kernel drivers.\n",
                    " WARNING: Please update/recompile VirtualBox kernel drivers."},
        StartupCase{"sandbox_with_window",
                    "",
                    {"--set", "using_sandbox=1", "--set", "vbox_window=1"},
                    kJob,
                    0,
                    "86400\nIncompatible configuration detected.\n",
                    " NOTE: TAVRO cannot be installed as a service and run VirtualBox in headfull "
                    "mode at the same time."},
        StartupCase{
            "job_file_missing", "", {}, nullptr, 148, "<missing>", " can't parse job file: -108"},
        StartupCase{"job_file_malformed",
                    "",
                    {},
                    "<job_duration>60",
                    144,
                    "<missing>",
                    " can't parse job file: -112"}),
    [](const ::testing::TestParamInfo<StartupCase>& info) { return info.param.name; });

// A job that already ran its full length in earlier runs ends at once with
// 197, touching nothing of VirtualBox beyond the version and host checks.
TEST_F(StartupExitTest, ElapsedBeyondJobLength) {
    write_job(kJob);
    // The elapsed time of 61 s is past the 60 s of kJob. The file has to exist before run_task, as
    // the task reads it when it starts.
    write_slot_file("vbox_checkpoint.txt", "61.000000 30.000000 35261 0\n");
    TASK_RESULT r = run_task();
    EXPECT_EQ(r.status, 197) << r.log;
    EXPECT_FALSE(slot_file_exists("tavro_finish_called"));
    // With neither marker present the task is over with an error, not finished and not put off.
    EXPECT_FALSE(slot_file_exists("tavro_temporary_exit"));
    // Given without an argument, so that a finish call with whatever status would be caught.
    EXPECT_FALSE(r.logged("called tavro_finish"));
    std::string calls = read_home_file("vboxsim-calls.log");
    EXPECT_EQ(calls.find("showvminfo"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("createvm"), std::string::npos) << calls;
    EXPECT_TRUE(registered_vms().empty());
}

// A VM that never leaves a state the wait does not accept (here
// "restoring") is powered off after 300 s and the task is rescheduled.
TEST_F(StartupExitTest, VmNeverOnlineIsPoweredOffAndRescheduled) {
    // Must be set before run_task. At 60 times the real speed the wait of 300 s takes about 5 s.
    speedup = 60;
    write_job(kJob);
    write_home_file("vboxsim-faults", "never-running restoring\n");
    TASK_RESULT r = run_task();
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(read_slot_file("tavro_temporary_exit"),
              "86400\nVM Hypervisor failed to enter an online state in a timely fashion.\n")
        << r.log;
    EXPECT_TRUE(r.logged(" NOTE: VM failed to enter an online state within the timeout period."))
        << r.log;
    EXPECT_TRUE(
        r.logged("   This might be a temporary problem and so this job will be "
                 "rescheduled for another time."));
    EXPECT_TRUE(r.logged(" Successfully powered off VM.")) << r.log;
    EXPECT_FALSE(slot_file_exists("tavro_finish_called"));
    // ASSERT rather than EXPECT, because the next line indexes the first VM and an empty list
    // would be read out of bounds.
    ASSERT_EQ(registered_vms().size(), 1u);
    // Asks the tool itself once the task has ended, so the power-off is confirmed by the VM's
    // state and not just by the task's log line.
    std::string info = vbox("showvminfo " + registered_vms()[0] + " --machinereadable");
    EXPECT_NE(info.find("VMState=\"poweroff\""), std::string::npos) << info;
    // Nothing reached the guest.
    EXPECT_EQ(count_calls({"\"snapshot\""}), 0);
}

}  // namespace
