#include "os/log_prefix.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>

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
