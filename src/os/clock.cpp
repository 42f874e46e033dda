#include "os/clock.h"

#include <errno.h>
#include <sys/time.h>
#include <time.h>

#include <cmath>
#include <cstdlib>

double monotonic_seconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

namespace {

// The point from which a sped-up clock runs faster: a shared epoch given by
// the test harness, so that all its processes agree, else the first reading.
double speedup_anchor() {
    static const double anchor = [] {
        const char* text = getenv("KELVORN_TEST_EPOCH");
        if (text && *text) {
            char* end = nullptr;
            double value = strtod(text, &end);
            if (end != text && std::isfinite(value)) return value;
        }
        return real_wall_clock();
    }();
    return anchor;
}

void sleep_real(double seconds) {
    struct timespec request;
    if (seconds >= 1) {
        // In slices of a day at most, so that any request fits a 32-bit time_t.
        request.tv_sec = static_cast<time_t>(seconds < 86400 ? seconds : 86400);
        request.tv_nsec = 0;
    } else {
        // Microsecond resolution, as a sleep of the remainder needs no more.
        long long micros = static_cast<long long>(seconds * 1000000.0) % 1000000;
        if (micros < 0) micros = 0;
        request.tv_sec = 0;
        request.tv_nsec = static_cast<long>(micros * 1000);
    }
    // An interruption is fine: the caller sleeps again for the rest. errno
    // keeps EINTR so that callers can tell the pause was cut short.
    nanosleep(&request, nullptr);
}

}  // namespace

double real_wall_clock() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1000000.0;
}

double wall_clock() {
    double now = real_wall_clock();
    double factor = clock_speedup();
    if (factor == 1.0) return now;
    double anchor = speedup_anchor();
    return anchor + (now - anchor) * factor;
}

double monotonic_clock() {
    return monotonic_seconds() * clock_speedup();
}

void sleep_seconds(double seconds) {
    if (!(seconds > 0)) seconds = 0;
    double factor = clock_speedup();
    // The remaining time is measured on the monotonic clock so that a step of
    // the time of day (time sync, resume) can neither stretch nor cut a sleep.
    double end = monotonic_seconds() + (seconds - 0.01) / factor;
    double remaining = seconds / factor;
    for (;;) {
        sleep_real(remaining);
        remaining = end - monotonic_seconds();
        if (remaining <= 0) break;
    }
}
