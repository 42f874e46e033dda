#include "os/process_utils.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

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

// Reads a whole stat record (up to size - 1 bytes) of the entry named pid_name
// under the open /proc directory. The kernel hands the record over in one
// read, so a short read is the whole of it and no second read for the end of
// file is spent. Returns the byte count, 0 when nothing could be read, -1
// when the file cannot be opened (the process has gone).
ssize_t read_stat_record(int proc_fd, const char* pid_name, char* buffer, size_t size) {
    char path[64];
    size_t n = strlen(pid_name);
    if (n > sizeof path - 6) return -1;
    memcpy(path, pid_name, n);
    memcpy(path + n, "/stat", 6);
    int fd = openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t total = 0;
    while (total < size - 1) {
        ssize_t got = read(fd, buffer + total, size - 1 - total);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        total += static_cast<size_t>(got);
        if (buffer[total - 1] == '\n') break;  // the record's end
    }
    close(fd);
    buffer[total] = '\0';
    return static_cast<ssize_t>(total);
}

// Calls visit(entry) for every process listed under proc_root whose stat
// record parses; returns what scan_processes returns.
template <typename Visit>
int for_each_process(const char* proc_root, Visit visit) {
    DIR* dir = opendir(proc_root);
    if (!dir) return 0;
    int proc_fd = dirfd(dir);
    int result = 0;
    char record[1024];
    PROCESS_ENTRY entry;
    while (struct dirent* item = readdir(dir)) {
        if (item->d_name[0] < '0' || item->d_name[0] > '9') continue;
        ssize_t got = read_stat_record(proc_fd, item->d_name, record, sizeof record);
        if (got < 0) continue;  // gone since the listing
        if (got == 0) {
            result = RC_NULL_POINTER;
            continue;
        }
        if (parse_stat_line(entry, record) != 0) {
            result = 1;
            continue;
        }
        visit(entry);
    }
    closedir(dir);
    return result;
}

// What the CPU-time walk needs of one process, in a flat array rather than
// a map of nodes.
struct CPU_ROW {
    int id;
    int parent_id;
    double user_seconds;
    double kernel_seconds;
};

// The CPU seconds of pid and its descendants among rows, linked by their
// parent ids; 0.0 when pid is not among them. Rows are taken by ascending id,
// a duplicate id keeping the first, and walked depth first from a stack: each
// process's children are pushed in ascending id order, so the highest id of
// a family is summed first. Both ways of finding the rows end here, so that
// they give the same sum to the last bit.
double sum_tree(std::vector<CPU_ROW>& rows, int pid) {
    auto by_id = [](const CPU_ROW& a, const CPU_ROW& b) { return a.id < b.id; };
    if (!std::is_sorted(rows.begin(), rows.end(), by_id))
        std::stable_sort(rows.begin(), rows.end(), by_id);
    rows.erase(std::unique(rows.begin(), rows.end(),
                           [](const CPU_ROW& a, const CPU_ROW& b) { return a.id == b.id; }),
               rows.end());
    auto root = std::lower_bound(rows.begin(), rows.end(), CPU_ROW{pid, 0, 0, 0}, by_id);
    if (root == rows.end() || root->id != pid) return 0.0;
    // Children of a process: the rows with its id as parent, ascending ids.
    std::vector<int> by_parent(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) by_parent[i] = static_cast<int>(i);
    std::stable_sort(by_parent.begin(), by_parent.end(),
                     [&](int a, int b) { return rows[a].parent_id < rows[b].parent_id; });
    std::vector<char> visited(rows.size(), 0);
    int root_index = static_cast<int>(root - rows.begin());
    std::vector<int> pending{root_index};
    visited[root_index] = 1;
    double total = 0;
    while (!pending.empty()) {
        const CPU_ROW& row = rows[pending.back()];
        pending.pop_back();
        total += row.user_seconds + row.kernel_seconds;
        auto first =
            std::lower_bound(by_parent.begin(), by_parent.end(), row.id,
                             [&](int index, int id) { return rows[index].parent_id < id; });
        for (auto child = first; child != by_parent.end() && rows[*child].parent_id == row.id;
             ++child) {
            if (visited[*child]) continue;
            visited[*child] = 1;
            pending.push_back(*child);
        }
    }
    return total;
}

enum class Listing { kListed, kGone, kNoLists };
const int kNoChildLists = 2;

// Appends the ids of one thread's children file ("12 345 ", any length).
// False when the file cannot be opened.
bool read_child_ids(int task_fd, const char* tid_name, std::vector<int>& ids) {
    char path[64];
    size_t n = strlen(tid_name);
    if (n > sizeof path - 10) return false;
    memcpy(path, tid_name, n);
    memcpy(path + n, "/children", 10);
    int fd = openat(task_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[1024];
    long long id = -1;  // the number being read, -1 between numbers
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            char c = buffer[i];
            if (c >= '0' && c <= '9') {
                if (id < 0) id = 0;
                if (id <= 0x7fffffff) id = id * 10 + (c - '0');
            } else if (id >= 0) {
                if (id <= 0x7fffffff) ids.push_back(static_cast<int>(id));
                id = -1;
            }
        }
    }
    if (id >= 0 && id <= 0x7fffffff) ids.push_back(static_cast<int>(id));
    close(fd);
    return true;
}

// Appends the children of process pid, as the children files of all its
// threads list them. kNoLists when a live thread has no children file (a
// kernel built without them), kGone when the process has no threads left.
Listing list_children(int proc_fd, int pid, std::vector<int>& ids) {
    char path[32];
    snprintf(path, sizeof path, "%d/task", pid);
    int task_fd = openat(proc_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (task_fd < 0) return Listing::kGone;
    DIR* dir = fdopendir(task_fd);
    if (!dir) {
        close(task_fd);
        return Listing::kGone;
    }
    Listing listing = Listing::kGone;
    while (struct dirent* item = readdir(dir)) {
        if (item->d_name[0] < '0' || item->d_name[0] > '9') continue;
        if (read_child_ids(task_fd, item->d_name, ids)) {
            listing = Listing::kListed;
            continue;
        }
        // Gone since the listing, or no children file at all.
        char stat_path[sizeof item->d_name + 8];
        snprintf(stat_path, sizeof stat_path, "%s/stat", item->d_name);
        if (faccessat(task_fd, stat_path, F_OK, 0) == 0) {
            listing = Listing::kNoLists;
            break;
        }
    }
    closedir(dir);
    return listing;
}

// Reads the stat records of pid and of its descendants, found through the
// children lists, into rows. 0; 1 when a record did not parse, RC_NULL_POINTER
// when one was unreadable, RC_NOT_FOUND when pid is not running, and
// kNoChildLists when the kernel keeps no children lists.
int read_tree_rows(int proc_fd, int pid, std::vector<CPU_ROW>& rows) {
    std::vector<int> pending{pid};
    std::vector<int> children;
    std::set<int> seen{pid};
    char record[1024];
    char name[16];
    PROCESS_ENTRY entry;
    while (!pending.empty()) {
        int id = pending.back();
        pending.pop_back();
        snprintf(name, sizeof name, "%d", id);
        ssize_t got = read_stat_record(proc_fd, name, record, sizeof record);
        if (got < 0) {
            if (id == pid) return RC_NOT_FOUND;
            continue;  // exited since its parent's list was read
        }
        if (got == 0) return RC_NULL_POINTER;
        if (parse_stat_line(entry, record) != 0) return 1;
        // An id reused since the list was read names a process outside the
        // tree: neither it nor its family is read further.
        if (id != pid && !seen.count(entry.parent_id)) continue;
        rows.push_back({entry.id, entry.parent_id, entry.user_seconds, entry.kernel_seconds});
        children.clear();
        Listing listing = list_children(proc_fd, id, children);
        if (listing == Listing::kNoLists) return kNoChildLists;
        for (int child : children) {
            if (child > 0 && seen.insert(child).second) pending.push_back(child);
        }
    }
    return 0;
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
    int result = for_each_process(
        "/proc", [&](const PROCESS_ENTRY& entry) { table.emplace(entry.id, entry); });
    link_children(table);
    return result;
}

double scanned_tree_cpu_time(const char* proc_root, int pid) {
    std::vector<CPU_ROW> rows;
    rows.reserve(512);
    int result = for_each_process(proc_root, [&](const PROCESS_ENTRY& entry) {
        rows.push_back({entry.id, entry.parent_id, entry.user_seconds, entry.kernel_seconds});
    });
    if (result != 0) return 0.0;
    return sum_tree(rows, pid);
}

double process_tree_cpu_time_at(const char* proc_root, int pid) {
    if (pid <= 0) return 0.0;
    int proc_fd = open(proc_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) return 0.0;
    std::vector<CPU_ROW> rows;
    int result = read_tree_rows(proc_fd, pid, rows);
    close(proc_fd);
    if (result == kNoChildLists) return scanned_tree_cpu_time(proc_root, pid);
    if (result != 0) return 0.0;
    return sum_tree(rows, pid);
}

double process_tree_cpu_time(int pid) {
    return process_tree_cpu_time_at("/proc", pid);
}

bool process_is_alive(int pid) {
    return kill(pid, 0) == 0 || errno != ESRCH;
}
