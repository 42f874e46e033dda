// VBoxManage hanging on one command: the runner's time-out ends the attempt
// and the task ends the way that result leads to, never by the client's
// own time-out.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "fault_harness.h"

namespace {

struct HANG_CASE {
    const char* name;
    const char* rule;                  // the simulator's fault rule
    const char* job;                   // elements of "vbox_job.xml"
    std::vector<std::string> options;  // client options
    int status;                        // the task's exit status
    const char* temporary_exit;        // the marker's contents, or nullptr for none
    bool vm_kept;                      // still registered after the end
    // Words of the hung command's calls, and how many of them the task made:
    // a timed-out attempt ends its call, so one call is one attempt.
    std::vector<std::string> hung_call;
    int hung_calls;
    // Start and snapshot ask for no time-out of their own: the runner's
    // one-hour ceiling ends them, so those cases run on a faster clock, though
    // not so fast that the other commands' 45 s time-outs become too short
    // for a loaded machine.
    double speedup = 100;
    double timeout = 4000;  // task-clock seconds before the client gives up
};

void PrintTo(const HANG_CASE& c, std::ostream* os) {
    *os << c.name;
}

class ToolHangTest : public FaultTest, public ::testing::WithParamInterface<HANG_CASE> {};

TEST_P(ToolHangTest, TimeoutEndsTheAttemptAndTheTaskEnds) {
    const HANG_CASE& c = GetParam();
    speedup = c.speedup;
    timeout = c.timeout;
    write_job(c.job);
    write_home_file("vboxsim-faults", std::string(c.rule) + "\n");
    TASK_RESULT r = run_task(c.options);

    EXPECT_TRUE(r.records("event").size() > 0) << r.client_output;
    for (const std::string& event : r.records("event")) {
        EXPECT_EQ(event.find("timeout, killing the task"), std::string::npos) << r.log;
    }
    EXPECT_EQ(r.status, c.status) << r.log;
    EXPECT_NE(read_slot_file("vbox_trace.txt").find("Exit Code: -182\n"), std::string::npos)
        << read_slot_file("vbox_trace.txt");
    if (c.temporary_exit) {
        EXPECT_EQ(read_slot_file("tavro_temporary_exit"), c.temporary_exit) << r.log;
        EXPECT_FALSE(slot_file_exists("tavro_finish_called"));
    } else {
        // A final end with the runner's time-out code.
        EXPECT_FALSE(slot_file_exists("tavro_temporary_exit"));
        EXPECT_TRUE(r.logged(" called tavro_finish(-182)")) << r.log;
    }
    // The hung tool was ended with its attempt, not left behind.
    for (int pid : processes_with_home(home_dir)) {
        std::string cmdline = read_whole_file("/proc/" + std::to_string(pid) + "/cmdline");
        EXPECT_EQ(cmdline.find("VBoxManage"), std::string::npos) << pid;
    }
    EXPECT_EQ(registered_vms().size(), c.vm_kept ? 1u : 0u) << r.log;
    EXPECT_EQ(count_calls(c.hung_call), c.hung_calls) << r.log;
}

const char kJob[] = "<job_duration>300</job_duration>";

// The temporary exit of a start that wrote no VM log.
const std::string kHostStartFailureText = "86400\n" + host_start_failure_reason() + "\n";
const char* const kHostStartFailure = kHostStartFailureText.c_str();

INSTANTIATE_TEST_SUITE_P(
    Commands, ToolHangTest,
    ::testing::Values(
        HANG_CASE{"version",
                  "hang --version 1000",
                  kJob,
                  {},
                  0,
                  "86400\nDetection of VM Hypervisor failed.\n",
                  false,
                  {"--version"},
                  1},
        HANG_CASE{"host_info",
                  "hang list/hostinfo 1000",
                  kJob,
                  {},
                  0,
                  "86400\nCommunication with VM Hypervisor failed.\n",
                  false,
                  {"list", "hostinfo"},
                  1},
        HANG_CASE{"registration_query",
                  "hang showvminfo 1000",
                  kJob,
                  {},
                  0,
                  "86400\nVM environment needed to be cleaned up.\n",
                  false,
                  {"showvminfo"},
                  1},
        HANG_CASE{
            "create", "hang createvm 1000", kJob, {}, 256 - 182, nullptr, false, {"createvm"}, 1},
        // The pause is retried each second until the tool answers again;
        // the quit still ends the task.
        HANG_CASE{"pause",
                  "hang controlvm/pause 1000 6",
                  kJob,
                  {"--at", "10:suspend", "--at", "600:quit"},
                  0,
                  "86400\n",
                  true,
                  {"controlvm", "pause"},
                  7},
        // A quit that comes while the pause hangs (its time-out is 45 s) ends
        // the task as soon as the pause's one attempt has timed out: no
        // second attempt.
        HANG_CASE{"quit_while_the_pause_hangs",
                  "hang controlvm/pause 1000 1",
                  kJob,
                  {"--at", "10:suspend", "--at", "40:quit"},
                  0,
                  "86400\n",
                  true,
                  {"controlvm", "pause"},
                  1,
                  // A slower clock: the start-up must end well before the quit.
                  20},
        HANG_CASE{"poweroff_at_quit",
                  "hang controlvm/poweroff 1000 1",
                  kJob,
                  {"--at", "10:quit"},
                  0,
                  "86400\n",
                  true,
                  {"controlvm", "poweroff"},
                  1},
        // Commands without a time-out of their own end at the ceiling, after
        // one attempt even where failures are retried. A start that hung
        // without a VM log is the host's failure: the task waits for the next
        // run with its VM.
        HANG_CASE{"start",
                  "hang startvm 100000",
                  kJob,
                  {},
                  0,
                  kHostStartFailure,
                  true,
                  {"startvm"},
                  1,
                  200,
                  40000},
        HANG_CASE{"snapshot",
                  "hang snapshot/take 100000",
                  "<job_duration>300</job_duration><minimum_checkpoint_interval>10"
                  "</minimum_checkpoint_interval>",
                  {"--checkpoint-period", "10"},
                  0,
                  "86400\nVM job unmanageable, restarting later.\n",
                  true,
                  {"snapshot", "take"},
                  1,
                  200,
                  40000}),
    [](const ::testing::TestParamInfo<HANG_CASE>& info) { return info.param.name; });

// Ids of this test's VBoxManage processes whose command line holds the word.
std::vector<int> tools_running(const std::string& home, const std::string& word) {
    std::vector<int> found;
    for (int pid : processes_with_home(home)) {
        std::string cmdline = read_whole_file("/proc/" + std::to_string(pid) + "/cmdline");
        if (cmdline.find("VBoxManage") != std::string::npos &&
            cmdline.find(word) != std::string::npos)
            found.push_back(pid);
    }
    return found;
}

class KilledWhileHungTest : public FaultTest {};

// A task killed while its poweroff hangs leaves no tool behind: one that
// went on would power off the VM of the task's next run.
TEST_F(KilledWhileHungTest, TheHungToolDiesWithTheTask) {
    write_job(kJob);
    write_home_file("vboxsim-faults", "hang controlvm/poweroff 1000 1\n");
    RUNNING_CLIENT client = start_client(slot_dir, {"--at", "10:quit"});
    int task = -1;
    ASSERT_TRUE(wait_until([&] { return (task = task_pid(client)) > 0; }, 30));
    // Hung, not merely started: a tool killed before it took its fault rule
    // would leave the hang to the next caller.
    bool hung = wait_until(
        [&] {
            return read_home_file("vboxsim-fault-counts").find(":hang") != std::string::npos &&
                   !tools_running(home_dir, "poweroff").empty();
        },
        60);
    kill(task, SIGKILL);
    wait_client(client);
    ASSERT_TRUE(hung);
    bool gone = wait_until([&] { return tools_running(home_dir, "VBoxManage").empty(); }, 20);
    for (int pid : tools_running(home_dir, "VBoxManage")) kill(pid, SIGKILL);
    EXPECT_TRUE(gone);
}

}  // namespace
