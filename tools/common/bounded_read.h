#pragma once

// What the tools read of a slot may be a guest's or anybody's doing: a FIFO
// would block a plain open, a device read without end, and a link lead out of
// the slot. Only a regular file named directly is read (a /proc file is one),
// and only its first bytes.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <string>

// Reads at most limit bytes of the regular file at path into text; false
// (text left as it was) for anything else, a symbolic link included.
inline bool read_bounded_regular(const std::string& path, std::string& text, size_t limit) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    // In pieces, so that a generous limit costs no more than the file's size.
    text.clear();
    char buffer[65536];
    while (text.size() < limit) {
        size_t wanted = limit - text.size() < sizeof buffer ? limit - text.size() : sizeof buffer;
        ssize_t n = read(fd, buffer, wanted);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

// The same text, "" for anything but a regular file.
inline std::string bounded_regular_text(const std::string& path, size_t limit) {
    std::string text;
    read_bounded_regular(path, text, limit);
    return text;
}
