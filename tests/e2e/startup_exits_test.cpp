#include <gtest/gtest.h>

#include "e2e_harness.h"

namespace {

class StartupExitTest : public TaskTest {};

// Without any VBoxManage the shell's complaint is no coded failure: the host
// check finds no processor count and the task is rescheduled.
TEST_F(StartupExitTest, NoToolOnPathReschedules) {
    write_job("<job_duration>60</job_duration>");
    TASK_RESULT r = run_task({}, {}, /*without_simulator=*/true);
    EXPECT_EQ(r.status, 0) << r.client_output;
    EXPECT_EQ(read_slot_file("tavro_temporary_exit"),
              "86400\nCommunication with VM Hypervisor failed.\n");
    EXPECT_TRUE(r.logged(" kelvorn (7.3.26085): starting"));
    EXPECT_EQ(r.log_count(" Feature: Checkpoint interval offset ("), 1);
    EXPECT_TRUE(r.logged(
        " Could not communicate with VM Hypervisor. Rescheduling execution for a later date."));
    EXPECT_FALSE(slot_file_exists("tavro_finish_called"));
    EXPECT_FALSE(slot_file_exists("tavro_lockfile"));
}

}  // namespace
