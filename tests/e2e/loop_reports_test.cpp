#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"

namespace {

class LoopReportTest : public TaskTest {};

// The task's log lines that contain text, each with its log prefix cut off
// (everything up to and including the first "): ").
std::vector<std::string> messages_with(const std::string& log, const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(text) == std::string::npos) continue;
        size_t end = line.find("): ");
        out.push_back(end == std::string::npos ? line : line.substr(end + 3));
    }
    return out;
}

// A run restored at 5995 seconds of a 6003-second job crosses the 6000-second
// mark of the status report: one block, its lines in order, then the job ends.
TEST_F(LoopReportTest, StatusReportBlockAtSixThousandSeconds) {
    write_job("<job_duration>6003</job_duration><enable_network/>");
    // CPU time 0: no snapshot to restore.
    write_slot_file("vbox_checkpoint.txt", "5995.000000 0.000000 0 0\n");
    TASK_RESULT r = run_task();
    EXPECT_EQ(r.status, 0) << r.log;
    std::vector<std::string> lines = messages_with(r.log, "Status Report: ");
    ASSERT_EQ(lines.size(), 5u) << r.log;
    EXPECT_EQ(lines[0], "Status Report: Job Duration: '6003.000000'");
    // 6000 exactly, unless a slow iteration counted its overrun.
    double elapsed = -1;
    EXPECT_EQ(sscanf(lines[1].c_str(), "Status Report: Elapsed Time: '%lf'", &elapsed), 1)
        << lines[1];
    EXPECT_GE(elapsed, 6000.0) << lines[1];
    EXPECT_LT(elapsed, 6002.0) << lines[1];
    EXPECT_EQ(lines[2].rfind("Status Report: CPU Time: '", 0), 0u) << lines[2];
    EXPECT_EQ(lines[2].back(), '\'') << lines[2];
    // The fixture's preferences set a daily transfer limit: the byte totals
    // follow, still 0 because the counters are read only every 600 seconds.
    EXPECT_EQ(lines[3], "Status Report: Network Bytes Sent (Total): '0.000000'");
    EXPECT_EQ(lines[4], "Status Report: Network Bytes Received (Total): '0.000000'");
}

// A VM whose log shows a failed memory allocation when it stops is
// rescheduled with the loop's own reason, and kept for the next run.
TEST_F(LoopReportTest, VmStoppingWithoutMemoryIsRescheduled) {
    write_job("<job_duration>0</job_duration>");
    write_home_file("vboxsim-guest", "run-for 60\n");
    std::atomic<bool> stop{false};
    std::atomic<bool> marked{false};
    // Once the VM runs (its log rotated and its guest logging), VirtualBox's
    // memory failure is added to its log.
    std::thread marker([&] {
        while (!stop && !marked) {
            std::vector<std::string> vms = registered_vms();
            if (!vms.empty()) {
                std::string path = slot_dir + "/" + vms[0] + "/Logs/VBox.log";
                std::ifstream in(path);
                std::stringstream text;
                text << in.rdbuf();
                if (text.str().find("guest booted") != std::string::npos) {
                    std::ofstream log(path, std::ios::app);
                    log << "00:00:02.000000 PGM: Failed to allocate (VERR_NO_MEMORY)\n";
                    marked = log.good();
                }
            }
            usleep(5000);
        }
    });
    TASK_RESULT r = run_task();
    stop = true;
    marker.join();
    ASSERT_TRUE(marked);
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(read_slot_file("tavro_temporary_exit"),
              "86400\nVM Hypervisor was unable to allocate enough memory.\n");
    EXPECT_EQ(messages_with(r.log, "failed to allocate enough memory"),
              std::vector<std::string>{
                  "NOTE: VirtualBox has failed to allocate enough memory to continue."})
        << r.log;
    EXPECT_EQ(r.log_count("  This might be a temporary problem and so this job will be "
                          "rescheduled for another time."),
              1)
        << r.log;
    EXPECT_FALSE(r.logged("Virtual machine exited."));
    EXPECT_FALSE(slot_file_exists("tavro_finish_called"));
    EXPECT_EQ(registered_vms().size(), 1u);
}

// An open-ended job has no length to fall short of: only the crash itself
// makes its stop premature.
TEST_F(LoopReportTest, CrashOfAnOpenEndedJobIsPremature) {
    write_job("<job_duration>0</job_duration>");
    write_home_file("vboxsim-guest", "crash-after 10\n");
    TASK_RESULT r = run_task();
    EXPECT_EQ(r.status, 194) << r.log;
    EXPECT_TRUE(r.logged(" VM Premature Shutdown Detected.")) << r.log;
    EXPECT_FALSE(r.logged(" Virtual machine exited."));
    EXPECT_TRUE(r.logged("    VM Execution Log:"));
    EXPECT_FALSE(slot_file_exists("tavro_finish_called"));
}

}  // namespace
