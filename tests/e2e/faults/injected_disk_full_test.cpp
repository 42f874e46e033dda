// The slot's disk full (as the fault shim makes one write after another
// fail with ENOSPC), or a file in the way, while the task writes one of its
// state files.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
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

// A temporary exit whose marker file cannot be written must not go on to an
// end that deletes the VM: the task keeps its VM and disk and tries again
// every second, and an abort that comes meanwhile ends the task for good. A
// disk that stays full, or a client that is gone, must not hold the task for
// ever: it then ends without the marker, its VM kept.
enum MARKER_BLOCK {
    DIRECTORY_UNTIL_REPORTED,  // a directory in its way, removed after the failure is logged
    DISK_FULL_THREE_TIMES,     // the disk full for the first three tries
    DIRECTORY_FOR_GOOD,        // a directory in its way for the rest of the run
    DISK_FULL_FOR_GOOD,        // the disk full for the rest of the run
};

enum MARKER_END {
    MARKER_WRITTEN,  // the marker holds the delay in the end
    ABORTED,         // ended for good, the VM removed
    GAVE_UP,         // ended without the marker, the VM kept
};

struct MarkerCase {
    const char* name;
    MARKER_BLOCK block;
    std::vector<std::string> actions;
    int status;
    MARKER_END end;
    const char* cause;         // GAVE_UP: why the tries ended
    bool client_gone = false;  // the init data names a client that has exited
};

void PrintTo(const MarkerCase& c, std::ostream* os) {
    *os << c.name;
}

class MarkerBlockedTest : public DiskFullTest, public ::testing::WithParamInterface<MarkerCase> {};

// The id of a process that has just ended.
int ended_process_id() {
    pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return static_cast<int>(child);
}

TEST_P(MarkerBlockedTest, TaskKeepsItsVmUntilTheMarkerIsWrittenOrTheTriesEnd) {
    const MarkerCase& c = GetParam();
    // Well above the longest case: a task that never ends fails on the
    // client's time-out.
    timeout = 1000;
    write_job("<job_duration>300</job_duration>");
    const std::string marker = slot_dir + "/tavro_temporary_exit";
    std::vector<std::string> options;
    if (c.block == DISK_FULL_THREE_TIMES) {
        options =
            shim_options({"KELVORN_SHIM_FULL=tavro_temporary_exit", "KELVORN_SHIM_FULL_FOR=3"});
    } else if (c.block == DISK_FULL_FOR_GOOD) {
        options = shim_options({"KELVORN_SHIM_FULL=tavro_temporary_exit"});
    } else {
        ASSERT_EQ(mkdir(marker.c_str(), 0755), 0);
    }
    if (c.client_gone) {
        options.insert(options.end(), {"--client-pid", std::to_string(ended_process_id())});
    }
    options.insert(options.end(), c.actions.begin(), c.actions.end());
    std::atomic<bool> stop{false};
    std::atomic<bool> freed{false};
    std::thread unblock([&] {
        if (c.block != DIRECTORY_UNTIL_REPORTED) return;
        while (!stop && !freed) {
            if (read_slot_file("stderr.txt").find("Could not write 'tavro_temporary_exit'") !=
                std::string::npos) {
                usleep(300000);  // a few retries meanwhile
                freed = rmdir(marker.c_str()) == 0;
            }
            usleep(10000);
        }
    });
    TASK_RESULT r = run_task(options);
    stop = true;
    unblock.join();
    if (c.block == DIRECTORY_UNTIL_REPORTED) {
        ASSERT_TRUE(freed) << r.log;
    }
    if (c.block == DISK_FULL_THREE_TIMES || c.block == DISK_FULL_FOR_GOOD) {
        EXPECT_NE(read_whole_file(shim_log()).find("ENOSPC"), std::string::npos);
    }
    for (const std::string& event : r.records("event")) {
        EXPECT_EQ(event.find("timeout, killing the task"), std::string::npos) << r.log;
    }
    EXPECT_EQ(r.status, c.status) << r.log;
    EXPECT_EQ(r.log_count(" ERROR: Could not write 'tavro_temporary_exit' ("), 1) << r.log;
    EXPECT_TRUE(leftovers("tavro_temporary_exit").empty());
    EXPECT_FALSE(r.logged("VM Premature Shutdown Detected."));
    EXPECT_FALSE(slot_file_exists("tavro_finish_called")) << r.log;
    if (c.end == ABORTED) {
        // Shut down and removed, with the diagnostic block, while the
        // marker's way stayed blocked.
        struct stat info;
        EXPECT_TRUE(stat(marker.c_str(), &info) == 0 && S_ISDIR(info.st_mode));
        EXPECT_TRUE(registered_vms().empty()) << r.log;
        EXPECT_GE(count_calls({"\"unregistervm\""}), 1) << r.log;
        EXPECT_TRUE(r.logged("    VM Execution Log:")) << r.log;
        return;
    }
    if (c.end == MARKER_WRITTEN) {
        EXPECT_EQ(read_slot_file("tavro_temporary_exit"), "86400\n");
    } else {
        struct stat info;
        EXPECT_TRUE(stat(marker.c_str(), &info) != 0 || S_ISDIR(info.st_mode));
        EXPECT_TRUE(r.logged(std::string(" ERROR: Ending without 'tavro_temporary_exit' (no "
                                         "reason): ") +
                             c.cause + "."))
            << r.log;
    }
    // Not ended for good: the VM, powered off, and its disk are still there
    // for the next run.
    EXPECT_EQ(registered_vms().size(), 1u) << r.log;
    EXPECT_EQ(vbox("list runningvms"), "") << r.log;
    EXPECT_EQ(count_calls({"\"unregistervm\""}), 0) << r.log;
    EXPECT_TRUE(slot_file_exists("vm_image.vdi"));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, MarkerBlockedTest,
    ::testing::Values(MarkerCase{"quit_with_a_directory_in_the_way",
                                 DIRECTORY_UNTIL_REPORTED,
                                 {"--at", "10:quit"},
                                 0,
                                 MARKER_WRITTEN,
                                 nullptr},
                      MarkerCase{"quit_on_a_full_disk",
                                 DISK_FULL_THREE_TIMES,
                                 {"--at", "20:quit"},
                                 0,
                                 MARKER_WRITTEN,
                                 nullptr},
                      MarkerCase{"abort_while_the_marker_cannot_be_written",
                                 DIRECTORY_FOR_GOOD,
                                 {"--at", "10:quit", "--at", "30:abort"},
                                 194,
                                 ABORTED,
                                 nullptr},
                      MarkerCase{"quit_on_a_disk_that_stays_full",
                                 DISK_FULL_FOR_GOOD,
                                 {"--at", "10:quit"},
                                 0,
                                 GAVE_UP,
                                 "it could not be written in a minute of tries"},
                      // The client is found gone ten seconds in; nobody is left to read
                      // the marker.
                      MarkerCase{"client_gone_while_the_marker_cannot_be_written",
                                 DIRECTORY_FOR_GOOD,
                                 {},
                                 0,
                                 GAVE_UP,
                                 "the client is gone",
                                 true}),
    [](const ::testing::TestParamInfo<MarkerCase>& info) { return info.param.name; });

}  // namespace
