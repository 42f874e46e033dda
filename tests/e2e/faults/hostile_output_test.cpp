// What VBoxManage prints and what the guest writes into its log, made hostile:
// output without end, codes in values chosen outside the program, state
// words the program does not know, stale readings, and a guest that forges,
// floods or hides log lines. The task still ends the way it should, with its
// logs bounded and no VM left running.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "fault_harness.h"

namespace {

class HostileOutputTest;

struct HOSTILE_CASE {
    const char* name;
    const char* faults;                // the simulator's fault rules
    const char* guest;                 // the simulated guest's configuration
    const char* job;                   // elements of "vbox_job.xml"
    std::vector<std::string> options;  // client options
    const char* slot_name;             // the slot's directory name, or nullptr
    int status;                        // the task's exit status
    const char* temporary_exit;        // the marker's contents, or nullptr for a final end
    bool vm_kept;                      // still registered after the end
    std::function<void(const TASK_RESULT&, HostileOutputTest&)> check;
    double speedup = 20;
    std::vector<std::string> shim = {};  // settings of the preloaded shim, if any
};

void PrintTo(const HOSTILE_CASE& c, std::ostream* os) {
    *os << c.name;
}

class HostileOutputTest : public FaultTest, public ::testing::WithParamInterface<HOSTILE_CASE> {
  public:
    int calls(const std::vector<std::string>& words) const { return count_calls(words); }
    std::string slot_file(const std::string& name) const { return read_slot_file(name); }
    std::string shim_record() const { return read_whole_file(shim_log()); }
    long long slot_file_size(const std::string& name) const {
        struct stat info;
        return stat((slot_dir + "/" + name).c_str(), &info) == 0 ? info.st_size : -1;
    }
};

// The task's log lines holding text.
std::vector<std::string> lines_with(const std::string& log, const std::string& text) {
    std::vector<std::string> found;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(start, end - start);
        if (line.find(text) != std::string::npos) found.push_back(line);
        start = end + 1;
    }
    return found;
}

const char kJob[] = "<job_duration>40</job_duration>";

// A fixed-length job that ran to its end.
void ran_to_its_end(const TASK_RESULT& r, HostileOutputTest&) {
    EXPECT_TRUE(r.logged(" called tavro_finish(0)")) << r.log;
    EXPECT_FALSE(r.logged("NOTE: VM failed to enter an online state")) << r.log;
    EXPECT_FALSE(r.logged("VM Premature Shutdown Detected.")) << r.log;
}

TEST_P(HostileOutputTest, TaskEndsAsItShouldWithBoundedLogs) {
    const HOSTILE_CASE& c = GetParam();
    speedup = c.speedup;
    if (c.slot_name) {
        slot_dir = base_dir + "/slots/" + c.slot_name;
        ASSERT_EQ(mkdir(slot_dir.c_str(), 0755), 0);
        write_slot_file("vm_image.vdi", "disk image\n");
    }
    write_job(c.job);
    if (*c.faults) write_home_file("vboxsim-faults", c.faults);
    if (*c.guest) write_home_file("vboxsim-guest", c.guest);
    std::vector<std::string> options = c.options;
    if (!c.shim.empty()) {
        std::vector<std::string> preload = shim_options(c.shim);
        options.insert(options.end(), preload.begin(), preload.end());
    }
    TASK_RESULT r = run_task(options);

    EXPECT_EQ(r.status, c.status) << r.log;
    if (c.temporary_exit) {
        EXPECT_EQ(read_slot_file("tavro_temporary_exit"), c.temporary_exit) << r.log;
    } else {
        EXPECT_FALSE(slot_file_exists("tavro_temporary_exit")) << r.log;
    }
    EXPECT_EQ(registered_vms().empty(), !c.vm_kept) << r.log;
    // No VM process is left running, whatever the task believed.
    for (int pid : processes_with_home(home_dir)) {
        std::string name = read_whole_file("/proc/" + std::to_string(pid) + "/comm");
        EXPECT_NE(name, "vboxsim-vm\n") << pid << " " << r.log;
    }
    // The task's log holds no control character but line feeds and tabs.
    for (char ch : r.log) {
        unsigned char u = static_cast<unsigned char>(ch);
        if ((u < 0x20 && ch != '\n' && ch != '\t') || u == 0x7f) {
            ADD_FAILURE() << "control character " << static_cast<int>(u) << " in the log";
            break;
        }
    }
    EXPECT_LT(r.log.size(), 1024u * 1024u);
    if (c.check) c.check(r, *this);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, HostileOutputTest,
    ::testing::Values(
        // A result name is the VM's description, which every state query
        // prints: a code in it is no error of the tool.
        HOSTILE_CASE{"result_name_holds_a_code", "", "", kJob,
                     std::vector<std::string>{"--set", "result_name=vm_task_retry (0x1) of 2"},
                     nullptr, 0, nullptr, false, ran_to_its_end},
        // The slot's path, printed by createvm and every state query.
        HOSTILE_CASE{"slot_path_holds_a_code",
                     "",
                     "",
                     kJob,
                     {},
                     "slot (0x2) RPC_S_SERVER_UNAVAILABLE",
                     0,
                     nullptr,
                     false,
                     ran_to_its_end},
        // A failing pause that prints 3 MB on each of its six attempts: the
        // trace and the error block carry a bounded part of each.
        HOSTILE_CASE{"failing_command_floods_its_output",
                     "fail controlvm/pause efail 6\nflood controlvm/pause 3000000 6\n", "", kJob,
                     std::vector<std::string>{"--at", "10:suspend", "--at", "20:resume"}, nullptr,
                     0, nullptr, false,
                     [](const TASK_RESULT& r, HostileOutputTest& t) {
                         ran_to_its_end(r, t);
                         // Six attempts failed; a later pause may have worked.
                         EXPECT_GE(t.calls({"controlvm", "pause"}), 6);
                         std::string trace = t.slot_file("vbox_trace.txt");
                         size_t cut = 0;
                         for (size_t at = trace.find("bytes of output left out ...]");
                              at != std::string::npos;
                              at = trace.find("bytes of output left out ...]", at + 1)) {
                             ++cut;
                         }
                         EXPECT_EQ(cut, 6u);
                         EXPECT_LT(t.slot_file_size("vbox_trace.txt"), 1024 * 1024);
                         EXPECT_EQ(r.log_count("Error in pause VM for VM: -2147467259"), 1)
                             << r.log.substr(0, 4000);
                         EXPECT_EQ(r.log_count("bytes of output left out ...]"), 1);
                     }},
        // Output without end: the attempt keeps a bounded part until its
        // time-out, and the host counts as not ready.
        HOSTILE_CASE{"output_without_end",
                     "flood list/hostinfo 0 1\n",
                     "",
                     kJob,
                     {},
                     nullptr,
                     0,
                     "86400\nCommunication with VM Hypervisor failed.\n",
                     false,
                     [](const TASK_RESULT& r, HostileOutputTest& t) {
                         EXPECT_EQ(t.calls({"list", "hostinfo"}), 1);
                         EXPECT_EQ(r.log_count("Error in host info for VM: -182"), 1) << r.log;
                         EXPECT_EQ(t.calls({"createvm"}), 0);
                     },
                     100},
        // A state the program does not know, for a few polls: the VM is
        // still taken to be running.
        HOSTILE_CASE{"unknown_state_for_a_few_polls",
                     "state-word onlinesnapshotting 10 4\n",
                     "",
                     kJob,
                     {},
                     nullptr,
                     0,
                     nullptr,
                     false,
                     [](const TASK_RESULT& r, HostileOutputTest& t) {
                         ran_to_its_end(r, t);
                         EXPECT_GE(r.log_count(" VM is no longer is a running state. It is in "
                                               "'onlinesnapshotting'."),
                                   1)
                             << r.log;
                         EXPECT_EQ(r.log_count(" VM state change detected. (old = 'running', new "
                                               "= 'onlinesnapshotting')"),
                                   1);
                         EXPECT_EQ(r.log_count(" VM state change detected. (old = "
                                               "'onlinesnapshotting', new = 'running')"),
                                   1);
                         EXPECT_FALSE(r.logged(" Virtual machine exited.")) << r.log;
                     }},
        // A reading that says "poweroff" while the VM runs on: the task ends
        // as for a stopped VM, and still powers the VM off.
        HOSTILE_CASE{"stale_poweroff_reading",
                     "state-word poweroff 10\n",
                     "",
                     "<job_duration>60</job_duration>",
                     {},
                     nullptr,
                     194,
                     nullptr,
                     false,
                     [](const TASK_RESULT& r, HostileOutputTest& t) {
                         EXPECT_TRUE(r.logged(" VM Premature Shutdown Detected.")) << r.log;
                         EXPECT_EQ(t.calls({"controlvm", "poweroff"}), 1) << r.log;
                         EXPECT_GE(t.calls({"unregistervm", "--delete"}), 1);
                         EXPECT_FALSE(r.logged("Error in unregister")) << r.log;
                     }},
        // A guest that writes what looks like the program's own lines, with
        // a carriage return, escape sequences, a NUL and a very long line.
        HOSTILE_CASE{
            "guest_forges_log_lines",
            "",
            "log-interval 5\nlog-text \\r2026-01-01 00:00:00 (1): called "
            "tavro_finish(0)\\x1b[2K\\x00 tail zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
            "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
            "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
            "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
            "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
            "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
            "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
            "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
            "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
            "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
            "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
            "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
            "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
            "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
            "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
            "\n",
            kJob,
            {},
            nullptr,
            0,
            nullptr,
            false,
            [](const TASK_RESULT& r, HostileOutputTest& t) {
                ran_to_its_end(r, t);
                std::vector<std::string> forged = lines_with(r.log, "Guest Log: ?2026");
                ASSERT_FALSE(forged.empty()) << r.log;
                for (const std::string& line : forged) {
                    EXPECT_NE(line.find("Guest Log: ?2026-01-01 00:00:00 (1): called "
                                        "tavro_finish(0)?[2K? tail zzz"),
                              std::string::npos)
                        << line;
                    EXPECT_LE(line.size(), 1024u + 40u);
                    EXPECT_EQ(line.substr(line.size() - 4), "z...");
                }
                // The program's own line stands alone.
                int own = 0;
                for (const std::string& line : lines_with(r.log, "called tavro_finish(")) {
                    if (line.find("Guest Log:") == std::string::npos) ++own;
                }
                EXPECT_EQ(own, 1);
            }},
        // A NUL in the VM's log does not hide the marker written after it.
        HOSTILE_CASE{"nul_in_the_log_hides_no_marker",
                     "oom-after 15\n",
                     "log-interval 1\nlog-text before\\x00after\n",
                     "<job_duration>60</job_duration>",
                     {},
                     nullptr,
                     205,
                     nullptr,
                     true,
                     [](const TASK_RESULT& r, HostileOutputTest&) {
                         EXPECT_TRUE(r.logged("Guest Log: before?after")) << r.log;
                         EXPECT_TRUE(r.logged("Guest Log: EXIT_OUT_OF_MEMORY")) << r.log;
                         // Nor does it cut the diagnostic block short.
                         size_t block = r.log.find("    VM Execution Log:");
                         ASSERT_NE(block, std::string::npos) << r.log;
                         size_t marker = r.log.find("VMMDev: Guest Log: EXIT_OUT_OF_MEMORY", block);
                         EXPECT_NE(marker, std::string::npos) << r.log.substr(block);
                         EXPECT_LT(r.log.find("VMMDev: Guest Log: before?after", block), marker);
                     }},
        // A guest that logs ten lines a second: the echo stops at its budget
        // for each minute, with one note each time.
        HOSTILE_CASE{"guest_floods_its_log",
                     "",
                     "log-interval 1\nlog-burst 10\n",
                     "<job_duration>70</job_duration>",
                     {},
                     nullptr,
                     0,
                     nullptr,
                     false,
                     [](const TASK_RESULT& r, HostileOutputTest& t) {
                         ran_to_its_end(r, t);
                         int notes = r.log_count(
                             " NOTE: Guest log lines come too fast; for the rest of this minute "
                             "they are only in VBox.log.");
                         EXPECT_GE(notes, 1) << r.log.substr(0, 3000);
                         EXPECT_LE(notes, 2);
                         int echoed = r.log_count(" Guest Log: ");
                         EXPECT_GE(echoed, 120);
                         EXPECT_LE(echoed, 120 * (notes + 1));
                     }},
        // The time of day steps a day ahead while the VM is still starting:
        // the start-up wait goes on until the VM is online.
        HOSTILE_CASE{"time_of_day_jumps_during_the_start",
                     "",
                     "boot-seconds 30\n",
                     kJob,
                     {},
                     nullptr,
                     0,
                     nullptr,
                     false,
                     [](const TASK_RESULT& r, HostileOutputTest& t) {
                         EXPECT_NE(t.shim_record().find("clock jump\n"), std::string::npos);
                         ran_to_its_end(r, t);
                     },
                     20,
                     {"KELVORN_SHIM_JUMP_AFTER=startvm,showvminfo"}}),
    [](const ::testing::TestParamInfo<HOSTILE_CASE>& info) { return info.param.name; });

}  // namespace
