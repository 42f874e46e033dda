/*
 * Builds log lines stamped with local time and process id and writes them to standard error. Both
 * logging functions collect their text in a string and end in write_prefixed, which hands the
 * finished message to one fwrite. A failure to format the time becomes text in the prefix, so the
 * message still goes out.
 */
#include "os/log_prefix.h"

#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "xml/string_helpers.h"

char* format_log_prefix(char* buffer, size_t size, time_t when, int pid) {
    if (!buffer || size == 0) return buffer;
    struct tm local;
    if (!localtime_r(&when, &local)) {
        copy_bounded(buffer, "localtime() failed", size);
        return buffer;
    }
    char time_text[255];
    if (strftime(time_text, sizeof time_text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        copy_bounded(buffer, "strftime() failed", size);
        return buffer;
    }
    // Only a negative result is an error; a result of size or more means the prefix was cut.
    if (snprintf(buffer, size, "%s (%d):", time_text, pid) < 0) {
        copy_bounded(buffer, "sprintf() failed", size);
        return buffer;
    }
    buffer[size - 1] = '\0';
    return buffer;
}

char* log_prefix(char* buffer, size_t size) {
    return format_log_prefix(buffer, size, time(nullptr), static_cast<int>(getpid()));
}

namespace {

// Appends the formatted text to line; a format error appends nothing.
void append_formatted(std::string& line, const char* format, va_list args) {
    char small[512];
    // The first vsnprintf uses up its argument list, so it gets a copy and args stays fresh for a
    // second pass.
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof small) {
        line.append(small, static_cast<size_t>(n));
        return;
    }
    // Reached from 512 characters up: for n = 600 the string grows by 601, the extra byte taking
    // vsnprintf's NUL, which the last resize drops.
    size_t start = line.size();
    line.resize(start + static_cast<size_t>(n) + 1);
    vsnprintf(&line[start], static_cast<size_t>(n) + 1, format, args);
    line.resize(start + static_cast<size_t>(n));
}

void append_prefix(std::string& line) {
    char prefix[256];
    line += log_prefix(prefix, sizeof prefix);
    line += ' ';
}

// Ends line with a prefixed line of the formatted text and writes it whole.
void write_prefixed(std::string line, const char* format, va_list args) {
    append_prefix(line);
    append_formatted(line, format, args);
    line += '\n';
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
}

}  // namespace

void log_line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_prefixed(std::string(), format, args);
    va_end(args);
}

void log_two_lines(const char* first, const char* format, ...) {
    std::string line;
    append_prefix(line);
    line += first;
    line += '\n';
    va_list args;
    va_start(args, format);
    // The first line travels as the start of the string, so both leave in the same fwrite.
    write_prefixed(line, format, args);
    va_end(args);
}
