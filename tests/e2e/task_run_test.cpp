#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"

namespace {

class TaskRunTest : public TaskTest {};

// Number following `key` in text, or -1.
double number_after(const std::string& text, const std::string& key) {
    size_t at = text.find(key);
    if (at == std::string::npos) return -1;
    return strtod(text.c_str() + at + key.size(), nullptr);
}

const char kExecutionLogHeading[] = "\n    VM Execution Log:\n\n";

// The "VM Execution Log" part of the task's diagnostic block, or "<none>".
std::string block_execution_log(const std::string& log) {
    size_t at = log.find(kExecutionLogHeading);
    if (at == std::string::npos) return "<none>";
    at += strlen(kExecutionLogHeading);
    size_t end = log.find("\n    VM Trace Log:", at);
    return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The guest's last line ("Guest Log: ..."), as the task echoed it into its
// own log before the diagnostic block; "<none>" if there is none.
std::string last_guest_line_before_block(const std::string& log) {
    size_t block = log.find(kExecutionLogHeading);
    size_t at = log.rfind("Guest Log: ", block);
    if (at == std::string::npos) return "<none>";
    return log.substr(at, log.find('\n', at) - at);
}

TEST_F(TaskRunTest, FixedLengthJobRunsToItsEnd) {
    write_job("<job_duration>40</job_duration><enable_vesk_dataformat/>");
    TASK_RESULT r = run_task();
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_TRUE(slot_file_exists("tavro_finish_called"));
    EXPECT_FALSE(slot_file_exists("tavro_temporary_exit"));
    EXPECT_EQ(read_slot_file("output"), "Work Unit completed!\n");

    EXPECT_EQ(count_calls({"createvm"}), 1);
    EXPECT_EQ(count_calls({"startvm"}), 1);
    EXPECT_GE(count_calls({"showvminfo", "--machinereadable"}), 30);
    EXPECT_GE(count_calls({"unregistervm", "--delete"}), 1);
    EXPECT_TRUE(registered_vms().empty());
    EXPECT_TRUE(r.logged(" Successfully started VM. (PID = '"));
    EXPECT_TRUE(r.logged(" called tavro_finish(0)"));

    // Progress rises steadily to the end.
    std::vector<double> fractions = r.fractions();
    ASSERT_GE(fractions.size(), 20u) << r.transcript;
    for (size_t i = 1; i < fractions.size(); i++) {
        EXPECT_GE(fractions[i], fractions[i - 1]) << i;
    }
    EXPECT_GE(fractions.back(), 0.9);
    EXPECT_LE(fractions.back(), 1.0);
}

TEST_F(TaskRunTest, OpenEndedJobEndsWhenGuestPowersOff) {
    write_job("<job_duration>0</job_duration>");
    write_home_file("vboxsim-guest", "run-for 15\n");
    TASK_RESULT r = run_task();
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_TRUE(r.logged(" Virtual machine exited."));
    EXPECT_FALSE(r.logged("VM Premature Shutdown Detected."));
    EXPECT_FALSE(r.logged("    VM Execution Log:"));
    EXPECT_TRUE(slot_file_exists("tavro_finish_called"));
    EXPECT_EQ(read_slot_file("output"), "<missing>");
    EXPECT_TRUE(registered_vms().empty());
}

class PrematureTest : public TaskTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PrematureTest, GuestStoppingBeforeJobEnd) {
    write_job("<job_duration>60</job_duration>");
    write_home_file("vboxsim-guest", std::string(GetParam()) + "log-interval 2\n");
    TASK_RESULT r = run_task();
    EXPECT_EQ(r.status, 194) << r.log;
    EXPECT_TRUE(r.logged(" VM Premature Shutdown Detected."));
    // The VM's folder is gone with the shut-down; the block still shows the
    // VM's log up to the guest's last lines.
    std::string execution = block_execution_log(r.log);
    std::string last_line = last_guest_line_before_block(r.log);
    EXPECT_NE(last_line.find("Guest Log: vboxsim: "), std::string::npos) << r.log;
    EXPECT_NE(execution.find("VMMDev: " + last_line + "\n"), std::string::npos) << last_line << "\n"
                                                                                << r.log;
    EXPECT_FALSE(slot_file_exists("tavro_finish_called"));
    EXPECT_TRUE(registered_vms().empty());
}

INSTANTIATE_TEST_SUITE_P(Guests, PrematureTest,
                         ::testing::Values("run-for 10\n", "crash-after 10\n"));

TEST_F(TaskRunTest, SuspendPausesOnceAndStopsTheClock) {
    write_job("<job_duration>30</job_duration>");
    TASK_RESULT r = run_task({"--at", "20:suspend", "--at", "45:resume"});
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(count_calls({"controlvm", "pause"}), 1);
    EXPECT_EQ(count_calls({"controlvm", "resume"}), 1);

    // No progress while suspended, and the elapsed time stood still: the
    // first report after the resume carries the fraction of the last one
    // before the suspension.
    double last_before = 0, first_after = 0, fraction_before = -1, fraction_after = -1;
    for (const TASK_RESULT::RECORD& report : r.timed_records("report_box")) {
        double fraction = number_after(report.text, "<fraction_done>");
        if (report.time < 20) {
            last_before = report.time;
            fraction_before = fraction;
        } else if (report.time > 45) {
            if (first_after == 0) {
                first_after = report.time;
                fraction_after = fraction;
            }
        } else if (report.time > 22) {
            ADD_FAILURE() << "report while suspended at " << report.time;
        }
    }
    EXPECT_GT(last_before, 15);
    EXPECT_GT(first_after, 45);
    EXPECT_LT(first_after, 47.5) << "resumed late";
    EXPECT_NEAR(fraction_after, fraction_before, 3.0 / 30) << "elapsed time moved while suspended";
    std::vector<TASK_RESULT::RECORD> ends = r.timed_records("end");
    ASSERT_FALSE(ends.empty());
    EXPECT_GT(ends.back().time, 55);  // 30 s of job besides 25 s of suspension
    EXPECT_TRUE(slot_file_exists("tavro_finish_called"));
}

TEST_F(TaskRunTest, NetworkSuspensionUnplugsTheCable) {
    write_job("<job_duration>40</job_duration><enable_network/>");
    TASK_RESULT r = run_task({"--at", "15:suspend_network", "--at", "25:resume_network"});
    EXPECT_EQ(r.status, 0) << r.log;
    // A running VM has its cable switched through its session, once each way.
    EXPECT_EQ(count_calls({"\"controlvm\"", "\"setlinkstate1\" \"off\""}), 1)
        << read_home_file("vboxsim-calls.log");
    EXPECT_EQ(count_calls({"\"controlvm\"", "\"setlinkstate1\" \"on\""}), 1);
    EXPECT_TRUE(r.logged(" Disabling network access for VM."));
    EXPECT_TRUE(r.logged(" Enabling network access for VM."));
}

TEST_F(TaskRunTest, AbortFinishesWith194AndTheDiagnosticBlock) {
    write_job("<job_duration>120</job_duration>");
    write_home_file("vboxsim-guest", "log-interval 2\n");
    TASK_RESULT r = run_task({"--at", "10:abort"});
    EXPECT_EQ(r.status, 194) << r.log;
    EXPECT_TRUE(r.logged("    Hypervisor System Log:"));
    EXPECT_TRUE(r.logged("    VM Trace Log:"));
    // The block shows the VM's log to its end, the guest's last lines and
    // the power-off of the shut-down included, though the VM's folder is gone.
    std::string execution = block_execution_log(r.log);
    std::string last_line = last_guest_line_before_block(r.log);
    EXPECT_NE(last_line.find("Guest Log: vboxsim: progress "), std::string::npos) << r.log;
    EXPECT_NE(execution.find("VMMDev: " + last_line + "\n"), std::string::npos) << last_line << "\n"
                                                                                << r.log;
    EXPECT_NE(execution.find("Console: Machine state changed to 'PoweredOff'"), std::string::npos)
        << r.log;
    EXPECT_TRUE(registered_vms().empty());
    EXPECT_FALSE(slot_file_exists("tavro_finish_called"));
}

TEST_F(TaskRunTest, QuitLeavesTheVmForTheNextRun) {
    write_job("<job_duration>120</job_duration>");
    TASK_RESULT r = run_task({"--at", "10:quit"});
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(read_slot_file("tavro_temporary_exit"), "86400\n");
    EXPECT_EQ(registered_vms().size(), 1u);
    EXPECT_EQ(count_calls({"unregistervm"}), 0);
}

// A quit whose marker file cannot be written (here a directory stands in its
// way, as a full disk would) must not go on to an end that deletes the VM:
// the task keeps its VM and disk and tries again until the marker is written.
TEST_F(TaskRunTest, QuitRetriesItsMarkerAndKeepsTheVm) {
    write_job("<job_duration>300</job_duration>");
    std::string marker = slot_dir + "/tavro_temporary_exit";
    ASSERT_EQ(mkdir(marker.c_str(), 0755), 0);
    std::atomic<bool> freed{false};
    std::thread unblock([&] {
        // Clear the way once the task has reported the failure.
        for (int i = 0; i < 3000 && !freed; i++) {
            if (read_slot_file("stderr.txt").find("Could not write 'tavro_temporary_exit'") !=
                std::string::npos) {
                usleep(300000);  // a few retries meanwhile
                freed = rmdir(marker.c_str()) == 0;
            }
            usleep(10000);
        }
    });
    TASK_RESULT r = run_task({"--at", "10:quit"});
    unblock.join();
    ASSERT_TRUE(freed) << r.log;
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(read_slot_file("tavro_temporary_exit"), "86400\n");
    EXPECT_EQ(r.log_count(" ERROR: Could not write 'tavro_temporary_exit' ("), 1) << r.log;
    EXPECT_FALSE(r.logged("VM Premature Shutdown Detected."));
    EXPECT_FALSE(slot_file_exists("tavro_finish_called"));
    EXPECT_EQ(registered_vms().size(), 1u);
    EXPECT_EQ(count_calls({"\"unregistervm\""}), 0);
    EXPECT_TRUE(slot_file_exists("vm_image.vdi"));
}

struct ClientDeathCase {
    const char* name;
    std::vector<std::string> options;
    const char* message;
};

void PrintTo(const ClientDeathCase& c, std::ostream* os) {
    *os << c.name;
}

class ClientDeathTest : public TaskTest, public ::testing::WithParamInterface<ClientDeathCase> {};

TEST_P(ClientDeathTest, EndsWithTemporaryExit) {
    const ClientDeathCase& c = GetParam();
    write_job("<job_duration>300</job_duration>");
    TASK_RESULT r = run_task(c.options);
    EXPECT_EQ(read_slot_file("tavro_temporary_exit"), "86400\n") << r.log;
    EXPECT_TRUE(r.logged(c.message)) << r.log;
    EXPECT_EQ(registered_vms().size(), 1u);
    EXPECT_FALSE(slot_file_exists("tavro_finish_called"));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ClientDeathTest,
    ::testing::Values(ClientDeathCase{"no_heartbeat",
                                      {"--client-pid", "0", "--no-heartbeat"},
                                      " No heartbeat from client for 30 sec - exiting"},
                      ClientDeathCase{"client_vanished",
                                      {"--die-at", "10"},
                                      " TAVRO client no longer exists - exiting"}),
    [](const ::testing::TestParamInfo<ClientDeathCase>& info) { return info.param.name; });

}  // namespace

namespace {

struct LoopFaultCase {
    const char* name;
    const char* job;
    const char* faults;
    std::vector<std::string> options;
    int status;
    const char* temporary_exit;
    const char* message;
    int pauses;  // "controlvm pause" calls, -1: not checked
};

void PrintTo(const LoopFaultCase& c, std::ostream* os) {
    *os << c.name;
}

class LoopFaultTest : public TaskTest, public ::testing::WithParamInterface<LoopFaultCase> {};

TEST_P(LoopFaultTest, EndsOrRetriesAsExpected) {
    const LoopFaultCase& c = GetParam();
    write_job(c.job);
    write_home_file("vboxsim-faults", c.faults);
    TASK_RESULT r = run_task(c.options);
    EXPECT_EQ(r.status, c.status) << r.log;
    EXPECT_EQ(read_slot_file("tavro_temporary_exit"), c.temporary_exit) << r.log;
    EXPECT_TRUE(r.logged(c.message)) << r.log;
    if (c.pauses >= 0) {
        EXPECT_EQ(count_calls({"\"controlvm\"", "\"pause\""}), c.pauses);
    }
}

const char* const kUnmanageable = "86400\nVM job unmanageable, restarting later.\n";

INSTANTIATE_TEST_SUITE_P(
    Faults, LoopFaultTest,
    ::testing::Values(
        // The session lock ends the run for now; each attempt is retried by
        // the runner first.
        LoopFaultCase{"pause_session_lock",
                      "<job_duration>60</job_duration>",
                      "fail controlvm/pause lock\n",
                      {"--at", "20:suspend"},
                      0,
                      kUnmanageable,
                      " ERROR: VM task failed to pause, rescheduling task for a later time.",
                      6},
        LoopFaultCase{"resume_session_lock",
                      "<job_duration>60</job_duration>",
                      "fail controlvm/resume lock\n",
                      {"--at", "20:suspend", "--at", "30:resume"},
                      0,
                      kUnmanageable,
                      " ERROR: VM task failed to resume, rescheduling task for a later time.",
                      1},
        // Any other failure is no reason to end: the pause goes through on a
        // later attempt and the job goes on.
        LoopFaultCase{"pause_refused_twice",
                      "<job_duration>30</job_duration>",
                      "fail controlvm/pause efail 2\n",
                      {"--at", "20:suspend", "--at", "30:resume"},
                      0,
                      "<missing>",
                      " called tavro_finish(0)",
                      3},
        LoopFaultCase{"snapshot_failed",
                      "<job_duration>300</job_duration><minimum_checkpoint_interval>10"
                      "</minimum_checkpoint_interval>",
                      "fail snapshot/take efail\n",
                      {"--checkpoint-period", "10"},
                      0,
                      kUnmanageable,
                      " ERROR: Checkpoint maintenance failed, rescheduling task for a later time. "
                      "(-2147467259)",
                      -1}),
    [](const ::testing::TestParamInfo<LoopFaultCase>& info) { return info.param.name; });

}  // namespace
