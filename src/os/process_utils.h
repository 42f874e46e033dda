#pragma once

#include <map>
#include <vector>

// What this system uses of one line of /proc/<pid>/stat.
struct PROCESS_ENTRY {
    int id = 0;
    int parent_id = 0;
    double user_seconds = 0;    // user time in clock ticks / 100.0
    double kernel_seconds = 0;  // system time in clock ticks / 100.0
    std::vector<int> children;  // ascending ids
    bool visited = false;
};

typedef std::map<int, PROCESS_ENTRY> PROCESS_TABLE;

// Reads every process's stat file into table (which should be empty) and
// links the children. 0, 1 if some line did not parse, RC_NULL_POINTER if
// some stat file was unreadable; the table holds what could be read.
int scan_processes(PROCESS_TABLE& table);

// Parses a stat record (id, command name in parentheses, 37 more fields) into
// entry. The command name runs to the last ')', so names holding ')' or
// newlines parse. 0, or 1 after writing "can't parse /proc/x/stat file: ...".
int parse_stat_line(PROCESS_ENTRY& entry, const char* line);

// Appends each entry's id to its parent's children, in ascending id order.
void link_children(PROCESS_TABLE& table);

// CPU seconds (user + system) of the process and all its live descendants;
// 0.0 if it is not running or a stat file of the tree could not be read or
// parsed. Only the tree's own stat files are read, found through the
// kernel's children lists; where the kernel keeps none, every process's stat
// file is read as scanned_tree_cpu_time does.
double process_tree_cpu_time(int pid);

// process_tree_cpu_time over the proc file system mounted at proc_root.
double process_tree_cpu_time_at(const char* proc_root, int pid);

// The same figure from a scan of every process under proc_root, linked by
// their parent ids; 0.0 also when any stat file there did not parse.
double scanned_tree_cpu_time(const char* proc_root, int pid);

// False only when no process has this id (signal 0 fails with ESRCH).
bool process_is_alive(int pid);
