#pragma once

#include <cstdio>

// A thin stream over an open FILE that the stream never opens, closes or frees.
// The XML reader takes its characters from it; the small XML writers write
// through it. Used by one thread at a time, hence the unlocked character read.
struct MIO_STREAM {
    FILE* file = nullptr;

    MIO_STREAM() = default;
    explicit MIO_STREAM(FILE* f) : file(f) {}

    void attach_file(FILE* f) { file = f; }

    // The number vfprintf returns.
    int write_formatted(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The next character as an unsigned char value, or EOF (negative).
    int read_char() { return file ? getc_unlocked(file) : EOF; }

    // Pushes one character back (ungetc); returns c, or EOF on failure.
    int unread_char(int c) { return file ? ungetc(c, file) : EOF; }
};
