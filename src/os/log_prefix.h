#pragma once

#include <time.h>

#include <cstddef>

// Fills buffer with "<local date and time> (<pid>):", e.g.
// "2014-03-02 09:05:07 (4242):", cut to size-1 characters and NUL-terminated.
// On failure the buffer holds "localtime() failed", "strftime() failed" or
// "sprintf() failed" instead. Returns buffer. Keeps no state.
char* log_prefix(char* buffer, size_t size);

// log_prefix for a given time and process id.
char* format_log_prefix(char* buffer, size_t size, time_t when, int pid);
