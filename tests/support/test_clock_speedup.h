#pragma once

// The pace of the test clock a test program's tests are written for.
//
//     KELVORN_TEST_CLOCK_SPEEDUP(10);
//
// at namespace scope in a test file sets KELVORN_TEST_SPEEDUP before main,
// for the program and the programs it starts, so that the tests run at the
// same pace whether ctest or a person starts them. Every file of a program
// that names a factor must name the same one.

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelvorn_test {

inline bool set_clock_speedup(const char* factor) {
    static const char* chosen = nullptr;
    if (chosen && strcmp(chosen, factor) != 0) {
        fprintf(stderr, "test clock speed-ups %s and %s in one program\n", chosen, factor);
        abort();
    }
    chosen = factor;
    return setenv("KELVORN_TEST_SPEEDUP", factor, 1) == 0;
}

}  // namespace kelvorn_test

#define KELVORN_TEST_CLOCK_SPEEDUP(factor)                              \
    [[maybe_unused]] static const bool kelvorn_test_clock_speedup_set = \
        ::kelvorn_test::set_clock_speedup(#factor)
