// Prints the clock's view of one sleep, each clock reading bracketed by two
// readings of the real time of day: factor, real, wall, real before the
// sleep, then real, wall, real after it.
#include <cstdio>
#include <cstdlib>

#include "os/clock.h"

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 0;
    double real0 = real_wall_clock();
    double wall_before = wall_clock();
    double real1 = real_wall_clock();
    sleep_seconds(seconds);
    double real2 = real_wall_clock();
    double wall_after = wall_clock();
    double real3 = real_wall_clock();
    printf("%.6f %.6f %.6f %.6f %.6f %.6f %.6f\n", clock_speedup(), real0, wall_before, real1,
           real2, wall_after, real3);
    return 0;
}
