#include "os/process_utils.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "xml/error_codes.h"

namespace {

inline bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// One numeric conversion as scanf reads it: leading white space, an optional
// sign, at least one digit. Values too large saturate rather than fail.
bool scan_number(const char*& p, long long& value) {
    while (is_space(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p < '0' || *p > '9') return false;
    unsigned long long magnitude = 0;
    const unsigned long long limit = 1ull << 62;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (magnitude < limit) magnitude = magnitude * 10 + static_cast<unsigned>(*p - '0');
    }
    value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    return true;
}

// Reads a whole stat record (up to 1023 bytes) with plain read(2): cheaper
// than a stream, and a command name holding a newline cannot cut it short.
// Returns the byte count, 0 when nothing could be read, -1 when unopenable.
ssize_t read_stat_record(const char* pid_name, char* buffer, size_t size) {
    char path[64];
    size_t n = strlen(pid_name);
    if (n > sizeof path - 12) return -1;
    memcpy(path, "/proc/", 6);
    memcpy(path + 6, pid_name, n);
    memcpy(path + 6 + n, "/stat", 6);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t total = 0;
    while (total < size - 1) {
        ssize_t got = read(fd, buffer + total, size - 1 - total);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        total += static_cast<size_t>(got);
    }
    close(fd);
    buffer[total] = '\0';
    return static_cast<ssize_t>(total);
}

}  // namespace

int parse_stat_line(PROCESS_ENTRY& entry, const char* line) {
    // Layout: id, "(" command name ")", state, then 36 numbers. The kernel
    // prints the name raw, so it may hold ")", spaces or newlines: it runs to
    // the last ")" of the record. Of the numbers this system keeps the parent
    // id (field 4) and the user and system times (fields 14 and 15).
    const char* p = line;
    long long id = 0;
    bool ok = scan_number(p, id);
    const char* name_end = nullptr;
    if (ok) {
        while (is_space(*p)) ++p;
        ok = *p == '(';
        if (ok) {
            name_end = strrchr(p + 1, ')');
            ok = name_end != nullptr;
        }
    }
    long long fields[39] = {0};
    if (ok) {
        p = name_end + 1;
        while (is_space(*p)) ++p;
        ok = *p != '\0';  // the state letter
        if (ok) ++p;
        for (int field = 4; ok && field <= 39; ++field) ok = scan_number(p, fields[field - 1]);
    }
    if (!ok) {
        fprintf(stderr, "can't parse /proc/x/stat file: %s\n", line);
        return 1;
    }
    entry.id = static_cast<int>(id);
    entry.parent_id = static_cast<int>(fields[3]);
    entry.user_seconds = static_cast<double>(static_cast<unsigned long long>(fields[13])) / 100.0;
    entry.kernel_seconds = static_cast<double>(static_cast<unsigned long long>(fields[14])) / 100.0;
    entry.children.clear();
    entry.visited = false;
    return 0;
}

void link_children(PROCESS_TABLE& table) {
    for (auto& item : table) {
        auto parent = table.find(item.second.parent_id);
        if (parent != table.end()) parent->second.children.push_back(item.first);
    }
}

int scan_processes(PROCESS_TABLE& table) {
    DIR* dir = opendir("/proc");
    if (!dir) return 0;
    int result = 0;
    char record[1024];
    while (struct dirent* item = readdir(dir)) {
        if (item->d_name[0] < '0' || item->d_name[0] > '9') continue;
        ssize_t got = read_stat_record(item->d_name, record, sizeof record);
        if (got < 0) continue;  // gone since the listing
        if (got == 0) {
            result = RC_NULL_POINTER;
            continue;
        }
        PROCESS_ENTRY entry;
        if (parse_stat_line(entry, record) != 0) {
            result = 1;
            continue;
        }
        table.emplace(entry.id, std::move(entry));
    }
    closedir(dir);
    link_children(table);
    return result;
}

double process_tree_cpu_time(int pid) {
    PROCESS_TABLE table;
    if (scan_processes(table) != 0) return 0.0;
    auto root = table.find(pid);
    if (root == table.end()) return 0.0;
    double total = 0;
    std::vector<PROCESS_ENTRY*> pending{&root->second};
    root->second.visited = true;
    while (!pending.empty()) {
        PROCESS_ENTRY* entry = pending.back();
        pending.pop_back();
        total += entry->user_seconds + entry->kernel_seconds;
        for (int child_id : entry->children) {
            auto child = table.find(child_id);
            if (child == table.end() || child->second.visited) continue;
            child->second.visited = true;
            pending.push_back(&child->second);
        }
    }
    return total;
}

bool process_is_alive(int pid) {
    return kill(pid, 0) == 0 || errno != ESRCH;
}
