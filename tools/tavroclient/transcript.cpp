/*
 * Turns events into time-stamped lines, for a file and for standard output. record escapes the
 * text, builds the full line in memory and hands it to write_all in one piece; say does the same
 * for readable lines, without escaping. Both take their time from elapsed, so the origin should be
 * set before the first line. Until open has succeeded, record does nothing.
 */
#include "transcript.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "os/clock.h"

std::string escape_text(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 8);
    // The bytes are read as unsigned, so those from 0x80 up pass the range test below and index
    // digits correctly.
    for (unsigned char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c >= 0x7f) {
                    out += "\\x";
                    // High half first, then low: byte 0x1b becomes \x1b.
                    out += digits[c >> 4];
                    out += digits[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

namespace {

// Writes all of a buffer, resuming after signals and short writes.
void write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace

Transcript::~Transcript() {
    if (fd_ >= 0) ::close(fd_);
}

bool Transcript::open(const std::string& path) {
    // O_CLOEXEC keeps the descriptor out of programs started later by exec.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // The old file is closed only after the new one is open, so a failed open leaves the
    // transcript writing where it was.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    return true;
}

double Transcript::elapsed() const {
    return wall_clock() - origin_;
}

void Transcript::record(const std::string& tag, const std::string& text) {
    if (fd_ < 0) return;
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%.3f ", elapsed());
    std::string line = stamp + tag;
    if (!text.empty()) line += " " + escape_text(text);
    line += "\n";
    // One write per record: O_APPEND keeps records of several processes whole.
    write_all(fd_, line);
}

void Transcript::say(const std::string& line) {
    if (!verbose_) return;
    char stamp[64];
    snprintf(stamp, sizeof stamp, "[%8.1f s] ", elapsed());
    // Goes straight to descriptor 1, past stdio's buffer.
    write_all(1, stamp + line + "\n");
}
