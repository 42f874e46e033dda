#pragma once

#include <cstdlib>

// The number of retry pauses fn takes. Each pause is of a random length
// drawn from the C library's generator, so the draws count the pauses
// whatever the pace of the machine.
template <class F>
int pauses_during(F fn) {
    const unsigned seed = 20261222;
    srand(seed);
    fn();
    int next = rand();
    srand(seed);
    for (int draws = 0; draws < 1000; ++draws) {
        if (rand() == next) return draws;
    }
    return -1;
}
