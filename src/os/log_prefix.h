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

// Writes one line to stderr: the log prefix, a blank, the formatted text and
// a newline, in a single write so that lines from two threads never mix.
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// As log_line for a message of two lines, each with its own prefix:
// "<prefix> <first>\n<prefix> <second>\n". first is written as it stands.
void log_two_lines(const char* first, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
