// Prints the clock's view of one sleep: factor, wall clock before and after,
// and the real time of day before and after.
#include <cstdio>
#include <cstdlib>

#include "os/clock.h"

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 0;
    double wall_before = wall_clock();
    double real_before = real_wall_clock();
    sleep_seconds(seconds);
    double wall_after = wall_clock();
    double real_after = real_wall_clock();
    printf("%.6f %.6f %.6f %.6f %.6f\n", clock_speedup(), wall_before, wall_after, real_before,
           real_after);
    return 0;
}
