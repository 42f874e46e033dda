// A host that cannot run VMs never costs the task its work: it is postponed
// with its VM, snapshot, checkpoint file and disk image as they were, and the
// run after resumes from the snapshot.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "e2e_harness.h"

namespace {

// Long enough that the first run's quit, on the client's clock, comes after
// its first checkpoint however long a loaded machine takes to start the VM.
const double kJobDuration = 120;
const char* const kJob =
    "<job_duration>120</job_duration><minimum_checkpoint_interval>10"
    "</minimum_checkpoint_interval>";
const char* const kDebian = "profile 7.2.22_Debianr175245\n";
const char* const kDriverReason = "Please update/recompile VirtualBox kernel drivers.";

// What a run leaves of the task in the slot and in VirtualBox.
struct TASK_STATE {
    std::vector<std::string> vms;
    std::string snapshots;
    std::string checkpoint;
    std::string disk;
};

class HostFailureTest : public TaskTest {
  protected:
    // A first run that takes a snapshot, then quits: the VM is kept.
    void run_until_checkpointed(const std::string& profile) {
        write_job(kJob);
        write_home_file("vboxsim-guest", "cpu 0.5\n");
        write_home_file("vboxsim-faults", profile);
        TASK_RESULT first = run_task({"--checkpoint-period", "10", "--at", "80:quit"});
        ASSERT_EQ(first.status, 0) << first.log;
        ASSERT_EQ(read_slot_file("tavro_temporary_exit"), "86400\n") << first.log;
        ASSERT_EQ(registered_vms().size(), 1u);
        ASSERT_GE(count_calls({"\"snapshot\"", "\"take\""}), 1) << first.log;
        CHECKPOINT_VALUES saved = parse_checkpoint_text(read_slot_file("vbox_checkpoint.txt"));
        ASSERT_TRUE(saved.valid);
        ASSERT_GT(saved.cpu, 0);
        remove((slot_dir + "/tavro_temporary_exit").c_str());
    }

    TASK_STATE task_state() {
        TASK_STATE state;
        state.vms = registered_vms();
        if (state.vms.size() == 1) state.snapshots = vbox("snapshot '" + state.vms[0] + "' list");
        state.checkpoint = read_slot_file("vbox_checkpoint.txt");
        state.disk = read_slot_file("vm_image.vdi");
        return state;
    }

    void expect_unchanged(const TASK_STATE& before, const std::string& what) {
        TASK_STATE after = task_state();
        EXPECT_EQ(after.vms, before.vms) << what;
        EXPECT_EQ(after.snapshots, before.snapshots) << what;
        EXPECT_NE(after.snapshots.find("Name: tavro_"), std::string::npos) << after.snapshots;
        EXPECT_EQ(after.checkpoint, before.checkpoint) << what;
        EXPECT_EQ(after.disk, before.disk) << what;
    }

    // The next run, on a host that works again, resumes from the snapshot.
    void expect_next_run_resumes(const std::string& profile, const std::string& what) {
        CHECKPOINT_VALUES saved = parse_checkpoint_text(read_slot_file("vbox_checkpoint.txt"));
        int restores = count_calls({"\"snapshot\"", "\"restorecurrent\""});
        remove((slot_dir + "/tavro_temporary_exit").c_str());
        write_home_file("vboxsim-faults", profile);
        TASK_RESULT next = run_task({"--checkpoint-period", "10"});
        EXPECT_EQ(next.status, 0) << what << "\n" << next.log;
        EXPECT_TRUE(slot_file_exists("tavro_finish_called")) << what;
        EXPECT_EQ(count_calls({"\"snapshot\"", "\"restorecurrent\""}), restores + 1) << what;
        EXPECT_TRUE(next.logged(" Restore completed.")) << what << "\n" << next.log;
        expect_continues_from(next, saved, kJobDuration);
        EXPECT_TRUE(registered_vms().empty()) << what;
    }
};

// The driver gone on a restart: Debian's banner postpones the task before
// anything of VirtualBox is made or changed.
TEST_F(HostFailureTest, DriverMissingOnARestartChangesNothing) {
    run_until_checkpointed(kDebian);
    TASK_STATE before = task_state();
    std::string calls_before = read_home_file("vboxsim-calls.log");

    write_home_file("vboxsim-faults", std::string(kDebian) + "driver-warning\n");
    TASK_RESULT r = run_task({"--checkpoint-period", "10"});
    std::string calls = read_home_file("vboxsim-calls.log").substr(calls_before.size());
    write_home_file("vboxsim-faults", kDebian);
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(read_slot_file("tavro_temporary_exit"), std::string("86400\n") + kDriverReason + "\n")
        << r.log;
    EXPECT_TRUE(r.logged(" WARNING: The character device /dev/vboxdrv does not exist.")) << r.log;
    expect_unchanged(before, "driver missing");
    for (const char* word : {"\"createvm\"", "\"registervm\"", "\"modifyvm\"", "\"storageattach\"",
                             "\"unregistervm\"", "\"snapshot\"", "\"startvm\"", "\"showvminfo\""}) {
        EXPECT_EQ(calls.find(word), std::string::npos) << word << "\n" << calls;
    }

    expect_next_run_resumes(kDebian, "after the driver came back");
}

struct HostStartCase {
    const char* name;
    const char* profile;  // rules of every run
    const char* faults;   // added for the run whose start fails
    const char* reason;   // null: the reason of a start that wrote no VM log
};

void PrintTo(const HostStartCase& c, std::ostream* os) {
    *os << c.name;
}

class HostStartFailureTest : public HostFailureTest,
                             public ::testing::WithParamInterface<HostStartCase> {};

// A checkpointed task whose start fails for the host keeps its VM, snapshot,
// checkpoint file and disk image, and the next run resumes from the snapshot.
TEST_P(HostStartFailureTest, KeepsTheTaskAndTheNextRunResumes) {
    const HostStartCase& c = GetParam();
    run_until_checkpointed(c.profile);
    TASK_STATE before = task_state();

    write_home_file("vboxsim-faults", std::string(c.profile) + c.faults);
    TASK_RESULT r = run_task({"--checkpoint-period", "10"});
    EXPECT_EQ(r.status, 0) << r.log;
    std::string reason = c.reason ? c.reason : host_start_failure_reason();
    EXPECT_EQ(read_slot_file("tavro_temporary_exit"), "86400\n" + reason + "\n") << r.log;
    EXPECT_TRUE(r.logged(" VM failed to start.")) << r.log;
    EXPECT_TRUE(r.logged("    The VM, its snapshots and the checkpoint are kept")) << r.log;
    EXPECT_FALSE(slot_file_exists("tavro_finish_called"));
    EXPECT_EQ(count_calls({"\"unregistervm\""}), 0) << r.log;
    write_home_file("vboxsim-faults", c.profile);
    expect_unchanged(before, c.name);

    expect_next_run_resumes(c.profile, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, HostStartFailureTest,
    ::testing::Values(
        // Debian's VirtualBox called without its script, as without the
        // driver: the VM process ends before it writes its log.
        HostStartCase{"debian_vm_process_ended", kDebian, "driver-missing\n", nullptr},
        HostStartCase{"terminated_during_startup", kDebian, "fail startvm terminated\n", nullptr},
        // A start that fails with a code alone and writes no log; the log of
        // the first run's start is still there.
        HostStartCase{"no_log_of_this_start", "", "fail startvm efail\n", nullptr},
        // Oracle's build: the VM's log of this start names the driver.
        HostStartCase{"driver_named_in_the_log", "", "driver-missing\n", kDriverReason},
        HostStartCase{"service_not_running", "", "fail startvm unreachable\n",
                      "Communication with VM Hypervisor failed."}),
    [](const ::testing::TestParamInfo<HostStartCase>& info) { return info.param.name; });

}  // namespace
