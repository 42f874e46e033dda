// The slot's disk full while the task writes one of its state files.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_harness.h"

namespace {

class DiskFullTest : public FaultTest {
  protected:
    // Names of leftover temporary copies of a state file in the slot.
    std::vector<std::string> leftovers(const std::string& name) const {
        std::vector<std::string> found;
        for (const std::string& path : files_below(slot_dir)) {
            std::string base = path.substr(path.rfind('/') + 1);
            if (base != name && base.compare(0, name.size(), name) == 0) found.push_back(base);
        }
        return found;
    }
};

TEST_F(DiskFullTest, CheckpointWriteFailureKeepsThePreviousCheckpoint) {
    write_job(
        "<job_duration>200</job_duration><minimum_checkpoint_interval>10"
        "</minimum_checkpoint_interval>");
    write_home_file("vboxsim-guest", "cpu 0.2\n");
    // The start-up write and the first snapshot's write succeed, every later
    // one finds the disk full.
    std::vector<std::string> options =
        shim_options({"KELVORN_SHIM_FULL=vbox_checkpoint.txt", "KELVORN_SHIM_FULL_AFTER=2"});
    options.insert(options.end(), {"--checkpoint-period", "10", "--at", "80:quit"});
    TASK_RESULT r = run_task(options);
    EXPECT_EQ(r.status, 0) << r.log;

    std::string shim = read_whole_file(shim_log());
    int snapshots = count_calls({"\"snapshot\"", "\"take\""});
    ASSERT_GE(snapshots, 2) << r.log;
    ASSERT_NE(shim.find("ENOSPC"), std::string::npos) << shim;

    CHECKPOINT_VALUES kept = parse_checkpoint_text(read_slot_file("vbox_checkpoint.txt"));
    ASSERT_TRUE(kept.valid) << read_slot_file("vbox_checkpoint.txt");
    // The first snapshot's values, not zero and not a later snapshot's.
    EXPECT_GT(kept.elapsed, 10);
    EXPECT_GT(kept.cpu, 0);
    EXPECT_TRUE(leftovers("vbox_checkpoint.txt").empty());
    EXPECT_TRUE(r.logged("checkpoint file could not be written")) << r.log;

    // The next run resumes from the checkpoint that was kept.
    remove((slot_dir + "/tavro_temporary_exit").c_str());
    TASK_RESULT again = run_task({"--checkpoint-period", "10", "--at", "20:quit"});
    EXPECT_EQ(again.status, 0) << again.log;
    expect_continues_from(again, kept, 200);
}

TEST_F(DiskFullTest, TrickleUpWriteFailureIsLoggedAndLeavesNoTornFile) {
    write_job("<job_duration>60</job_duration>");
    std::vector<std::string> options =
        shim_options({"KELVORN_SHIM_FULL=trickle_up.xml", "KELVORN_SHIM_FULL_AFTER=1"});
    TASK_RESULT r = run_task(options, {"--trickle", "10"});
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_TRUE(r.logged(" Sending Trickle-Up Event failed (")) << r.log;
    // The one that went through arrived whole; none arrived torn.
    std::vector<std::string> ups = r.records("trickle_up");
    ASSERT_GE(ups.size(), 1u) << r.transcript;
    for (const std::string& up : ups) {
        EXPECT_EQ(up.compare(0, 29, "<variety>cpu_time</variety>\\n"), 0) << up;
        EXPECT_NE(up.find("</cpu_time>"), std::string::npos) << up;
    }
    EXPECT_TRUE(r.records("trickle_up_missing").empty()) << r.transcript;
    EXPECT_TRUE(leftovers("trickle_up.xml").empty());
}

TEST_F(DiskFullTest, TemporaryExitMarkerFailureKeepsTheVmUntilItCanBeWritten) {
    write_job("<job_duration>300</job_duration>");
    // The disk is full for the first three tries of the marker.
    std::vector<std::string> options =
        shim_options({"KELVORN_SHIM_FULL=tavro_temporary_exit", "KELVORN_SHIM_FULL_FOR=3"});
    options.insert(options.end(), {"--at", "20:quit"});
    TASK_RESULT r = run_task(options);
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_NE(read_whole_file(shim_log()).find("ENOSPC"), std::string::npos);
    EXPECT_TRUE(r.logged("tavro_temporary_exit")) << r.log;
    EXPECT_EQ(read_slot_file("tavro_temporary_exit"), "86400\n");
    EXPECT_TRUE(leftovers("tavro_temporary_exit").empty());
    // The task was not ended for good: its VM and disk are still there for
    // the next run.
    EXPECT_FALSE(slot_file_exists("tavro_finish_called")) << r.log;
    EXPECT_EQ(registered_vms().size(), 1u) << r.log;
    EXPECT_EQ(count_calls({"\"unregistervm\""}), 0) << r.log;
    EXPECT_TRUE(slot_file_exists("vm_image.vdi"));
}

}  // namespace
