// The CPU cap and the network throttle of a running task, as the client's
// preferences change; the rules for each value are tested with the loop's
// helpers.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "e2e_harness.h"

namespace {

class ThrottleTest : public TaskTest {};

TEST_F(ThrottleTest, PreferenceChangeAppliesCapAndThrottle) {
    write_job("<job_duration>40</job_duration><enable_network/>");
    std::string prefs = base_dir + "/prefs.xml";
    std::ofstream(prefs) << "<global_preferences>\n<cpu_usage_limit>50</cpu_usage_limit>\n"
                            "<max_bytes_sec_up>20480</max_bytes_sec_up>\n</global_preferences>\n";
    // Then a limit below 1 KB/s, which must still throttle.
    std::string slow = base_dir + "/slow.xml";
    std::ofstream(slow) << "<global_preferences>\n<cpu_usage_limit>50</cpu_usage_limit>\n"
                           "<max_bytes_sec_down>500</max_bytes_sec_down>\n</global_preferences>\n";
    TASK_RESULT r = run_task({"--at", "20:block:global_preferences=" + prefs, "--at", "20:reread",
                              "--at", "30:block:global_preferences=" + slow, "--at", "30:reread"});
    EXPECT_EQ(r.status, 0) << r.log;
    // Once at the start with the client's first preferences, once after each
    // change.
    EXPECT_EQ(r.log_count(" Preference change detected"), 3) << r.log;
    EXPECT_EQ(count_calls({"\"cpuexecutioncap\" \"80\""}), 1);
    EXPECT_EQ(count_calls({"\"cpuexecutioncap\" \"50\""}), 2);
    EXPECT_EQ(count_calls({"\"bandwidthctl\"", "\"--limit\" \"244K\""}), 1);
    EXPECT_EQ(count_calls({"\"bandwidthctl\"", "\"--limit\" \"20K\""}), 1);
    EXPECT_EQ(count_calls({"\"bandwidthctl\"", "\"--limit\" \"1K\""}), 1)
        << read_home_file("vboxsim-calls.log");
    EXPECT_EQ(count_calls({"\"bandwidthctl\"", "\"set\"", "\"--limit\" \"1024G\""}), 0);
    EXPECT_TRUE(r.logged(" Setting network throttle for VM. (1KB)")) << r.log;
    EXPECT_TRUE(r.logged(" Checkpoint Interval is now 600 seconds."));
}

}  // namespace
