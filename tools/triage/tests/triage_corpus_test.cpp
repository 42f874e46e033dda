// Task logs made by real runs of the program against the simulator, ending in
// every way: the triage must tell each end as the client saw it, so that a
// changed message cannot slip past it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"
#include "task_log.h"

namespace {

namespace fs = std::filesystem;

// The end the client saw: its exit status and the temporary-exit marker.
struct CLIENT_END {
    int status;
    std::string marker;  // "<missing>" for none
};

// What the triage makes of a log copied away from its slot (so that only the
// log's own lines speak), and of the same log beside the slot's marker.
std::vector<triage::RUN> triage_alone(const std::string& log_text, const std::string& dir) {
    fs::create_directories(dir);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the triage reads it.
    std::ofstream(dir + "/stderr.txt", std::ios::binary) << log_text;
    std::vector<triage::RUN> runs;
    std::string error;
    // The function returns a value, so it cannot use ASSERT; after a failure it returns whatever
    // runs were read.
    EXPECT_TRUE(triage::read_task_log(dir + "/stderr.txt", runs, &error)) << error;
    return runs;
}

// The reason a marker holds, as the triage labels it.
std::string marker_label(const std::string& marker) {
    triage::RUN_END end;
    end.kind = triage::EndKind::temporary_exit;
    size_t nl = marker.find('\n');
    // The reason is the marker's second line. For "N\nabc\n", nl is 1 and the next newline is at
    // 5, so 5 - 1 - 1 = 3 characters are taken. A reason without a closing newline runs to the end
    // of the text. A marker that stops after its first line has no reason and is taken as the
    // client's quit.
    if (nl + 1 < marker.size()) {
        end.reason = marker.substr(nl + 1, marker.find('\n', nl + 1) - nl - 1);
        end.has_reason = true;
        // These two reasons have kinds of their own, because their labels start with "hung VM" and
        // "unmanageable VM" in the table below. The comparison is exact, so a reworded message
        // must be changed here as well.
        if (end.reason == "VM Hypervisor failed to enter an online state in a timely fashion.")
            end.kind = triage::EndKind::hung_vm;
        if (end.reason == "VM job unmanageable, restarting later.")
            end.kind = triage::EndKind::unmanageable_vm;
    } else {
        end.detail = "the client's quit";
    }
    // The expected label is built by the same way_label as the one from the log, so the two can be
    // compared as strings.
    return triage::way_label(end);
}

// The table fills these fields by position. A new field belongs at the end with a default, or
// every entry has to change.
struct EndCase {
    // This becomes part of the test's name, so it must be unique and hold just letters, digits and
    // underscores.
    const char* name;
    const char* job;     // null: no job file
    // One rule to a line, each ended by a newline; empty for none. Unlike job it must not be null,
    // since the test looks at its first character.
    const char* faults;  // the simulator's fault rules
    const char* guest;   // the simulated guest
    std::vector<std::string> client_options;
    bool without_simulator;
    std::string way;  // the triage's label for the end
    // Cases that need one of the later fields have to spell out the 20, because fields cannot be
    // skipped.
    double speedup = 20;
    // A marker VirtualBox wrote into the VM's log at the start of a first run
    // that the client quit; null: one run on a fresh slot.
    const char* earlier_log_marker = nullptr;
    // A note the run's row must show; null: none asked.
    const char* note = nullptr;
};

// Without this, gtest would print a failing case's parameter as raw bytes.
void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

// TaskTest is already a gtest fixture, so just the parameter interface is added; TestWithParam
// would bring in a second Test base.
class TriageEndTest : public TaskTest, public ::testing::WithParamInterface<EndCase> {
  protected:
    void TearDown() override {
        // The rules are removed first, so they are no longer in place for whatever the base class
        // does in its teardown. Its result is ignored, as a test that stopped early may not have
        // written the file.
        remove((home_dir + "/vboxsim-faults").c_str());
        TaskTest::TearDown();
    }
};

// Each case sets up a job, a guest and faults, runs the program, and then compares three accounts
// of the end: the label in the table, the status and marker the client got, and what the triage
// reads from the log.
TEST_P(TriageEndTest, LogTellsTheEndTheClientSaw) {
    const EndCase& c = GetParam();
    speedup = c.speedup;
    if (c.job) write_job(c.job);
    write_home_file("vboxsim-guest", c.guest);
    size_t expected_runs = 1;
    // Some start failures are recognised from what VirtualBox left in the VM's log at an earlier
    // start. These cases first make a VM with a run that is quit, then plant the marker in its
    // log. The fault rules are written after that run, so it starts undisturbed.
    if (c.earlier_log_marker) {
        TASK_RESULT first = run_task({"--at", "5:quit"});
        ASSERT_EQ(first.status, 0) << first.log;
        // The VM must outlast the quit, since its name leads to the log that gets the marker.
        ASSERT_EQ(registered_vms().size(), 1u);
        // Opened for appending, so the lines of the first run stay.
        std::ofstream log(slot_dir + "/" + registered_vms()[0] + "/Logs/VBox.log", std::ios::app);
        log << "00:00:01.500000 VMSetError: rc=" << c.earlier_log_marker << "\n";
        ASSERT_TRUE(log.good());
        // The quit left its own marker. Were it kept, a second run that wrote none would seem to
        // have ended with the first run's.
        remove((slot_dir + "/tavro_temporary_exit").c_str());
        expected_runs = 2;
    }
    write_home_file("vboxsim-faults", c.faults);
    TASK_RESULT r = run_task(c.client_options, {}, c.without_simulator);
    CLIENT_END seen{r.status, read_slot_file("tavro_temporary_exit")};

    std::vector<triage::RUN> runs = triage_alone(r.log, base_dir + "/copy");
    // The slot's log grows from run to run, so after an earlier run it must split into two.
    ASSERT_EQ(runs.size(), expected_runs) << r.log;
    if (expected_runs == 2) {
        EXPECT_EQ(triage::way_label(runs[0].end), "temporary exit, no reason (the client's quit)");
    }
    // Runs come in log order, and the last is the one whose status and marker were just taken.
    const triage::RUN_END& end = runs.back().end;
    EXPECT_EQ(triage::way_label(end), c.way) << r.log;
    // The log alone agrees with the client: the status it exited with, and
    // the reason of its marker.
    EXPECT_EQ(triage::exit_status_seen(end), seen.status) << r.log;
    // A run that leaves no marker must not be read as a temporary exit, so both directions are
    // checked.
    if (seen.marker != "<missing>") {
        EXPECT_EQ(triage::way_label(end), marker_label(seen.marker)) << r.log;
    } else {
        EXPECT_NE(end.kind, triage::EndKind::temporary_exit);
    }
    // A version is expected just when nothing was made to fail: without the simulator, or with
    // rules such as "fail --version efail", there may be none to read.
    if (!c.without_simulator && c.faults[0] == '\0') {
        EXPECT_FALSE(runs.back().version.empty()) << r.log;
    }

    if (c.note) {
        bool shown = false;
        // Notes are compared whole, so the table must give one exactly as the triage keeps it,
        // even where the text stops in mid-sentence.
        for (const std::string& n : runs.back().notes) shown = shown || n == c.note;
        EXPECT_TRUE(shown) << c.note << "\n" << r.log;
    }

    // Read in its slot, beside the marker, the end is the same.
    std::vector<triage::RUN> in_slot;
    ASSERT_TRUE(triage::read_task_log(slot_dir + "/stderr.txt", in_slot, nullptr));
    // The marker beside the log may explain the last run but must not add one.
    ASSERT_EQ(in_slot.size(), expected_runs);
    EXPECT_EQ(triage::way_label(in_slot.back().end), c.way);
}

// Forty outlasts the guest's run-for 10 and oom-after 10 and the client's actions at 5 and 10, so
// those strike while the job is still running.
const char* const kJob = "<job_duration>40</job_duration>";

// Several cases are close pairs that the triage must keep apart or bring together. A premature
// shutdown and an abort both carry 194 but need different labels, while a missing tool and a
// failing version query must give the same one. Where a case has an earlier marker, it names the
// same error as the start-failure rule, so the old log and the new start tell one story. The
// snapshot case has its own longer job with a checkpoint interval of 10, so that a snapshot is due
// well before the end.
INSTANTIATE_TEST_SUITE_P(
    Ends, TriageEndTest,
    ::testing::Values(
        EndCase{"finished", kJob, "", "", {}, false, "finished (0)"},
        EndCase{
            "premature_shutdown", kJob, "", "run-for 10\n", {}, false, "premature shutdown (194)"},
        EndCase{"guest_out_of_memory",
                kJob,
                "oom-after 10\n",
                "",
                {},
                false,
                "guest out of memory (205)"},
        EndCase{"aborted", kJob, "", "", {"--at", "10:abort"}, false, "final error 194 (aborted)"},
        EndCase{
            "job_file_missing", nullptr, "", "", {}, false, "final error -108 (fopen() failed)"},
        // The markers of a start are seen at the next start of the VM.
        EndCase{"start_failed",
                kJob,
                "start-failure VERR_GENERAL_FAILURE\n",
                "",
                {},
                false,
                "final error -2147467259 (VirtualBox 0x80004005)"},
        // A start that failed for the host postpones the task.
        EndCase{"start_failed_for_the_host",
                kJob,
                "start-failure VERR_VM_DRIVER_NOT_INSTALLED\n",
                "",
                {},
                false,
                "temporary exit: \"Please update/recompile VirtualBox kernel drivers.\"",
                20,
                nullptr,
                "NOTE: VirtualBox could not start the VM: its kernel driver is missing or not "
                "loaded."},
        EndCase{"extensions_disabled",
                kJob,
                "start-failure VERR_VMX_MSR_LOCKED_OR_DISABLED\n",
                "",
                {},
                false,
                "final error -148 (exec() failed)",
                20,
                "VERR_VMX_MSR_LOCKED_OR_DISABLED",
                "NOTE: TAVRO has detected that your computer's processor supports hardware "
                "acceleration for"},
        EndCase{"crash",
                kJob,
                "",
                "",
                {"--at", "10:signal:11"},
                false,
                "crash of the wrapper (SIGSEGV, 193)"},
        EndCase{"quit",
                kJob,
                "",
                "",
                {"--at", "10:quit"},
                false,
                "temporary exit, no reason (the client's quit)"},
        EndCase{"no_tool",
                kJob,
                "",
                "",
                {},
                true,
                "temporary exit: \"Detection of VM Hypervisor failed.\""},
        EndCase{"no_hypervisor",
                kJob,
                "fail --version efail\n",
                "",
                {},
                false,
                "temporary exit: \"Detection of VM Hypervisor failed.\""},
        EndCase{"incompatible_version",
                kJob,
                "version 4.3.0r91033\n",
                "",
                {},
                false,
                "temporary exit: \"Incompatible version of VirtualBox detected; please "
                "upgrade.\""},
        EndCase{"driver_missing",
                kJob,
                "driver-warning\n",
                "",
                {},
                false,
                "temporary exit: \"Please update/recompile VirtualBox kernel drivers.\"",
                20,
                nullptr,
                "WARNING: The vboxdrv kernel module is not loaded."},
        EndCase{"sandbox_with_window",
                kJob,
                "",
                "",
                {"--set", "using_sandbox=1", "--set", "vbox_window=1"},
                false,
                "temporary exit: \"Incompatible configuration detected.\""},
        EndCase{"foreign_hypervisor",
                kJob,
                "start-failure VERR_SVM_IN_USE\n",
                "",
                {},
                false,
                "temporary exit: \"Forign VM Hypervisor locked hardware acceleration "
                "features.\"",
                20,
                "VERR_SVM_IN_USE",
                "NOTE: VirtualBox hypervisor reports that another hypervisor has locked the "
                "hardware acceleration"},
        EndCase{"no_memory_to_start",
                kJob,
                "start-failure VERR_NO_MEMORY\n",
                "",
                {},
                false,
                "temporary exit: \"VM Hypervisor was unable to allocate enough memory to start "
                "VM.\"",
                20,
                "VERR_NO_MEMORY"},
        EndCase{"acceleration_impossible",
                "<job_duration>40</job_duration><os_name>Linux26_64</os_name>",
                "",
                "",
                {"--set", "vm_extensions_disabled=1"},
                false,
                "temporary exit: \"Please upgrade TAVRO to the latest version.\""},
        EndCase{"registration_query_hung",
                kJob,
                "hang showvminfo 100 1\n",
                "",
                {},
                false,
                "temporary exit: \"VM environment needed to be cleaned up.\"",
                20,
                nullptr,
                "TAVRO will be notified that it needs to clean up the environment."},
        EndCase{"hung_vm",
                kJob,
                "never-running restoring\n",
                "",
                {},
                false,
                "hung VM: temporary exit \"VM Hypervisor failed to enter an online state in a "
                "timely fashion.\"",
                60},
        EndCase{"pause_refused",
                kJob,
                "fail controlvm/pause lock\n",
                "",
                {"--at", "10:suspend"},
                false,
                "unmanageable VM: temporary exit \"VM job unmanageable, restarting later.\""},
        EndCase{"snapshot_failed",
                "<job_duration>300</job_duration><minimum_checkpoint_interval>10"
                "</minimum_checkpoint_interval>",
                "fail snapshot/take efail\n",
                "",
                {"--checkpoint-period", "10"},
                false,
                "unmanageable VM: temporary exit \"VM job unmanageable, restarting later.\""}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

// Several tasks, one of them quit and run again in its slot, triaged as a
// directory of returned results: the table counts each known end.
class TriageTableTest : public TaskTest {};

// Checks the whole path from parallel runs to the printed table. The quit of done_b must show
// among the runs and not among the tasks, because its second run finished.
TEST_F(TriageTableTest, TableOfAReturnedBatchMatchesTheKnownEnds) {
    struct TASK {
        std::string name;
        // An empty inner list is still a run, one without options. The table below therefore makes
        // 1 + 2 + 1 + 1 + 1 = 6 runs.
        std::vector<std::vector<std::string>> runs;  // client options of each run
        bool job = true;
    };
    // The order matters: the statuses are checked by index further down.
    std::vector<TASK> tasks = {
        {"done_a", {{}}},
        {"done_b", {{"--at", "8:quit"}, {}}},
        {"aborted", {{"--at", "8:abort"}}},
        {"crashed", {{"--at", "8:signal:11"}}},
        {"no_job", {{}}, false},
    };
    std::string results = base_dir + "/results";
    std::vector<std::thread> threads;
    // Sized before any thread starts, so the outer vector never moves and each thread appends to
    // its own entry without a lock.
    std::vector<std::vector<int>> statuses(tasks.size());
    for (size_t i = 0; i < tasks.size(); ++i) {
        std::string slot = base_dir + "/slots/" + tasks[i].name;
        fs::create_directories(slot);
        std::ofstream(slot + "/vm_image.vdi") << "disk image\n";
        // Leaving the job file out is what makes no_job end with -108.
        if (tasks[i].job)
            std::ofstream(slot + "/vbox_job.xml")
                << "<vbox_job>\n<job_duration>25</job_duration>\n</vbox_job>\n";
        // The index and slot are copied because they change or go away with each turn of the loop.
        // The tasks and statuses are shared by reference and outlive the threads, which are joined
        // below.
        threads.emplace_back([this, i, slot, &tasks, &statuses] {
            // Taken by value, so the options added here do not end up in the shared table.
            for (auto options : tasks[i].runs) {
                // Each task is its own work unit, with its own VM.
                options.push_back("--set");
                // Both runs of done_b get the same name, so the second continues the same work
                // unit.
                options.push_back("result_name=triage_" + tasks[i].name);
                statuses[i].push_back(run_task_in(slot, options).status);
            }
        });
    }
    // Logs and statuses are complete only after this, so nothing below may move above it.
    for (auto& t : threads) t.join();
    // The results as a project gets them back: the logs only.
    for (const TASK& t : tasks) {
        fs::create_directories(results + "/" + t.name);
        fs::copy_file(base_dir + "/slots/" + t.name + "/stderr.txt",
                      results + "/" + t.name + "/stderr.txt");
    }
    EXPECT_EQ(statuses[0], (std::vector<int>{0}));
    // A quit exits with 0 just as a finished task does, so the status cannot tell them apart; the
    // log has to.
    EXPECT_EQ(statuses[1], (std::vector<int>{0, 0}));
    EXPECT_EQ(statuses[2], (std::vector<int>{194}));
    EXPECT_EQ(statuses[3], (std::vector<int>{193}));
    // This is -108 cut to eight bits, while the table shows the full number.
    EXPECT_EQ(statuses[4], (std::vector<int>{148}));

    std::string out_path = base_dir + "/table.txt";
    // The option follows the directory here, whereas the command's own test puts it first; both
    // orders must work.
    std::string command = shell_word(TRIAGE_PATH) + " " + shell_word(results) + " --html " +
                          shell_word(base_dir + "/table.html") + " >" + shell_word(out_path);
    // A raw wait status of 0 already means a normal exit with code 0, so it needs no unpacking.
    ASSERT_EQ(system(command.c_str()), 0);
    std::ifstream in(out_path);
    std::stringstream text;
    text << in.rdbuf();
    std::string out = text.str();
    size_t by_run = out.find("By run (6 runs)");
    ASSERT_NE(by_run, std::string::npos) << out;
    std::string tasks_part = out.substr(0, by_run), runs_part = out.substr(by_run);
    EXPECT_NE(tasks_part.find("By task, as its last run ended (5 tasks)"), std::string::npos)
        << out;
    // These rows have the same counts in both tables, as the one extra run has a row of its own.
    // The closing newline makes sure nothing follows the label.
    for (const char* row : {"        2  finished (0)\n", "        1  final error 194 (aborted)\n",
                            "        1  crash of the wrapper (SIGSEGV, 193)\n",
                            "        1  final error -108 (fopen() failed)\n"}) {
        EXPECT_NE(tasks_part.find(row), std::string::npos) << row << out;
        EXPECT_NE(runs_part.find(row), std::string::npos) << row << out;
    }
    EXPECT_EQ(tasks_part.find("temporary exit"), std::string::npos) << out;
    EXPECT_NE(runs_part.find("        1  temporary exit, no reason (the client's quit)\n"),
              std::string::npos)
        << out;
    // Just done_b was ever quit, so the example for that row can be no other log.
    EXPECT_NE(runs_part.find("example:      " + results + "/done_b/stderr.txt"), std::string::npos)
        << out;
    // Leave no VM behind.
    for (const std::string& name : registered_vms()) vbox("controlvm " + name + " poweroff");
}

}  // namespace
