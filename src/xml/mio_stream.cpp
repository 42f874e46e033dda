/*
 * Formats printf-style arguments onto the attached FILE, which must be non-null.
 */
#include "xml/mio_stream.h"

#include <cstdarg>

int MIO_STREAM::write_formatted(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vfprintf(file, format, args);
    va_end(args);
    return n;
}
