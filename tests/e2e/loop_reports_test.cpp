#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <ostream>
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
// mark of the status report: one block, its lines in order, then the job
// ends. The byte totals are in it only under a daily transfer limit.
struct StatusBlockCase {
    const char* name;
    const char* preferences;  // global preferences to give; null: the fixture's
    bool byte_lines;
};

void PrintTo(const StatusBlockCase& c, std::ostream* os) {
    *os << c.name;
}

class StatusBlockTest : public TaskTest, public ::testing::WithParamInterface<StatusBlockCase> {};

TEST_P(StatusBlockTest, StatusReportBlockAtSixThousandSeconds) {
    const StatusBlockCase& c = GetParam();
    write_job("<job_duration>6003</job_duration><enable_network/>");
    // CPU time 0: no snapshot to restore.
    write_slot_file("vbox_checkpoint.txt", "5995.000000 0.000000 0 0\n");
    std::vector<std::string> options;
    if (c.preferences) {
        std::string prefs = base_dir + "/prefs.xml";
        std::ofstream(prefs) << c.preferences;
        options = {"--global-prefs", prefs};
    }
    TASK_RESULT r = run_task(options);
    EXPECT_EQ(r.status, 0) << r.log;
    std::vector<std::string> lines = messages_with(r.log, "Status Report: ");
    ASSERT_EQ(lines.size(), c.byte_lines ? 5u : 3u) << r.log;
    EXPECT_EQ(lines[0], "Status Report: Job Duration: '6003.000000'");
    // At 6000 at the earliest: a slow second counts its overrun.
    double elapsed = -1;
    EXPECT_EQ(sscanf(lines[1].c_str(), "Status Report: Elapsed Time: '%lf'", &elapsed), 1)
        << lines[1];
    EXPECT_GE(elapsed, 6000.0) << lines[1];
    EXPECT_EQ(lines[2].rfind("Status Report: CPU Time: '", 0), 0u) << lines[2];
    EXPECT_EQ(lines[2].back(), '\'') << lines[2];
    if (c.byte_lines) {
        // Still 0: the counters are read only every 600 iterations.
        EXPECT_EQ(lines[3], "Status Report: Network Bytes Sent (Total): '0.000000'");
        EXPECT_EQ(lines[4], "Status Report: Network Bytes Received (Total): '0.000000'");
    }
    // Written before the job's end.
    size_t block = r.log.find("Status Report: Job Duration:");
    size_t finish = r.log.find(" called tavro_finish(0)");
    ASSERT_NE(finish, std::string::npos) << r.log;
    EXPECT_LT(block, finish);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, StatusBlockTest,
    ::testing::Values(StatusBlockCase{"daily_transfer_limit", nullptr, true},
                      StatusBlockCase{"no_transfer_limit",
                                      "<global_preferences>\n<daily_xfer_limit_mb>0"
                                      "</daily_xfer_limit_mb>\n</global_preferences>\n",
                                      false}),
    [](const ::testing::TestParamInfo<StatusBlockCase>& info) { return info.param.name; });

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

}  // namespace

namespace {

// The text of one element of a status report, or "".
std::string report_item(const std::string& report, const std::string& tag) {
    std::string open = "<" + tag + ">", close = "</" + tag + ">";
    size_t at = report.find(open);
    if (at == std::string::npos) return "";
    at += open.size();
    size_t end = report.find(close, at);
    return end == std::string::npos ? "" : report.substr(at, end - at);
}

// With a daily transfer limit (the fixture's preferences set one) the VM's
// network byte counters are read every 600 iterations; new totals go to the
// client in a report of their own, which is posted again every second until
// the box takes it. Here the client holds the box long past the first
// reading, so the report has to wait, and must not be crowded out by the
// ordinary reports once the box is free again.
TEST_F(LoopReportTest, ByteTotalsReachTheClientOnceTheBoxIsFree) {
    speedup = 50;
    const double release = 1200;
    write_job("<job_duration>0</job_duration><enable_network/>");
    std::atomic<bool> stop{false};
    std::atomic<bool> seen{false};
    // Once the totals have arrived the guest is powered off from outside,
    // which ends this open-ended job.
    std::thread ender([&] {
        while (!stop && !seen) {
            std::ifstream in(slot_dir + ".transcript.txt");
            std::stringstream text;
            text << in.rdbuf();
            seen = text.str().find("<bytes_received>") != std::string::npos;
            usleep(10000);
        }
        for (const std::string& vm : registered_vms()) vbox("controlvm '" + vm + "' poweroff");
    });
    TASK_RESULT r = run_task({"--hold", "report_box", "--at",
                              std::to_string(static_cast<int>(release)) + ":release:report_box"});
    stop = true;
    ender.join();
    ASSERT_TRUE(seen) << r.transcript;
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_TRUE(r.logged(" Virtual machine exited.")) << r.log;

    std::vector<TASK_RESULT::RECORD> reports = r.timed_records("report_box");
    ASSERT_GE(reports.size(), 2u) << r.transcript;
    // The box held the first report, an ordinary one, until the release;
    // the next one the client got is the one with the totals.
    EXPECT_GE(reports[0].time, release);
    EXPECT_EQ(report_item(reports[0].text, "bytes_received"), "") << reports[0].text;
    const std::string& totals = reports[1].text;
    ASSERT_NE(report_item(totals, "bytes_received"), "") << r.transcript;
    double sent = atof(report_item(totals, "bytes_sent").c_str());
    double received = atof(report_item(totals, "bytes_received").c_str());
    // The guest receives at a steady rate while its cable is in, and sends
    // half as much; the first reading comes after some 600 s of it. Each
    // counter is read by a command of its own, and the traffic goes on
    // between the two: allow for some task seconds of it.
    EXPECT_GT(received, 500 * 1000.0) << totals;
    EXPECT_NEAR(sent * 2, received, 0.1 * received) << totals;
    EXPECT_GT(sent, 0) << totals;
    // With the VM process's id, and the elapsed time where the other reports
    // carry the CPU time: at least the 600 iterations of the reading.
    size_t at = r.log.find(" Successfully started VM. (PID = '");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(report_item(totals, "other_pid"), std::to_string(atoi(r.log.c_str() + at + 34)))
        << totals;
    EXPECT_GE(atof(report_item(totals, "current_cpu_time").c_str()), 599) << totals;
    // Two counters, one command each, per reading.
    int reads = count_calls({"\"debugvm\"", "\"statistics\""});
    EXPECT_GE(reads, 2);
    EXPECT_EQ(reads % 2, 0);
}

}  // namespace
