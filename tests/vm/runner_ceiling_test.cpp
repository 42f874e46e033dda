// A command that asks for no time-out still ends when its tool hangs. Run on a
// clock sped up 3600 times, so the hour's ceiling passes in about a second.

#include <gtest/gtest.h>

#include <string>

#include "os/clock.h"
#include "test_clock_speedup.h"
#include "tests/vm/vm_test_support.h"
#include "vm/vm_controller.h"
#include "xml/error_codes.h"

using vmtest::FakeTool;
using vmtest::Slot;

namespace {

// The ceiling of commands that ask for no time-out (hours), in seconds.
KELVORN_TEST_CLOCK_SPEEDUP(3600);

TEST(CaptureCeiling, HungToolWithoutTimeoutEndsAfterAnHour) {
    Slot slot;
    FakeTool tool(slot);
    tool.respond("echo started; sleep 120");
    std::string output;
    double start = wall_clock();
    int r = vbm_capture("VBoxManage -q snapshot x take y", output, 0);
    double elapsed = wall_clock() - start;
    EXPECT_EQ(r, RC_TIMEOUT);
    EXPECT_GE(elapsed, 3600.0);
    EXPECT_LT(elapsed, 3600.0 * 20);  // not the tool's own two minutes
    EXPECT_EQ(output, "started\n");
}

}  // namespace
