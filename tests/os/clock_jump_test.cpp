// Retry windows that must not follow the time of day. This executable
// replaces gettimeofday, the source of wall_clock, so that a test can make
// the time of day jump while a window is open.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "os/clock.h"
#include "os/file_utils.h"
#include "retry_pauses.h"
#include "test_clock_speedup.h"
#include "test_dir.h"
#include "xml/error_codes.h"

KELVORN_TEST_CLOCK_SPEEDUP(20);

namespace {

// Once armed, every reading after the first is a day and more ahead.
std::atomic<int> g_readings_left{-1};

}  // namespace

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict) noexcept {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int left = g_readings_left.load();
    if (left == 0) {
        now.tv_sec += 100000;
    } else if (left > 0) {
        g_readings_left.store(left - 1);
    }
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = static_cast<suseconds_t>(now.tv_nsec / 1000);
    return 0;
}

namespace {

// A directory cannot be unlinked: delete_file retries for its whole window.
// Pauses of at most 2 s fill a 5 s window only from the third on, whatever
// the time of day does meanwhile.
TEST(ClockJump, DeleteFileRetriesForItsWholeWindowWhenTheTimeOfDayJumps) {
    TestDir dir;
    std::string path = dir / "not_a_file";
    ASSERT_EQ(0, mkdir(path.c_str(), 0755));
    // The shim at work: the reading after the first jumps.
    g_readings_left = 1;
    const double first = wall_clock();
    EXPECT_GT(wall_clock(), first + 50000);

    g_readings_left = 1;
    int pauses = pauses_during([&] { EXPECT_EQ(RC_UNLINK_FAILED, delete_file(path.c_str())); });
    g_readings_left = -1;
    EXPECT_GE(pauses, 3);
    EXPECT_STREQ(path.c_str(), tavro_failed_file);
}

}  // namespace
