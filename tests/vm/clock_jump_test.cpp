// Deadlines that must not follow the time of day: power_off's wait for the
// VM to stop, with the time of day stepping forward during the wait. This
// executable replaces gettimeofday, the source of wall_clock, so that a test
// can make the time of day jump.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "os/clock.h"
#include "test_clock_speedup.h"
#include "tests/vm/vm_test_support.h"
#include "vm/vm_controller.h"
#include "xml/error_codes.h"

using vmtest::FakeTool;
using vmtest::Slot;

namespace {

// The controller's waits and retry pauses run ten times faster.
KELVORN_TEST_CLOCK_SPEEDUP(10);

// While this file exists, the time of day is a day and more ahead.
std::string g_jump_file;
std::atomic<bool> g_jump_armed{false};

}  // namespace

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict) noexcept {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (g_jump_armed.load()) {
        struct stat info;
        if (stat(g_jump_file.c_str(), &info) == 0) now.tv_sec += 100000;
    }
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = static_cast<suseconds_t>(now.tv_nsec / 1000);
    return 0;
}

namespace {

TEST(ClockJump, PowerOffWaitOutlastsAForwardStepOfTheTimeOfDay) {
    Slot slot;
    FakeTool tool(slot);
    g_jump_file = tool.dir + "/jumped";
    g_jump_armed = true;
    // The VM stops three polls after the power-off; the time of day jumps
    // at the first of them, after the wait's deadline was set.
    tool.respond(
        "case \"$2\" in\n"
        "controlvm) echo 0 > \"$d/polls\";;\n"
        "showvminfo)\n"
        "  if [ -f \"$d/polls\" ]; then\n"
        "    p=$(($(cat \"$d/polls\")+1)); echo $p > \"$d/polls\"; touch \"$d/jumped\"\n"
        "    if [ $p -le 2 ]; then echo 'VMState=\"stopping\"'; else echo 'VMState=\"poweroff\"'; "
        "fi\n"
        "  else echo 'VMState=\"running\"'; fi;;\n"
        "esac\n");
    VM_CONTROLLER vm;
    vm.machine_name = vm.machine_ref = "kv";
    const double before = wall_clock();
    testing::internal::CaptureStderr();
    int r = power_off(vm);
    std::string err = testing::internal::GetCapturedStderr();
    const double after = wall_clock();
    g_jump_armed = false;
    EXPECT_GT(after, before + 50000) << "the time of day did jump";
    EXPECT_EQ(r, 0) << err;
    EXPECT_NE(err.find(" Successfully powered off VM.\n"), std::string::npos) << err;
    std::vector<std::string> lines = tool.call_lines();
    auto off = std::find(lines.begin(), lines.end(), "controlvm kv poweroff");
    ASSERT_NE(off, lines.end());
    EXPECT_EQ(std::count(off, lines.end(), "showvminfo kv --machinereadable"), 3)
        << "polled until the VM was off";
}

}  // namespace
