#pragma once

// What the tools read of a slot may be a guest's or anybody's doing: a FIFO
// would block a plain open, a device read without end, and a link lead out of
// the slot. Only a regular file named directly is read, and only its first
// bytes.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <string>

// Reads at most limit bytes of the regular file at path into text; false
// (text left as it was) for anything else, a symbolic link included.
inline bool read_small_regular(const std::string& path, std::string& text, size_t limit) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    text.resize(limit);
    size_t got = 0;
    while (got < limit) {
        ssize_t n = read(fd, &text[got], limit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    text.resize(got);
    return true;
}
