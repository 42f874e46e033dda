#pragma once

#include <cstddef>

// Fills buffer with "<local date and time> (<pid>):", e.g.
// "2014-03-02 09:05:07 (4242):", cut to size-1 characters and NUL-terminated.
// On failure the buffer holds "localtime() failed", "strftime() failed" or
// "sprintf() failed" instead. Returns buffer. Keeps no state.
char* log_prefix(char* buffer, size_t size);
