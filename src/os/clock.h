#pragma once

// The one wall clock and the one sleep of the system.
//
// Both honour clock_speedup(), a factor >= 1 that test builds read from the
// environment (KELVORN_TEST_SPEEDUP) and the shipped program fixes at 1.0.
// Under a factor F the clock runs F times faster from an anchor
// (KELVORN_TEST_EPOCH if set, else the real time of the first reading in the
// process) and every sleep lasts s/F real seconds, so all the processes of a
// test agree on time.

// Seconds since the epoch, with microseconds (scaled under a test speed-up).
double wall_clock();

// Sleeps for the given number of (scaled) seconds, resuming after signals.
// Returns at most 0.01 s early; a negative request counts as 0.
void sleep_seconds(double seconds);

// Seconds on a clock that steps neither forward nor back with the time of
// day (scaled under a test speed-up); its origin is arbitrary, so it serves
// only to measure intervals and deadlines.
double monotonic_clock();

// The same clock never scaled: real seconds, for waits that a speed-up must
// not shorten.
double monotonic_seconds();

// The real time of day, never scaled: for time stamps meant for people.
double real_wall_clock();

// The speed-up factor. Not defined in kelvorn_os: every executable links
// exactly one of kelvorn_clock_real (always 1.0) or kelvorn_clock_test.
double clock_speedup();
