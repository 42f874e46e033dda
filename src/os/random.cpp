/*
 * Scales rand() by glibc's RAND_MAX, so exactly 1.0 can come out.
 */
#include "os/random.h"

#include <cstdlib>

double random_fraction() {
    return rand() / 2147483647.0;
}
