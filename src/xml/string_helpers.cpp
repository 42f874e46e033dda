/*
 * Bounded C-string copy and append that return the untruncated length, plus an in-place shift and
 * a finiteness test.
 */
#include "xml/string_helpers.h"

#include <cmath>
#include <cstring>

size_t copy_bounded(char* dst, const char* src, size_t size) {
    size_t src_len = strlen(src);
    // Returning here keeps size - 1 below from wrapping around.
    if (size == 0) return src_len;
    size_t n = src_len < size - 1 ? src_len : size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
    return src_len;
}

size_t append_bounded(char* dst, const char* src, size_t size) {
    size_t dst_len = 0;
    while (dst_len < size && dst[dst_len] != '\0') dst_len++;
    size_t src_len = strlen(src);
    if (size == 0 || dst_len >= size - 1) return dst_len + src_len;
    // With size 8, "abcde" in dst leaves room 2: "xyz" adds "xy" and returns 8, showing
    // truncation.
    size_t room = size - 1 - dst_len;
    size_t n = src_len < room ? src_len : room;
    memcpy(dst + dst_len, src, n);
    dst[dst_len + n] = '\0';
    return dst_len + src_len;
}

void move_text_down(char* dst, const char* src) {
    while ((*dst++ = *src++) != '\0') {
    }
}

bool is_finite_number(double x) {
    return std::isfinite(x);
}
