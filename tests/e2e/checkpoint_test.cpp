#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_harness.h"

namespace {

struct CHECKPOINT_LINE {
    double elapsed = -1, cpu = -1;
    int host_port = -1, desktop_port = -1;
};

CHECKPOINT_LINE parse_checkpoint(const std::string& text) {
    CHECKPOINT_LINE c;
    if (sscanf(text.c_str(), "%lf %lf %d %d", &c.elapsed, &c.cpu, &c.host_port, &c.desktop_port) !=
        4) {
        return CHECKPOINT_LINE();
    }
    return c;
}

int forwarded_host_port(const std::string& file) {
    size_t at = file.find("<host_port>");
    return at == std::string::npos ? -1 : atoi(file.c_str() + at + 11);
}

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
    int snapshots_taken = count_calls({"\"snapshot\"", "\"take\""});
    if (offset + 10 < 40) {
        EXPECT_GE(snapshots_taken, 2) << first.log;
    }
    // Only the current snapshot is kept.
    std::string list = vbox("snapshot '" + vm + "' list");
    int names = 0;
    for (size_t at = list.find("Name:"); at != std::string::npos; at = list.find("Name:", at + 1)) {
        names++;
    }
    EXPECT_EQ(names, snapshots_taken > 0 ? 1 : 0) << list;

    CHECKPOINT_LINE saved = parse_checkpoint(read_slot_file("vbox_checkpoint.txt"));
    ASSERT_GE(saved.elapsed, 0) << read_slot_file("vbox_checkpoint.txt");
    if (snapshots_taken > 0) {
        EXPECT_GE(saved.elapsed, 10 + offset);
        EXPECT_LE(saved.elapsed, 72);
        EXPECT_GT(saved.cpu, 0);
    }
    int port = forwarded_host_port(read_slot_file("vbox_port_forward.xml"));
    EXPECT_GT(port, 0);
    EXPECT_EQ(saved.host_port, port);

    // Second run in the same slot: the snapshot is restored and the times
    // and the port carry on.
    remove((slot_dir + "/tavro_temporary_exit").c_str());
    TASK_RESULT second = run_task(client);
    EXPECT_EQ(second.status, 0) << second.log;
    EXPECT_TRUE(slot_file_exists("tavro_finish_called"));
    if (saved.cpu > 0) {
        EXPECT_EQ(count_calls({"\"snapshot\"", "\"restorecurrent\""}), 1);
    }
    EXPECT_EQ(forwarded_host_port(read_slot_file("vbox_port_forward.xml")), port);
    // The first report, at the start, carries no fraction yet; every later
    // one continues from the elapsed time of the checkpoint.
    std::vector<double> fractions = second.fractions();
    ASSERT_GE(fractions.size(), 2u);
    EXPECT_EQ(fractions.front(), 0);
    for (size_t i = 1; i < fractions.size(); i++) {
        EXPECT_GE(fractions[i], saved.elapsed / 120 - 0.001) << i;
    }
    std::vector<std::string> reports = second.records("report_box");
    double first_cpu = logged_number(reports.front(), "<current_cpu_time>");
    EXPECT_GE(first_cpu, saved.cpu - 1e-6);
    EXPECT_TRUE(registered_vms().empty());
}

}  // namespace

namespace {

// A quit that comes while a snapshot is being taken: the snapshot finishes,
// then the task leaves through its quit step, with the VM powered off and
// kept for the next run.
TEST_F(CheckpointTest, QuitDuringASnapshotPowersTheVmOff) {
    write_job(
        "<job_duration>300</job_duration><minimum_checkpoint_interval>10"
        "</minimum_checkpoint_interval>");
    // The first snapshot starts some 30 s in and takes 60 s.
    write_home_file("vboxsim-guest", "snapshot-seconds 60\n");
    TASK_RESULT r = run_task({"--checkpoint-period", "10", "--at", "60:quit"});
    EXPECT_EQ(r.status, 0) << r.log;
    ASSERT_EQ(count_calls({"\"snapshot\"", "\"take\""}), 1) << r.log;
    EXPECT_EQ(read_slot_file("tavro_temporary_exit"), "86400\n") << r.log;
    EXPECT_TRUE(r.logged(" Powering off VM.")) << r.log;
    ASSERT_EQ(registered_vms().size(), 1u);
    std::string info = vbox("showvminfo '" + registered_vms()[0] + "' --machinereadable");
    EXPECT_NE(info.find("VMState=\"poweroff\""), std::string::npos) << info;
    // The snapshot counts: the checkpoint holds its time.
    CHECKPOINT_LINE saved = parse_checkpoint(read_slot_file("vbox_checkpoint.txt"));
    EXPECT_GE(saved.elapsed, 28);
}

}  // namespace

namespace {

// An abort that comes while a snapshot is being taken: the task leaves
// through its abort step, so the VM is powered off and deregistered, not left
// behind by an end inside the runtime.
TEST_F(CheckpointTest, AbortDuringASnapshotRemovesTheVm) {
    write_job(
        "<job_duration>300</job_duration><minimum_checkpoint_interval>10"
        "</minimum_checkpoint_interval>");
    write_home_file("vboxsim-guest", "snapshot-seconds 60\n");
    TASK_RESULT r = run_task({"--checkpoint-period", "10", "--at", "60:abort"});
    EXPECT_EQ(r.status, 194) << r.log;
    ASSERT_EQ(count_calls({"\"snapshot\"", "\"take\""}), 1) << r.log;
    EXPECT_TRUE(r.logged(" Checkpoint completed.")) << r.log;
    EXPECT_TRUE(r.logged(" Successfully powered off VM.")) << r.log;
    EXPECT_TRUE(r.logged("    VM Execution Log:")) << r.log;
    EXPECT_TRUE(registered_vms().empty());
    EXPECT_EQ(read_slot_file("tavro_temporary_exit"), "<missing>");
}

}  // namespace
