#include "os/clock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "shell_word.h"
#include "test_clock_speedup.h"

namespace {

// The clock and the sleep at their real pace.
KELVORN_TEST_CLOCK_SPEEDUP(1);

double steady_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TEST(WallClock, AdvancesWithRealTimeAndHasSubSecondDigits) {
    double before = wall_clock();
    double real = real_wall_clock();
    EXPECT_NEAR(before, real, 0.5);
    EXPECT_NEAR(before, static_cast<double>(time(nullptr)), 2.0);

    sleep_seconds(1.0);
    double after = wall_clock();
    EXPECT_GE(after - before, 0.99);
    EXPECT_LT(after - before, 3.0);

    bool fraction_seen = false;
    for (int i = 0; i < 50 && !fraction_seen; ++i) {
        double now = wall_clock();
        fraction_seen = now != std::floor(now);
        sleep_seconds(0.003);
    }
    EXPECT_TRUE(fraction_seen);
}

TEST(SleepSeconds, LastsTheRequestedTime) {
    const double requests[] = {0.0, 0.05, 0.3, 1.2, 2.5};
    for (double request : requests) {
        SCOPED_TRACE(request);
        double start = steady_now();
        sleep_seconds(request);
        double slept = steady_now() - start;
        EXPECT_GE(slept, request - 0.0101);
        EXPECT_LT(slept, request + 1.0);
    }
}

TEST(SleepSeconds, NegativeRequestReturnsAtOnce) {
    double start = steady_now();
    sleep_seconds(-5.0);
    EXPECT_LT(steady_now() - start, 0.5);
}

std::atomic<int> alarms_received{0};
void count_alarm(int) {
    alarms_received.fetch_add(1);
}

void set_interval_timer(double seconds) {
    struct itimerval timer = {};
    timer.it_interval.tv_usec = static_cast<suseconds_t>(seconds * 1e6);
    timer.it_value = timer.it_interval;
    ASSERT_EQ(0, setitimer(ITIMER_REAL, &timer, nullptr));
}

// The runtime's interval timer interrupts the main thread ten times a second;
// every interruption must only lead to sleeping again for the rest.
TEST(SleepSeconds, SurvivesSignalsEveryTenthOfASecond) {
    struct sigaction action = {};
    action.sa_handler = count_alarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: each signal cuts the sleep short
    struct sigaction previous;
    ASSERT_EQ(0, sigaction(SIGALRM, &action, &previous));

    const double requests[] = {0.35, 1.0, 2.5};
    for (double request : requests) {
        SCOPED_TRACE(request);
        alarms_received = 0;
        // The kernel's timer, as the runtime uses: its signals come however
        // busy the machine is.
        set_interval_timer(0.1);
        double start = steady_now();
        sleep_seconds(request);
        double slept = steady_now() - start;
        set_interval_timer(0);
        EXPECT_GE(slept, request - 0.0101);
        // The first signal came due within the sleep, so it cut it short.
        EXPECT_GE(alarms_received.load(), 1);
    }
    sigaction(SIGALRM, &previous, nullptr);
}

// One run of the clock probe: each clock reading with the real time of day
// just before and just after it.
struct ProbeResult {
    double factor, real0, wall_before, real1, real2, wall_after, real3;
};

ProbeResult run_probe(const char* program, const std::string& environment, double seconds) {
    std::string command =
        "env " + environment + " " + shell_word(program) + " " + std::to_string(seconds);
    ProbeResult r = {0, 0, 0, 0, 0, 0, 0};
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return r;
    }
    int n = fscanf(pipe, "%lf %lf %lf %lf %lf %lf %lf", &r.factor, &r.real0, &r.wall_before,
                   &r.real1, &r.real2, &r.wall_after, &r.real3);
    int status = pclose(pipe);
    EXPECT_EQ(7, n) << command;
    EXPECT_EQ(0, status) << command;
    return r;
}

// The readings are printed in microseconds; a scaled one carries the
// rounding of both times the factor.
const double kRounding = 2e-6;

// A clock reading lies between the times of day around it, mapped through
// the clock's own rule from its anchor.
void expect_between(double low, double reading, double high, double factor) {
    EXPECT_LE(low, reading + kRounding * factor) << std::fixed << reading - low;
    EXPECT_LE(reading, high + kRounding * factor) << std::fixed << reading - high;
}

TEST(ClockSpeedup, TestBuildRunsFasterFromTheGivenEpoch) {
    double epoch = real_wall_clock() - 10.0;
    char env[128];
    snprintf(env, sizeof env, "KELVORN_TEST_SPEEDUP=60 KELVORN_TEST_EPOCH=%.6f", epoch);
    ProbeResult r = run_probe(CLOCK_PROBE_TEST, env, 3.0);
    EXPECT_EQ(60.0, r.factor);
    auto scaled = [&](double real) { return epoch + (real - epoch) * 60; };
    // Ten real seconds after the epoch the clock reads ten minutes after it.
    expect_between(scaled(r.real0), r.wall_before, scaled(r.real1), 60);
    expect_between(scaled(r.real2), r.wall_after, scaled(r.real3), 60);
    EXPECT_GT(r.wall_before - r.real1, 500.0);
    // The sleep lasts three clock seconds, a sixtieth of that in real time:
    // far less than the three real seconds an unscaled sleep would take.
    EXPECT_GE(r.wall_after - r.wall_before, 3.0 - 0.0101);
    EXPECT_LT((r.real2 - r.real1) / 3.0, 0.5);
}

TEST(ClockSpeedup, WithoutEpochTheClockStartsAtRealTime) {
    double launched = real_wall_clock();
    ProbeResult r =
        run_probe(CLOCK_PROBE_TEST, "-u KELVORN_TEST_EPOCH KELVORN_TEST_SPEEDUP=100", 5.0);
    EXPECT_EQ(100.0, r.factor);
    // The clock runs from an anchor A: a reading at real time t gives
    // A + (t - A) * 100. A is the real time of the process's first reading,
    // so it lies between the probe's launch and its first printed reading.
    double anchor_low = (100 * r.real0 - r.wall_before) / 99;
    double anchor_high = (100 * r.real1 - r.wall_before) / 99;
    EXPECT_GE(anchor_high, launched - kRounding * 100) << std::fixed << anchor_high - launched;
    EXPECT_LE(anchor_low, r.real1 + kRounding * 100) << std::fixed << anchor_low - r.real1;
    // A hundred clock seconds to the real second across the sleep.
    expect_between(100 * (r.real2 - r.real1), r.wall_after - r.wall_before,
                   100 * (r.real3 - r.real0), 100);
    EXPECT_GE(r.wall_after - r.wall_before, 5.0 - 0.0101);
    EXPECT_LT((r.real2 - r.real1) / 5.0, 0.5);
}

TEST(ClockSpeedup, UnusableFactorsMeanRealSpeed) {
    const char* values[] = {"", "abc", "0.5", "-3", "0", "inf", "nan"};
    for (const char* value : values) {
        SCOPED_TRACE(value);
        ProbeResult r =
            run_probe(CLOCK_PROBE_TEST, std::string("KELVORN_TEST_SPEEDUP='") + value + "'", 0.05);
        EXPECT_EQ(1.0, r.factor);
        expect_between(r.real0, r.wall_before, r.real1, 1);
        expect_between(r.real2, r.wall_after, r.real3, 1);
        EXPECT_GE(r.real2 - r.real1, 0.05 - 0.0101);
    }
}

TEST(ClockSpeedup, ShippedClockIgnoresTheEnvironment) {
    ProbeResult r =
        run_probe(CLOCK_PROBE_REAL, "KELVORN_TEST_SPEEDUP=60 KELVORN_TEST_EPOCH=1000", 0.3);
    EXPECT_EQ(1.0, r.factor);
    expect_between(r.real0, r.wall_before, r.real1, 1);
    expect_between(r.real2, r.wall_after, r.real3, 1);
    EXPECT_GE(r.real2 - r.real1, 0.3 - 0.0101);
}

}  // namespace
