#pragma once

#include <cstddef>

// Copies at most size-1 characters of src into dst and terminates it; size 0
// writes nothing. Returns strlen(src), so truncation shows as a result >= size.
size_t copy_bounded(char* dst, const char* src, size_t size);

// Appends src to the text in dst so that the whole fits in size bytes with its
// terminator; size 0, or dst already holding size-1 or more characters (no NUL
// within size), writes nothing. Returns strnlen(dst, size) + strlen(src).
size_t append_bounded(char* dst, const char* src, size_t size);

// Copies src and its terminator to dst front to back: correct for overlapping
// texts when dst lies before src (removing text from the front of a buffer).
void move_text_down(char* dst, const char* src);

// True when x is neither infinite nor NaN.
bool is_finite_number(double x);
