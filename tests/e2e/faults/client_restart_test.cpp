// The client dies under a running task; a new client then starts the task
// again in the same slot, and it goes on from where it was.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "fault_harness.h"

namespace {

// Must equal the job_duration written into the job below, since the expected fraction is computed
// from it.
const double kDuration = 200;

enum CLIENT_DEATH { SERVING_PROCESS_DIES, WHOLE_CLIENT_KILLED };

class ClientRestartTest : public FaultTest, public ::testing::WithParamInterface<CLIENT_DEATH> {};

TEST_P(ClientRestartTest, NewClientResumesTheTask) {
    write_job(
        "<job_duration>200</job_duration><minimum_checkpoint_interval>10"
        "</minimum_checkpoint_interval>");
    write_home_file("vboxsim-guest", "cpu 0.2\n");
    std::vector<std::string> options = {"--checkpoint-period", "10"};

    int task = -1;
    if (GetParam() == SERVING_PROCESS_DIES) {
        // A copy, so that the second run can reuse options without the --die-at.
        std::vector<std::string> dying = options;
        dying.insert(dying.end(), {"--die-at", "60"});
        TASK_RESULT r = run_task(dying);
        EXPECT_EQ(r.status, 0) << r.log;
    } else {
        RUNNING_CLIENT client = start_client(slot_dir, options);
        // task_pid gives -1 until the transcript shows the task started; the assignment keeps the
        // pid for the checks after the kill.
        ASSERT_TRUE(wait_until([&] { return (task = task_pid(client)) > 0; }, 20));
        std::string transcript = read_whole_file(slot_dir + ".transcript.txt");
        size_t at = transcript.find(" client_pid=");
        ASSERT_NE(at, std::string::npos);
        // 12 is the length of " client_pid=".
        int serving = atoi(transcript.c_str() + at + 12);
        // 60 task seconds: at a speed of 20 this sleeps 3 real seconds.
        usleep(static_cast<useconds_t>(60 / clock_speed() * 1e6));
        // Both processes of the client go at once; the task is left alone.
        kill(client.pid, SIGKILL);
        kill(serving, SIGKILL);
        // Reaps the killed child; its result is of no use here.
        wait_client(client);
        // The slot's files are read only after the task has ended by itself, or they could still
        // change.
        ASSERT_TRUE(wait_until([&] { return !process_alive(task); }, 30))
            << read_slot_file("stderr.txt");
    }
    // Both deaths must leave the same state: a temporary exit, with the VM still registered for
    // the next run.
    EXPECT_EQ(read_slot_file("tavro_temporary_exit"), "86400\n") << read_slot_file("stderr.txt");
    EXPECT_FALSE(slot_file_exists("tavro_finish_called"));
    EXPECT_EQ(registered_vms().size(), 1u);
    // Read before the second run, which writes checkpoints of its own.
    CHECKPOINT_VALUES saved = parse_checkpoint_text(read_slot_file("vbox_checkpoint.txt"));
    ASSERT_TRUE(saved.valid);
    // With zero saved, the later comparison of CPU times would prove nothing.
    EXPECT_GT(saved.cpu, 0);

    TASK_RESULT again = run_task(options);
    EXPECT_EQ(again.status, 0) << again.log;
    EXPECT_TRUE(slot_file_exists("tavro_finish_called"));
    expect_continues_from(again, saved, kDuration);
    // At least 198 of the 200 seconds.
    EXPECT_GE(again.fractions().back(), 0.99);
    EXPECT_TRUE(registered_vms().empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, ClientRestartTest,
                         ::testing::Values(SERVING_PROCESS_DIES, WHOLE_CLIENT_KILLED),
                         [](const ::testing::TestParamInfo<CLIENT_DEATH>& info) {
                             // Test names may hold only letters, digits and underscores, and must
                             // differ.
                             return info.param == SERVING_PROCESS_DIES ? "serving_process_dies"
                                                                       : "whole_client_killed";
                         });

}  // namespace
