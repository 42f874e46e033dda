// The program as it ships, on the real clock: every other end-to-end test
// runs the test-clock build, so these few runs are what its own link (a
// static release build too) has to pass.

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_harness.h"

namespace {

class ShippedProgramTest : public TaskTest {
  protected:
    void SetUp() override {
        TaskTest::SetUp();
        program = shipped_program();
        speedup = 1;
        timeout = 120;
    }
};

TEST_F(ShippedProgramTest, ShortFixedJobRunsToItsEnd) {
    write_job("<job_duration>4</job_duration><enable_vesk_dataformat/>");
    TASK_RESULT r = run_task();
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_TRUE(r.logged("kelvorn (")) << r.log;
    EXPECT_TRUE(r.logged(" called tavro_finish(0)")) << r.log;
    EXPECT_EQ(read_slot_file("output"), "Work Unit completed!\n");
    EXPECT_TRUE(slot_file_exists("tavro_finish_called"));
    EXPECT_EQ(count_calls({"startvm"}), 1);
    EXPECT_GE(count_calls({"unregistervm", "--delete"}), 1);
    EXPECT_TRUE(registered_vms().empty());
    std::vector<double> fractions = r.fractions();
    ASSERT_FALSE(fractions.empty()) << r.transcript;
    for (size_t i = 1; i < fractions.size(); i++) EXPECT_GE(fractions[i], fractions[i - 1]) << i;
    EXPECT_LE(fractions.back(), 1.0);
}

TEST_F(ShippedProgramTest, QuitLeavesTheVmForTheNextRun) {
    write_job("<job_duration>600</job_duration>");
    TASK_RESULT r = run_task({"--at", "4:quit"});
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(read_slot_file("tavro_temporary_exit"), "86400\n");
    EXPECT_FALSE(slot_file_exists("tavro_finish_called"));
    EXPECT_EQ(registered_vms().size(), 1u);
    EXPECT_EQ(count_calls({"unregistervm"}), 0);
}

// A crash still ends in the report: the signal's line, a stack trace of at
// least the handler and the frames below it, each with its address, and the
// crash status. A static program has no dynamic symbols to name the frames:
// the addresses are what a developer resolves against the release's symbols.
TEST_F(ShippedProgramTest, CrashReportsAStackTraceAndEndsWithTheCrashStatus) {
    write_job("<job_duration>600</job_duration>");
    TASK_RESULT r = run_task({"--at", "4:signal:11"});
    EXPECT_EQ(r.status, 193) << r.log;
    size_t signal_line = r.log.find("SIGSEGV: segmentation violation\n");
    ASSERT_NE(signal_line, std::string::npos) << r.log;
    std::istringstream after(r.log.substr(signal_line));
    std::string line;
    std::getline(after, line);
    ASSERT_TRUE(std::getline(after, line)) << r.log;
    int frames = 0;
    ASSERT_EQ(sscanf(line.c_str(), "Stack trace (%d frames):", &frames), 1) << line;
    EXPECT_GE(frames, 3) << r.log;
    for (int i = 0; i < frames; i++) {
        ASSERT_TRUE(std::getline(after, line)) << r.log;
        EXPECT_NE(line.find("[0x"), std::string::npos) << "frame " << i << ": " << line;
    }
    ASSERT_TRUE(std::getline(after, line));
    EXPECT_EQ(line, "");
    ASSERT_TRUE(std::getline(after, line));
    EXPECT_EQ(line, "Exiting...");
}

}  // namespace
