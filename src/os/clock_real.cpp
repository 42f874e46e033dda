#include "os/clock.h"

// The shipped program's clock runs at the speed of the world.
double clock_speedup() {
    return 1.0;
}
