#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"

namespace {

class TaskRunTest : public TaskTest {
  protected:
    // Sends "controlvm VM action" from outside the task once the loop has
    // sent five reports; done tells whether the tool took it.
    std::thread act_from_outside(const std::string& action, std::atomic<bool>& stop,
                                 std::atomic<bool>& done) {
        return std::thread([this, action, &stop, &done] {
            const std::string transcript = slot_dir + ".transcript.txt";
            while (!stop && !done) {
                std::ifstream in(transcript);
                std::string line;
                int reports = 0;
                while (std::getline(in, line))
                    reports += line.find(" report_box ") != std::string::npos;
                std::vector<std::string> vms =
                    reports >= 5 ? registered_vms() : std::vector<std::string>();
                if (!vms.empty()) {
                    int status = -1;
                    vbox("controlvm " + shell_word(vms[0]) + " " + action, &status);
                    done = status == 0;
                }
                usleep(10000);
            }
        });
    }
};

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
    EXPECT_GE(count_calls({"unregistervm", "--delete"}), 1);
    EXPECT_TRUE(registered_vms().empty());
    EXPECT_TRUE(r.logged(" Successfully started VM. (PID = '"));
    EXPECT_TRUE(r.logged(" called tavro_finish(0)"));

    // Progress rises steadily to the end. A VM that only runs is asked
    // about its state every 30 iterations (one report each), from the
    // preferences its first iteration applies up to the power-off, which
    // asks once before it.
    std::vector<TASK_RESULT::RECORD> reports = r.timed_records("report_box");
    std::vector<double> fractions = r.fractions();
    ASSERT_GE(fractions.size(), 31u) << r.transcript;
    int asked = count_calls_between({"controlvm", "cpuexecutioncap"}, {"controlvm", "poweroff"},
                                    {"showvminfo", "--machinereadable"});
    EXPECT_GE(asked, 2);
    EXPECT_LE(asked, static_cast<int>(fractions.size()) / 30 + 1);
    for (size_t i = 1; i < fractions.size(); i++) {
        EXPECT_GE(fractions[i], fractions[i - 1]) << i;
    }
    EXPECT_GE(fractions.back(), 0.9);
    EXPECT_LE(fractions.back(), 1.0);
    // The elapsed time never runs ahead of the clock: the 40 s of the job
    // took at least as long (less the 0.01 s a sleep may end early).
    std::vector<TASK_RESULT::RECORD> ends = r.timed_records("end");
    ASSERT_FALSE(ends.empty());
    EXPECT_GE(ends.back().time - reports.front().time, 40 * 0.99);
}

// The ways the VM stops by itself, as the loop's table of ends has them.
struct StopCase {
    const char* name;
    const char* job;
    const char* guest;   // "vboxsim-guest"
    const char* faults;  // "vboxsim-faults"
    int status;
    const char* message;      // logged
    const char* not_message;  // not logged
    bool logs_dumped;         // the diagnostic block with the VM's logs
    bool vm_kept;             // powered off but left registered
    // The state questions from the loop's first iteration up to the call
    // that ends the VM (besides one every 30 iterations): the loop's at each
    // state the stopping VM passes through, and the one power_off asks first.
    int asked;
    const char* until;
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class VmStopTest : public TaskTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(VmStopTest, EndsAsTheWayOfStoppingSays) {
    const StopCase& c = GetParam();
    write_job(c.job);
    write_home_file("vboxsim-guest", std::string(c.guest) + "log-interval 2\n");
    write_home_file("vboxsim-faults", c.faults);
    TASK_RESULT r = run_task();
    EXPECT_EQ(r.status, c.status) << r.log;
    EXPECT_TRUE(r.logged(c.message)) << r.log;
    EXPECT_FALSE(r.logged(c.not_message)) << r.log;
    EXPECT_EQ(r.logged("    VM Execution Log:"), c.logs_dumped) << r.log;
    if (c.logs_dumped && !c.vm_kept) {
        // Even once the shut-down has deleted the VM's folder, the block
        // shows the VM's log up to the guest's last lines.
        std::string last_line = last_guest_line_before_block(r.log);
        EXPECT_NE(last_line.find("Guest Log: vboxsim: "), std::string::npos) << r.log;
        EXPECT_NE(block_execution_log(r.log).find("VMMDev: " + last_line + "\n"), std::string::npos)
            << last_line << "\n"
            << r.log;
    }
    // Only a status of 0 counts as finished; none is a temporary exit.
    EXPECT_EQ(slot_file_exists("tavro_finish_called"), c.status == 0);
    EXPECT_FALSE(slot_file_exists("tavro_temporary_exit"));
    EXPECT_EQ(read_slot_file("output"), "<missing>");
    EXPECT_EQ(registered_vms().size(), c.vm_kept ? 1u : 0u);
    int asked = count_calls_between({"controlvm", "cpuexecutioncap"}, {c.until},
                                    {"showvminfo", "--machinereadable"});
    EXPECT_GE(asked, c.asked);
    EXPECT_LE(asked, c.asked + static_cast<int>(r.fractions().size()) / 30);
}

const char* const kPremature = " VM Premature Shutdown Detected.";
const char* const kExited = " Virtual machine exited.";

INSTANTIATE_TEST_SUITE_P(
    Ways, VmStopTest,
    ::testing::Values(
        // An open-ended job has no length to fall short of.
        StopCase{"open_ended_guest_powers_off", "<job_duration>0</job_duration>", "run-for 15\n",
                 "", 0, kExited, kPremature, false, false, 3, "unregistervm"},
        StopCase{"guest_powers_off_before_job_end", "<job_duration>60</job_duration>",
                 "run-for 10\n", "", 194, kPremature, kExited, true, false, 3, "unregistervm"},
        StopCase{"vm_crashes_before_job_end", "<job_duration>60</job_duration>", "crash-after 10\n",
                 "", 194, kPremature, kExited, true, false, 2, "unregistervm"},
        // Only the crash itself makes the stop of an open-ended job premature.
        StopCase{"open_ended_vm_crashes", "<job_duration>0</job_duration>", "crash-after 10\n", "",
                 194, kPremature, kExited, true, false, 2, "unregistervm"},
        StopCase{"guest_out_of_memory", "<job_duration>60</job_duration>", "", "oom-after 10\n",
                 205, " ERROR: VM reports there is not enough memory to finish the task.",
                 kPremature, true, true, 1, "poweroff"}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

// The fraction done a status report carries, or -1.
double fraction_in(const TASK_RESULT::RECORD& report) {
    size_t at = report.text.find("<fraction_done>");
    return at == std::string::npos ? -1 : strtod(report.text.c_str() + at + 15, nullptr);
}

TEST_F(TaskRunTest, SuspendPausesOnceAndStopsTheClock) {
    // Long enough that the fraction is not yet at 1 after the suspension.
    write_job("<job_duration>60</job_duration>");
    TASK_RESULT r = run_task({"--at", "20:suspend", "--at", "45:resume"});
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(count_calls({"controlvm", "pause"}), 1);
    // A VM left paused would count no time, and the job would never end.
    EXPECT_EQ(count_calls({"controlvm", "resume"}), 1);
    EXPECT_TRUE(slot_file_exists("tavro_finish_called"));

    // The suspension came while the job ran, and the job went on after the
    // resume.
    std::vector<TASK_RESULT::RECORD> reports = r.timed_records("report_box");
    size_t before = 0;
    while (before < reports.size() && reports[before].time < 20) before++;
    ASSERT_GT(before, 1u) << r.transcript;
    ASSERT_LT(before, reports.size()) << r.transcript;
    ASSERT_GT(reports.back().time, 45) << r.transcript;
    // No progress while suspended: from the last report before the
    // suspension to the first after the resume, the elapsed time grew by the
    // task time between them less the 25 s of suspension. An iteration under
    // way at either end counts whole: allow for half of the suspension.
    size_t after = before;
    while (after < reports.size() && reports[after].time < 45) after++;
    ASSERT_LT(after, reports.size()) << r.transcript;
    ASSERT_GE(fraction_in(reports[before - 1]), 0) << reports[before - 1].text;
    ASSERT_GE(fraction_in(reports[after]), 0) << reports[after].text;
    double counted = (fraction_in(reports[after]) - fraction_in(reports[before - 1])) * 60;
    EXPECT_LT(counted, reports[after].time - reports[before - 1].time - 12.5) << r.transcript;
    std::vector<double> fractions = r.fractions();
    for (size_t i = 1; i < fractions.size(); i++) {
        EXPECT_GE(fractions[i], fractions[i - 1]) << i;
    }
    // 60 s of job besides the 25 s of suspension.
    std::vector<TASK_RESULT::RECORD> ends = r.timed_records("end");
    ASSERT_FALSE(ends.empty());
    EXPECT_GT(ends.back().time, 85);
}

// A VM paused by someone else, not at the client's request, is resumed by
// the task. Here every attempt of the first iteration that finds it paused
// fails (one try and five retries, a second apart), so the VM stays paused
// through that iteration, and the elapsed time stands still meanwhile: the
// task's time runs ahead of its elapsed time by those seconds.
TEST_F(TaskRunTest, VmPausedBehindTheTasksBackIsResumed) {
    write_job("<job_duration>40</job_duration>");
    write_home_file("vboxsim-faults", "fail controlvm/resume efail 6\n");
    std::atomic<bool> stop{false};
    std::atomic<bool> paused{false};
    std::thread outsider = act_from_outside("pause", stop, paused);
    TASK_RESULT r = run_task();
    stop = true;
    outsider.join();
    ASSERT_TRUE(paused) << r.log;
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_TRUE(slot_file_exists("tavro_finish_called"));
    EXPECT_TRUE(r.logged(" VM state change detected. (old = 'running', new = 'paused')")) << r.log;
    // The one pause is the outsider's; the task resumed the VM at the first
    // attempt of the next iteration.
    EXPECT_EQ(count_calls({"\"controlvm\"", "\"pause\""}), 1);
    EXPECT_EQ(count_calls({"\"controlvm\"", "\"resume\""}), 7);
    // Seen at the next iteration through the log, with one question.
    EXPECT_EQ(count_calls_between({"\"controlvm\"", "\"pause\""}, {"\"controlvm\"", "\"resume\""},
                                  {"showvminfo"}),
              1);
    std::vector<double> fractions = r.fractions();
    for (size_t i = 1; i < fractions.size(); i++) {
        EXPECT_GE(fractions[i], fractions[i - 1]) << i;
    }
    // How far the task's time is ahead of the elapsed time each report
    // carries: it grows by the paused iteration, at least the five pauses
    // between the attempts.
    std::vector<TASK_RESULT::RECORD> reports = r.timed_records("report_box");
    std::vector<double> lags;
    for (const TASK_RESULT::RECORD& report : reports) {
        double fraction = fraction_in(report);
        if (fraction > 0 && fraction < 1) lags.push_back(report.time - fraction * 40);
    }
    ASSERT_GE(lags.size(), 2u) << r.transcript;
    EXPECT_GE(lags.back() - lags.front(), 4.5) << r.transcript;
}

// A VM whose state someone else saves has stopped: an open-ended task ends
// as for a VM that exited, the change seen through the VM's log at the next
// iteration rather than at the next question every 30 s.
TEST_F(TaskRunTest, VmSavedBehindTheTasksBackEndsTheTask) {
    write_job("<job_duration>0</job_duration>");
    std::atomic<bool> stop{false};
    std::atomic<bool> saved{false};
    std::thread outsider = act_from_outside("savestate", stop, saved);
    TASK_RESULT r = run_task();
    stop = true;
    outsider.join();
    ASSERT_TRUE(saved) << r.log;
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_TRUE(r.logged(" Virtual machine exited.")) << r.log;
    EXPECT_TRUE(r.logged("', new = 'saved')")) << r.log;
    // After the outsider's call: the loop's question (one more if it came
    // while the VM was still saving) and the one of the power-off, before
    // the VM is removed. No question of every 30 s falls in between.
    int asked = count_calls_between({"\"controlvm\"", "\"savestate\""}, {"\"unregistervm\""},
                                    {"showvminfo"});
    EXPECT_GE(asked, 2) << read_home_file("vboxsim-calls.log");
    EXPECT_LE(asked, 3) << read_home_file("vboxsim-calls.log");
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

class AbortTest : public TaskTest, public ::testing::WithParamInterface<const char*> {};

// The abort comes at a fixed time, after the guest's first progress line
// when the VM starts at once, before it when the VM's creation is slow.
TEST_P(AbortTest, FinishesWith194AndTheDiagnosticBlock) {
    write_job("<job_duration>120</job_duration>");
    write_home_file("vboxsim-guest", "log-interval 2\n");
    write_home_file("vboxsim-faults", GetParam());
    TASK_RESULT r = run_task({"--at", "10:abort"});
    EXPECT_EQ(r.status, 194) << r.log;
    EXPECT_TRUE(r.logged("    Hypervisor System Log:"));
    EXPECT_TRUE(r.logged("    VM Trace Log:"));
    // The block shows the VM's log to its end, the guest's last line (the
    // last the task echoed before the block, whichever it is) and the
    // power-off of the shut-down included, though the VM's folder is gone.
    std::string execution = block_execution_log(r.log);
    std::string last_line = last_guest_line_before_block(r.log);
    EXPECT_EQ(last_line.find("Guest Log: "), 0u) << r.log;
    EXPECT_NE(execution.find("VMMDev: " + last_line + "\n"), std::string::npos) << last_line << "\n"
                                                                                << r.log;
    EXPECT_NE(execution.find("Console: Machine state changed to 'PoweredOff'"), std::string::npos)
        << r.log;
    EXPECT_TRUE(registered_vms().empty());
    EXPECT_FALSE(slot_file_exists("tavro_finish_called"));
}

INSTANTIATE_TEST_SUITE_P(Starts, AbortTest, ::testing::Values("", "hang createvm 8 1\n"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(*info.param ? "slow" : "quick");
                         });

TEST_F(TaskRunTest, QuitLeavesTheVmForTheNextRun) {
    write_job("<job_duration>120</job_duration>");
    TASK_RESULT r = run_task({"--at", "10:quit"});
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(read_slot_file("tavro_temporary_exit"), "86400\n");
    EXPECT_EQ(registered_vms().size(), 1u);
    EXPECT_EQ(count_calls({"unregistervm"}), 0);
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
                      -1},
        // A snapshot the tool refused without printing a code is no
        // checkpoint: its exit status is the result.
        LoopFaultCase{"snapshot_failed_without_a_code",
                      "<job_duration>300</job_duration><minimum_checkpoint_interval>10"
                      "</minimum_checkpoint_interval>",
                      "fail snapshot/take silent\n",
                      {"--checkpoint-period", "10"},
                      0,
                      kUnmanageable,
                      " ERROR: Checkpoint maintenance failed, rescheduling task for a later time. "
                      "(-1)",
                      -1},
        // The service's start race, with the code of any failed start, is
        // waited out even by the start, which retries nothing else.
        LoopFaultCase{"start_meets_the_service_start_race",
                      "<job_duration>30</job_duration>",
                      "fail startvm svc-race 2\n",
                      {},
                      0,
                      "<missing>",
                      " called tavro_finish(0)",
                      -1}),
    [](const ::testing::TestParamInfo<LoopFaultCase>& info) { return info.param.name; });

}  // namespace
