#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_harness.h"

namespace {

// The value after `key` in the log, or -1.
double logged_number(const std::string& log, const std::string& key) {
    size_t at = log.rfind(key);
    return at == std::string::npos ? -1 : strtod(log.c_str() + at + key.size(), nullptr);
}

class CheckpointTest : public TaskTest {};

TEST_F(CheckpointTest, SnapshotsThenQuitThenRestartRestores) {
    write_job(
        "<job_duration>120</job_duration><minimum_checkpoint_interval>10"
        "</minimum_checkpoint_interval><enable_network/><pf_guest_port>80</pf_guest_port>");
    write_home_file("vboxsim-guest", "cpu 0.5\n");
    std::vector<std::string> client = {"--checkpoint-period", "10"};

    // First run: checkpoints every 10 s or so after the offset, then a quit.
    std::vector<std::string> first_options = client;
    first_options.insert(first_options.end(), {"--at", "70:quit"});
    TASK_RESULT first = run_task(first_options);
    EXPECT_EQ(first.status, 0) << first.log;
    EXPECT_EQ(read_slot_file("tavro_temporary_exit"), "86400\n") << first.log;
    ASSERT_EQ(registered_vms().size(), 1u);
    std::string vm = registered_vms()[0];

    double offset = logged_number(first.log, " Feature: Checkpoint interval offset (");
    ASSERT_GE(offset, 0);
    ASSERT_LT(offset, 600);
    // The image dated at the epoch keeps the offset small: room for two
    // snapshots before the quit.
    ASSERT_LT(offset + 10, 40);
    int snapshots_taken = count_calls({"\"snapshot\"", "\"take\""});
    ASSERT_GE(snapshots_taken, 2) << first.log;
    // Only the current snapshot is kept.
    std::string list = vbox("snapshot '" + vm + "' list");
    int names = 0;
    for (size_t at = list.find("Name:"); at != std::string::npos; at = list.find("Name:", at + 1)) {
        names++;
    }
    EXPECT_EQ(names, 1) << list;

    CHECKPOINT_VALUES saved = parse_checkpoint_text(read_slot_file("vbox_checkpoint.txt"));
    ASSERT_TRUE(saved.valid) << read_slot_file("vbox_checkpoint.txt");
    EXPECT_GE(saved.elapsed, 10 + offset);
    EXPECT_LE(saved.elapsed, 72);
    // The guest burns CPU time, and the snapshot's checkpoint holds it: the
    // next run must restore the snapshot.
    ASSERT_GT(saved.cpu, 0);
    int port = host_port_in(read_slot_file("vbox_port_forward.xml"));
    EXPECT_GT(port, 0);
    EXPECT_EQ(saved.host_port, port);

    // Second run in the same slot: the snapshot is restored and the times
    // and the port carry on.
    remove((slot_dir + "/tavro_temporary_exit").c_str());
    TASK_RESULT second = run_task(client);
    EXPECT_EQ(second.status, 0) << second.log;
    EXPECT_TRUE(slot_file_exists("tavro_finish_called"));
    EXPECT_EQ(count_calls({"\"snapshot\"", "\"restorecurrent\""}), 1);
    EXPECT_EQ(host_port_in(read_slot_file("vbox_port_forward.xml")), port);
    // The first report, at the start, carries no fraction yet; every later
    // one continues from the elapsed time of the checkpoint.
    std::vector<double> fractions = second.fractions();
    ASSERT_GE(fractions.size(), 2u);
    EXPECT_EQ(fractions.front(), 0);
    expect_continues_from(second, saved, 120);
    EXPECT_TRUE(registered_vms().empty());
}

}  // namespace

namespace {

// A checkpoint file that outlived its VM's snapshots (here the VM is made
// anew) restores nothing: the job starts from the beginning with its times
// reset, rather than end early for time it never kept.
TEST_F(CheckpointTest, CheckpointWithoutASnapshotStartsOver) {
    write_job("<job_duration>60</job_duration>");
    write_slot_file("vbox_checkpoint.txt", "50.000000 20.000000 0 0\n");
    TASK_RESULT r = run_task();
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(count_calls({"\"snapshot\"", "\"restorecurrent\""}), 1);
    EXPECT_FALSE(r.logged(" Restore completed.")) << r.log;
    EXPECT_EQ(r.log_count(" NOTE: The VM has no snapshot to restore; the job starts from the "
                          "beginning, with its elapsed and CPU times reset."),
              1)
        << r.log;
    std::vector<std::string> reports = r.records("report_box");
    ASSERT_GE(reports.size(), 3u) << r.transcript;
    // The first report after the start counts from nothing: neither the 50 s
    // nor the 20 s of CPU time of the file.
    const std::string& report = reports[1];
    size_t fraction = report.find("<fraction_done>");
    size_t cpu = report.find("<current_cpu_time>");
    ASSERT_NE(fraction, std::string::npos) << report;
    ASSERT_NE(cpu, std::string::npos) << report;
    EXPECT_LT(strtod(report.c_str() + fraction + 15, nullptr), 0.5) << report;
    EXPECT_LT(strtod(report.c_str() + cpu + 18, nullptr), 20) << report;
    // The job ran its whole length in this run: the guest's last progress
    // line (one every 10 guest seconds) is from its sixth ten seconds.
    EXPECT_GE(logged_number(read_slot_file("VBox.log"), ", guest time "), 50) << r.log;
}

struct InterruptedSnapshotCase {
    const char* name;
    const char* action;          // what the client asks for during the snapshot
    int status;                  // the task's exit status
    const char* temporary_exit;  // "tavro_temporary_exit", or "<missing>"
    bool vm_kept;                // powered off and kept for the next run
};

void PrintTo(const InterruptedSnapshotCase& c, std::ostream* os) {
    *os << c.name;
}

class InterruptedSnapshotTest : public CheckpointTest,
                                public ::testing::WithParamInterface<InterruptedSnapshotCase> {};

// A quit or an abort that comes while a snapshot is being taken: the
// snapshot finishes, then the task leaves through the loop's own step for
// the request, with the VM powered off: kept for the next run after a quit,
// deregistered after an abort (not left behind by an end inside the
// runtime).
TEST_P(InterruptedSnapshotTest, SnapshotFinishesAndTheVmIsPoweredOff) {
    const InterruptedSnapshotCase& c = GetParam();
    write_job(
        "<job_duration>300</job_duration><minimum_checkpoint_interval>10"
        "</minimum_checkpoint_interval>");
    // The first snapshot starts some 30 s in and takes 60 s.
    write_home_file("vboxsim-guest", "snapshot-seconds 60\n");
    TASK_RESULT r = run_task({"--checkpoint-period", "10", "--at", std::string("60:") + c.action});
    EXPECT_EQ(r.status, c.status) << r.log;
    ASSERT_EQ(count_calls({"\"snapshot\"", "\"take\""}), 1) << r.log;
    EXPECT_TRUE(r.logged(" Checkpoint completed.")) << r.log;
    EXPECT_TRUE(r.logged(" Successfully powered off VM.")) << r.log;
    EXPECT_EQ(read_slot_file("tavro_temporary_exit"), c.temporary_exit) << r.log;
    if (!c.vm_kept) {
        EXPECT_TRUE(r.logged("    VM Execution Log:")) << r.log;
        EXPECT_TRUE(registered_vms().empty());
        return;
    }
    ASSERT_EQ(registered_vms().size(), 1u);
    std::string info = vbox("showvminfo '" + registered_vms()[0] + "' --machinereadable");
    EXPECT_NE(info.find("VMState=\"poweroff\""), std::string::npos) << info;
    // The snapshot counts: the checkpoint holds its time.
    CHECKPOINT_VALUES saved = parse_checkpoint_text(read_slot_file("vbox_checkpoint.txt"));
    ASSERT_TRUE(saved.valid) << read_slot_file("vbox_checkpoint.txt");
    EXPECT_GE(saved.elapsed, 28);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, InterruptedSnapshotTest,
    ::testing::Values(InterruptedSnapshotCase{"quit", "quit", 0, "86400\n", true},
                      InterruptedSnapshotCase{"abort", "abort", 194, "<missing>", false}),
    [](const ::testing::TestParamInfo<InterruptedSnapshotCase>& info) { return info.param.name; });

std::string listed(const std::vector<int>& numbers) {
    std::string text;
    for (int n : numbers) text += " " + std::to_string(n);
    return text;
}

// The elapsed time of each snapshot the task took, in order: the number in
// the name of every "snapshot take" call.
std::vector<int> snapshot_times(const std::string& calls) {
    std::vector<int> times;
    std::istringstream in(calls);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("\"snapshot\"") == std::string::npos) continue;
        const std::string take = "\"take\" \"tavro_";
        size_t at = line.find(take);
        if (at != std::string::npos) times.push_back(atoi(line.c_str() + at + take.size()));
    }
    return times;
}

struct CadenceCase {
    const char* name;
    int minimum;  // the job's minimum_checkpoint_interval
    int period;   // the client's checkpoint_period
};

void PrintTo(const CadenceCase& c, std::ostream* os) {
    *os << c.name;
}

class CheckpointCadenceTest : public TaskTest, public ::testing::WithParamInterface<CadenceCase> {};

// A snapshot needs both the job's minimum interval of elapsed time since the
// last one (plus the random offset before the first) and the client's
// checkpoint period, whichever is the longer.
TEST_P(CheckpointCadenceTest, SnapshotsAreSpacedByTheLongerInterval) {
    const CadenceCase& c = GetParam();
    write_job("<job_duration>600</job_duration><minimum_checkpoint_interval>" +
              std::to_string(c.minimum) + "</minimum_checkpoint_interval>");
    write_home_file("vboxsim-guest", "cpu 0.2\n");
    TASK_RESULT r = run_task({"--checkpoint-period", std::to_string(c.period), "--at", "120:quit"});
    EXPECT_EQ(r.status, 0) << r.log;
    ASSERT_EQ(read_slot_file("tavro_temporary_exit"), "86400\n") << r.log;

    double offset = logged_number(r.log, " Feature: Checkpoint interval offset (");
    ASSERT_GE(offset, 0);
    // Room for a few snapshots before the quit (see the image's date).
    ASSERT_LT(offset, 30);
    std::vector<int> times = snapshot_times(read_home_file("vboxsim-calls.log"));
    ASSERT_GE(times.size(), 2u) << r.log;
    EXPECT_GE(times[0], c.minimum + offset);
    // The runtime counts its period in ticks of a sleep that may end 0.01 s
    // early; the supervisor counts whole seconds of elapsed time.
    const double spacing = std::max<double>(c.minimum, 0.9 * c.period);
    for (size_t i = 1; i < times.size(); i++) {
        EXPECT_GE(times[i] - times[i - 1], spacing) << listed(times);
    }
    CHECKPOINT_VALUES saved = parse_checkpoint_text(read_slot_file("vbox_checkpoint.txt"));
    ASSERT_TRUE(saved.valid);
    EXPECT_GE(saved.elapsed, times.back());
}

INSTANTIATE_TEST_SUITE_P(Intervals, CheckpointCadenceTest,
                         ::testing::Values(CadenceCase{"minimum_longer", 30, 10},
                                           CadenceCase{"period_longer", 10, 30}),
                         [](const ::testing::TestParamInfo<CadenceCase>& info) {
                             return info.param.name;
                         });

// After a restart the first snapshot is measured from the CPU time of the
// checkpoint, not from its elapsed time: with a guest that used little CPU it
// comes at the client's first due moment, well before a minimum interval of
// elapsed time has passed.
TEST_F(CheckpointTest, FirstSnapshotAfterARestartCountsFromTheCheckpointsCpuTime) {
    const int minimum = 60;
    write_job("<job_duration>600</job_duration><minimum_checkpoint_interval>" +
              std::to_string(minimum) + "</minimum_checkpoint_interval>");
    write_home_file("vboxsim-guest", "cpu 0.2\n");
    TASK_RESULT first = run_task({"--checkpoint-period", "10", "--at", "100:quit"});
    EXPECT_EQ(first.status, 0) << first.log;
    ASSERT_EQ(snapshot_times(read_home_file("vboxsim-calls.log")).size(), 1u) << first.log;
    CHECKPOINT_VALUES saved = parse_checkpoint_text(read_slot_file("vbox_checkpoint.txt"));
    ASSERT_TRUE(saved.valid);
    ASSERT_GT(saved.cpu, 0);
    // The CPU time is far below the elapsed time: the two rules differ.
    ASSERT_LT(saved.cpu + minimum, saved.elapsed);

    remove((slot_dir + "/tavro_temporary_exit").c_str());
    TASK_RESULT second = run_task({"--checkpoint-period", "10", "--at", "40:quit"});
    EXPECT_EQ(second.status, 0) << second.log;
    std::vector<int> times = snapshot_times(read_home_file("vboxsim-calls.log"));
    ASSERT_GE(times.size(), 2u) << second.log;
    EXPECT_GE(times[1], saved.elapsed) << listed(times);
    // Counted from the elapsed time it would wait for at least saved.elapsed
    // plus the minimum, and never come before this quit.
    EXPECT_LT(times[1], saved.elapsed + minimum) << listed(times);
}

}  // namespace
