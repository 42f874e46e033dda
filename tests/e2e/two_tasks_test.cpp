#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"

namespace {

class TwoTasksTest : public TaskTest {};

// Two tasks of one host, in two slots with one VirtualBox home, run side by
// side: each gets its own VM and ends on its own, one suspended meanwhile.
TEST_F(TwoTasksTest, RunSideBySide) {
    std::string other_slot = base_dir + "/slots/4";
    ASSERT_EQ(mkdir(other_slot.c_str(), 0755), 0);
    std::ofstream(other_slot + "/vm_image.vdi") << "disk image\n";
    std::ofstream(other_slot + "/vbox_job.xml")
        << "<vbox_job><job_duration>20</job_duration><enable_vesk_dataformat/></vbox_job>\n";
    write_job("<job_duration>30</job_duration><enable_vesk_dataformat/>");

    TASK_RESULT first, second;
    // The suspension spans enough of the clock to reach the supervision loop
    // even when start-up is slow.
    std::thread other([&] {
        second =
            run_task_in(other_slot, {"--slot-number", "4", "--set", "result_name=vm_task_other_0",
                                     "--at", "10:suspend", "--at", "40:resume"});
    });
    first = run_task();
    other.join();

    EXPECT_EQ(first.status, 0) << first.log;
    EXPECT_EQ(second.status, 0) << second.log;
    EXPECT_EQ(read_slot_file("output"), "Work Unit completed!\n");
    std::ifstream output(other_slot + "/output");
    std::string line;
    std::getline(output, line);
    EXPECT_EQ(line, "Work Unit completed!");
    // Only the suspended task's VM was paused.
    EXPECT_EQ(count_calls({"controlvm", "pause"}), 1);
    EXPECT_EQ(first.log_count(" VM state change detected. (old = 'running', new = 'paused')"), 0);
    EXPECT_EQ(count_calls({"createvm"}), 2);
    EXPECT_TRUE(registered_vms().empty());
}

}  // namespace
