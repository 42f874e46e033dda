/*
 * Supplies the text, file, path and time helpers that the simulator's state files are built on. A
 * record is one line: join_fields escapes each value and puts raw tabs between them, and
 * split_lines followed by split_fields restores the values. Files are read and replaced whole, and
 * failure is reported through a bool result. The functions share no state of their own, so the
 * calls need no particular order.
 */
#include "sim_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

std::string escape_text(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative, pass
    // the test for control characters and break UTF-8 text, which now goes through unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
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
                if (c < 0x20 || c == 0x7f) {
                    char hex[8];
                    // The width is fixed at two digits, so the decoder knows where the code ends
                    // even if a digit follows: byte 0x1b gives "\x1b".
                    snprintf(hex, sizeof hex, "\\x%02x", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string unescape_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A lone backslash at the end has nothing to escape and is kept as it is.
        if (c != '\\' || i + 1 >= text.size()) {
            out += c;
            continue;
        }
        char e = text[++i];
        switch (e) {
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'x':
                // Both characters after the "x" must be hex digits; otherwise only the backslash
                // is dropped and the text goes on from the "x".
                if (i + 2 < text.size() + 0 && hex_digit(text[i + 1]) >= 0 &&
                    hex_digit(text[i + 2]) >= 0) {
                    out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
                    i += 2;
                } else {
                    out += 'x';
                }
                break;
            // Covers the escaped backslash and quote, and turns an unknown escape into its bare
            // character.
            default:
                out += e;
        }
    }
    return out;
}

// A tab inside a value is written as backslash and "t", so a raw tab in the line can only be a
// separator.
std::string join_fields(const std::vector<std::string>& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) line += '\t';
        line += escape_text(fields[i]);
    }
    return line;
}

std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        size_t tab = line.find('\t', start);
        // For the last field tab is npos; the huge length is cut to the rest of the line. Empty
        // fields count, so there is at least one field even for an empty line.
        fields.push_back(unescape_text(line.substr(start, tab - start)));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return fields;
}

bool read_file(const std::string& path, std::string& text) {
    text.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[16384];
    while (true) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the file and success. A negative count is an error, and text then
        // holds what was read before it.
        if (n <= 0) {
            close(fd);
            return n == 0;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

// write() may take only part of the data, so it goes on from where the last call stopped.
static bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Readers see either the old file or the new one, not a half-written state. The temporary file
// sits beside the target because rename() cannot cross file systems, and the pid in its name keeps
// processes apart.
bool write_file_atomic(const std::string& path, const std::string& text) {
    std::string temp = path + ".tmp" + std::to_string(getpid());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write_all(fd, text);
    // close() comes first in the condition so that it runs even after a failed write; it can also
    // report a write error of its own.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

bool append_file(const std::string& path, const std::string& text) {
    // O_APPEND moves to the current end at each write, so processes sharing a log do not overwrite
    // each other's lines.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write_all(fd, text);
    return close(fd) == 0 && ok;
}

bool path_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates missing parents first; the recursion ends at "/" or ".", which are their own parents.
bool make_directories(const std::string& path) {
    if (path.empty()) return false;
    if (is_directory(path)) return true;
    std::string parent = dirname_of(path);
    if (parent != path && !parent.empty() && !is_directory(parent)) make_directories(parent);
    // When another process creates the directory in between, mkdir() fails but the goal is
    // reached, hence the second test.
    return mkdir(path.c_str(), 0755) == 0 || is_directory(path);
}

// Removes a file, a symbolic link itself or an empty directory; a directory with content stays and
// gives false.
bool remove_path(const std::string& path) {
    if (unlink(path.c_str()) == 0) return true;
    return rmdir(path.c_str()) == 0;
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". The result is not empty, so it can be
// joined with a slash and a name.
std::string dirname_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string basename_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Works on the text alone: the path need not exist and symbolic links are not resolved. In
// "/home/u", "../x/./y" becomes "/home/x/y".
std::string absolute_path(const std::string& path) {
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return path;
        full = std::string(cwd) + "/" + path;
    }
    std::vector<std::string> parts;
    size_t start = 1;
    while (start <= full.size()) {
        size_t slash = full.find('/', start);
        if (slash == std::string::npos) slash = full.size();
        std::string part = full.substr(start, slash - start);
        if (part == "..") {
            // At the root ".." has nothing to remove and is ignored, as the kernel does.
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    std::string out;
    for (const auto& part : parts) out += "/" + part;
    return out.empty() ? "/" : out;
}

std::string make_uuid() {
    unsigned char bytes[16];
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    bool filled = fd >= 0 && read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
    if (fd >= 0) close(fd);
    if (!filled) {
        std::random_device device;
        for (auto& b : bytes) b = static_cast<unsigned char>(device());
    }
    // The high four bits become 4, the version of a random UUID, and the next line sets the
    // variant bits: 0xff turns into 0x4f and 0xbf.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    char text[40];
    char* p = text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
        // The size 3 includes the terminator, which the next character overwrites. In all 36
        // characters and the final null fit into text.
        p += snprintf(p, 3, "%02x", bytes[i]);
    }
    return text;
}

// Checks the form only, in either letter case and with or without braces; version and variant are
// not looked at.
bool looks_like_uuid(const std::string& text) {
    std::string t = text;
    if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
    if (t.size() != 36) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (t[i] != '-') return false;
        } else if (hex_digit(t[i]) < 0) {
            return false;
        }
    }
    return true;
}

static std::string iso_time(double seconds, bool with_z) {
    time_t whole = static_cast<time_t>(seconds);
    // Cuts to whole microseconds before scaling, since a double holding a present-day time has no
    // finer digits worth printing: 1.5 ends in ".500000000".
    long nanos = static_cast<long>((seconds - static_cast<double>(whole)) * 1e6) * 1000;
    if (nanos < 0) nanos = 0;
    struct tm parts;
    gmtime_r(&whole, &parts);
    char text[64];
    size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    snprintf(text + n, sizeof text - n, ".%09ld%s", nanos, with_z ? "Z" : "");
    return text;
}

std::string iso_time_no_z(double seconds) {
    // The real tool loses the Z here to a short buffer, and keeps milliseconds.
    time_t whole = static_cast<time_t>(seconds);
    // Further digits are cut, not rounded: a fraction of 0.2348 prints as ".234000000".
    long millis = static_cast<long>((seconds - static_cast<double>(whole)) * 1000.0);
    if (millis < 0) millis = 0;
    struct tm parts;
    gmtime_r(&whole, &parts);
    char text[64];
    size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    snprintf(text + n, sizeof text - n, ".%03ld000000", millis);
    return text;
}

std::string iso_time_z(double seconds) {
    return iso_time(seconds, true);
}

// 3661.5 gives "01:01:01.500000". Hours do not wrap at a day: 90000 gives "25:00:00.000000".
std::string log_stamp(double elapsed) {
    if (elapsed < 0) elapsed = 0;
    long long micros = static_cast<long long>(elapsed * 1e6);
    long long secs = micros / 1000000;
    char text[48];
    snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%06lld", secs / 3600, (secs / 60) % 60,
             secs % 60, micros % 1000000);
    return text;
}

// On a mismatch only the latest star is retried, taking one character more. For "*ab" and "aab"
// the star first takes nothing, "b" fails against the second "a", then the star takes one "a" and
// the rest matches.
bool glob_match(const char* pattern, const char* text) {
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*text) {
        if (*pattern == '*') {
            star = pattern++;
            resume = text;
        } else if (*pattern == '?' || *pattern == *text) {
            ++pattern;
            ++text;
        } else if (star) {
            pattern = star + 1;
            text = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    // Stars left over match the empty rest; anything else in the pattern still wants a character.
    return *pattern == '\0';
}

// A final newline adds no empty line, but blank lines inside count: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool parse_long(const std::string& text, long long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoll() sets errno on overflow but does not clear it, so an old error would reject a good
    // number.
    errno = 0;
    long long v = strtoll(text.c_str(), &end, 10);
    // The whole text must be used up: "12k" fails, and value then stays as it was.
    if (errno || *end) return false;
    value = v;
    return true;
}

bool parse_double(const std::string& text, double& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    double v = strtod(text.c_str(), &end);
    if (*end) return false;
    value = v;
    return true;
}
