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

    // The characters the FILE has buffered and not yet handed out, [begin,
    // end): a reader may take them directly and then report how far it got
    // with take_until, which leaves the FILE exactly as the same number of
    // read_char calls would. False (nothing offered) when none are buffered
    // or the C library's FILE is not known here; read_char then refills.
    bool buffered(const char*& begin, const char*& end) const {
#ifdef __GLIBC__
        if (file && file->_IO_read_ptr < file->_IO_read_end) {
            begin = file->_IO_read_ptr;
            end = file->_IO_read_end;
            return true;
        }
#endif
        begin = end = nullptr;
        return false;
    }
    // Marks the buffered characters before p as read; p from buffered().
    void take_until(const char* p) {
#ifdef __GLIBC__
        if (file && p) file->_IO_read_ptr = const_cast<char*>(p);
#else
        (void)p;
#endif
    }

    // Pushes one character back (ungetc); returns c, or EOF on failure.
    int unread_char(int c) {
        return file ? ungetc(c, file) : EOF;
    }
};
