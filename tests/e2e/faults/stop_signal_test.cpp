// SIGTERM (a system shutdown), SIGHUP (a closed terminal) and SIGINT
// (Ctrl-C) ask the task to quit, as the client's quit does: the VM is
// powered off and kept, and the task leaves for a later run.

#include <gtest/gtest.h>
#include <signal.h>

#include <ostream>
#include <string>

#include "fault_harness.h"

namespace {

struct SIGNAL_CASE {
    const char* name;
    int signal_number;
    const char* at;     // task-clock second of the signal
    const char* fault;  // the simulator's fault rule, or ""
};

void PrintTo(const SIGNAL_CASE& c, std::ostream* os) {
    *os << c.name;
}

class StopSignalTest : public FaultTest, public ::testing::WithParamInterface<SIGNAL_CASE> {};

TEST_P(StopSignalTest, TakenAsTheClientsQuit) {
    const SIGNAL_CASE& c = GetParam();
    write_job("<job_duration>300</job_duration>");
    if (c.fault[0] != '\0') write_home_file("vboxsim-faults", std::string(c.fault) + "\n");
    TASK_RESULT r =
        run_task({"--at", std::string(c.at) + ":signal:" + std::to_string(c.signal_number)});

    for (const std::string& event : r.records("event")) {
        EXPECT_EQ(event.find("timeout, killing the task"), std::string::npos) << r.log;
    }
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(read_slot_file("tavro_temporary_exit"), "86400\n") << r.log;
    EXPECT_FALSE(slot_file_exists("tavro_finish_called"));
    EXPECT_EQ(r.log_count(" - taken as a quit request"), 1) << r.log;
    EXPECT_TRUE(r.logged("Quit requested by signal " + std::to_string(c.signal_number) + ":"))
        << r.log;
    // Powered off, still registered with its disk for the next run.
    EXPECT_GE(count_calls({"\"controlvm\"", "\"poweroff\""}), 1) << r.log;
    EXPECT_EQ(registered_vms().size(), 1u) << r.log;
    EXPECT_EQ(vbox("list runningvms"), "") << r.log;
    EXPECT_EQ(count_calls({"\"unregistervm\""}), 0) << r.log;
    EXPECT_TRUE(slot_file_exists("vm_image.vdi"));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest,
                         ::testing::Values(SIGNAL_CASE{"term_while_running", SIGTERM, "40", ""},
                                           SIGNAL_CASE{"hangup_while_running", SIGHUP, "40", ""},
                                           SIGNAL_CASE{"interrupt_while_running", SIGINT, "40", ""},
                                           // The VM never comes online: the start-up's wait for
                                           // it gives way to the quit.
                                           SIGNAL_CASE{"term_while_waiting_for_the_start", SIGTERM,
                                                       "40", "never-running"}),
                         [](const ::testing::TestParamInfo<SIGNAL_CASE>& info) {
                             return info.param.name;
                         });

}  // namespace
