#include "os/clock.h"

#include <cmath>
#include <cstdlib>

// Test builds only: KELVORN_TEST_SPEEDUP (a factor >= 1, default 1) makes the
// clock run faster and sleeps shorter, read once per process.
double clock_speedup() {
    static const double factor = [] {
        const char* text = getenv("KELVORN_TEST_SPEEDUP");
        if (!text || !*text) return 1.0;
        char* end = nullptr;
        double value = strtod(text, &end);
        if (end == text || !std::isfinite(value) || value < 1.0) return 1.0;
        return value;
    }();
    return factor;
}
