#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/tavro_runtime.h"
#include "slot_fixture.h"
#include "supervisor/supervisor.h"

namespace {

TEST(PaceIteration, FillsTheSecondOrCountsTheRealLength) {
    struct {
        double measured, sleep, increment;
    } cases[] = {
        {0, 1, 1},       {0.25, 0.75, 1}, {0.999, 0.001, 1}, {1, 0, 1},  {5, 0, 5},
        {59.5, 0, 59.5}, {60, 0, 60},     {100, 1, 1},       {-3, 1, 1},
    };
    for (const auto& c : cases) {
        ITERATION_PACE pace = pace_iteration(c.measured);
        EXPECT_NEAR(pace.sleep, c.sleep, 1e-9) << c.measured;
        EXPECT_DOUBLE_EQ(pace.increment, c.increment) << c.measured;
    }
}

class FractionFileTest : public SlotTest {};

TEST_F(FractionFileTest, LastNumberOfTheTail) {
    struct {
        const char* contents;
        double fraction;
    } cases[] = {
        {"0.25\n0.5\n", 0.5},
        {"0.25\n1.7\n", 1},
        {"0.25\n-3\n", 0},
        {"  0.75 done\n", 0.75},
        {"no numbers here\n", 0},
        {"", 0},
        // Only the last 32 bytes count: the early 0.9 is out of reach.
        {"0.9\nxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n", 0},
        // ... also when it is only a little further back (45 bytes from the end).
        {"0.9\nxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n", 0},
        // The last 32 bytes whole: the number at their start is read.
        {"0.7\nxxxxxxxxxxxxxxxxxxxxxxxxxxx\n", 0.7},
        {"0.1\n0.2\n0.3 and some trailing words\n", 0.3},
        {"0.4\nstatus: running\n", 0.4},
        {"0.4\nnan\n", 0.4},
        {"0.4\n-inf\n", 0.4},
    };
    VM_CONTROLLER vm;
    vm.fraction_done_filename = "progress.txt";
    for (const auto& c : cases) {
        write_file("progress.txt", c.contents);
        double fraction = 0.123;
        read_fraction_done_file(fraction, vm);
        EXPECT_DOUBLE_EQ(fraction, c.fraction) << c.contents;
    }
}

TEST_F(FractionFileTest, MissingFileLeavesFraction) {
    VM_CONTROLLER vm;
    vm.fraction_done_filename = "none.txt";
    double fraction = 0.42;
    read_fraction_done_file(fraction, vm);
    EXPECT_EQ(fraction, 0.42);
}

TEST(Throttle, CapAndRateFromPreferences) {
    struct {
        double cpu_usage_limit, up, down;
        int cap, kilobytes;
    } cases[] = {
        {0, 0, 0, 100, -1},
        {50, 0, 0, 50, -1},
        {0.5, 0, 0, 1, -1},
        {75.9, 0, 0, 75, -1},
        {100, 10240, 0, 100, 10},
        {100, 0, 20480, 100, 20},
        {100, 10240, 20480, 100, 10},
        {100, 40960, 20480, 100, 20},
        // A limit below 1 KB/s still throttles: 0 would lift the limit.
        {100, 500, 0, 100, 1},
        {100, 0, 500, 100, 1},
        {100, 1023, 0, 100, 1},
        {100, 2047, 0, 100, 1},
        {100, 1e300, 0, 100, INT_MAX},
    };
    for (const auto& c : cases) {
        GLOBAL_PREFS prefs;
        prefs.cpu_usage_limit = c.cpu_usage_limit;
        prefs.max_bytes_sec_up = c.up;
        prefs.max_bytes_sec_down = c.down;
        EXPECT_EQ(throttle_cpu_cap(prefs), c.cap) << c.cpu_usage_limit;
        EXPECT_EQ(throttle_network_kilobytes(prefs), c.kilobytes) << c.up << " " << c.down;
    }
}

}  // namespace

namespace {

class CheckpointExitDeathTest : public SlotTest {};

// A request pending when the snapshot is done must reach the loop's own quit
// and abort steps (power-off, marker, deregistration): leaving the protected
// section never ends the process, whatever the flags say. Each case runs in a
// child that reports with its exit status how far it got; an end inside the
// runtime would exit with 0 or 194.
TEST_F(CheckpointExitDeathTest, PendingRequestLeavesTheEndToTheLoop) {
    struct {
        int quit, abort, heartbeat_lost;
    } cases[] = {{1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.quit << c.abort << c.heartbeat_lost);
        remove(CHECKPOINT_FILE_NAME);
        auto leave_checkpoint = [&c] {
            CONTROL_STATUS& control = runtime_control_status();
            control.quit_requested = c.quit;
            control.abort_requested = c.abort;
            control.heartbeat_lost = c.heartbeat_lost;
            SUPERVISOR sup;
            sup.values.elapsed_time = 1234;
            sup.values.cpu_time = 56.5;
            sup.values.last_checkpoint_time = 600;
            sup.vm.pf_host_port = 8080;
            complete_checkpoint(sup);
            bool kept = control.quit_requested == c.quit && control.abort_requested == c.abort &&
                        control.heartbeat_lost == c.heartbeat_lost;
            exit(sup.values.last_checkpoint_time != 1234 ? 71 : kept ? 70 : 72);
        };
        EXPECT_EXIT(leave_checkpoint(), testing::ExitedWithCode(70), "");
        EXPECT_EQ(read_file(CHECKPOINT_FILE_NAME), "1234.000000 56.500000 8080 0\n");
    }
}

}  // namespace
