#include "os/clock.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

namespace {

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
        pthread_t sleeper = pthread_self();
        std::atomic<bool> done{false};
        std::thread interrupter([&] {
            while (!done) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (!done) pthread_kill(sleeper, SIGALRM);
            }
        });
        double start = steady_now();
        sleep_seconds(request);
        double slept = steady_now() - start;
        done = true;
        interrupter.join();
        EXPECT_GE(slept, request - 0.0101);
        EXPECT_LT(slept, request + 1.0);
        EXPECT_GE(alarms_received.load(), static_cast<int>(request * 10) - 2);
    }
    sigaction(SIGALRM, &previous, nullptr);
}

struct ProbeResult {
    double factor, wall_before, wall_after, real_before, real_after;
};

ProbeResult run_probe(const char* program, const std::string& environment, double seconds) {
    std::string command = "env " + environment + " " + program + " " + std::to_string(seconds);
    ProbeResult r = {0, 0, 0, 0, 0};
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return r;
    }
    int n = fscanf(pipe, "%lf %lf %lf %lf %lf", &r.factor, &r.wall_before, &r.wall_after,
                   &r.real_before, &r.real_after);
    int status = pclose(pipe);
    EXPECT_EQ(5, n) << command;
    EXPECT_EQ(0, status) << command;
    return r;
}

TEST(ClockSpeedup, TestBuildRunsFasterFromTheGivenEpoch) {
    double epoch = real_wall_clock() - 10.0;
    char env[128];
    snprintf(env, sizeof env, "KELVORN_TEST_SPEEDUP=60 KELVORN_TEST_EPOCH=%.6f", epoch);
    ProbeResult r = run_probe(CLOCK_PROBE_TEST, env, 3.0);
    EXPECT_EQ(60.0, r.factor);
    // Ten real seconds after the epoch the clock reads ten minutes after it.
    EXPECT_NEAR(epoch + (r.real_before - epoch) * 60, r.wall_before, 0.01);
    EXPECT_GT(r.wall_before - r.real_before, 500.0);
    // Three clock seconds pass in a twentieth of a real second.
    EXPECT_GE(r.wall_after - r.wall_before, 3.0 - 0.0101);
    EXPECT_LT(r.wall_after - r.wall_before, 3.0 + 30.0);
    EXPECT_LT(r.real_after - r.real_before, 1.0);
}

TEST(ClockSpeedup, WithoutEpochTheClockStartsAtRealTime) {
    ProbeResult r =
        run_probe(CLOCK_PROBE_TEST, "-u KELVORN_TEST_EPOCH KELVORN_TEST_SPEEDUP=100", 5.0);
    EXPECT_EQ(100.0, r.factor);
    EXPECT_NEAR(r.real_before, r.wall_before, 0.05);
    EXPECT_GE(r.wall_after - r.wall_before, 5.0 - 0.0101);
    EXPECT_LT(r.real_after - r.real_before, 1.0);
}

TEST(ClockSpeedup, UnusableFactorsMeanRealSpeed) {
    const char* values[] = {"", "abc", "0.5", "-3", "0", "inf", "nan"};
    for (const char* value : values) {
        SCOPED_TRACE(value);
        ProbeResult r =
            run_probe(CLOCK_PROBE_TEST, std::string("KELVORN_TEST_SPEEDUP='") + value + "'", 0.0);
        EXPECT_EQ(1.0, r.factor);
        EXPECT_NEAR(r.real_before, r.wall_before, 0.05);
    }
}

TEST(ClockSpeedup, ShippedClockIgnoresTheEnvironment) {
    ProbeResult r =
        run_probe(CLOCK_PROBE_REAL, "KELVORN_TEST_SPEEDUP=60 KELVORN_TEST_EPOCH=1000", 0.3);
    EXPECT_EQ(1.0, r.factor);
    EXPECT_NEAR(r.real_before, r.wall_before, 0.05);
    EXPECT_GE(r.real_after - r.real_before, 0.3 - 0.0101);
}

}  // namespace
