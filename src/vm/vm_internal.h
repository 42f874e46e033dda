#pragma once

// Helpers shared by the files of the VM controller; not part of its interface.

#include <string>

#include "os/log_prefix.h"
#include "vm/vm_controller.h"

// The log-line prefix, formatted on construction; use as LogPrefix().text
// inside one fprintf so that the temporary outlives the call.
struct LogPrefix {
    char text[256];
    LogPrefix() { log_prefix(text, sizeof text); }
};

// Runs one VBoxManage command with the given flags, always traced.
int run_traced(std::string command, std::string& output, const char* item, bool log_error,
               bool retry_failures, int timeout);
inline int run_traced(const std::string& command, const char* item, bool log_error,
                      bool retry_failures, int timeout) {
    std::string output;
    return run_traced(command, output, item, log_error, retry_failures, timeout);
}

// Runs a traced command whose failure the task goes on without, retrying
// nothing and writing no error block; a failure whose output holds no code
// still gets one line in the log.
int run_ignored(const std::string& command, const char* item, int timeout);

// SLOT, the slot directory (the current directory); when it cannot be read,
// the one last read ("" if none was: start-up stops before that matters).
std::string slot_path();

// Outside text (a tool's answer, a log) made safe to quote in the task's
// log: control characters shown as '?', and a line that opens as one of the
// program's own indented, so that it can neither forge nor hide a line.
std::string printable_log_text(const std::string& text);

// True when text contains needle.
inline bool contains(const std::string& text, const char* needle) {
    return text.find(needle) != std::string::npos;
}

// Appends the part of source that is new since the last call to destination,
// or copies it afresh when the source shrank, was replaced, the destination
// is not the copy made before or the copy would pass LOG_COPY_LIMIT (a fresh
// copy of a longer source takes its last LOG_COPY_KEEP bytes). The source
// must be a regular file; the destination is never written through a link.
// 0, RC_FOPEN_FAILED or RC_FWRITE_FAILED.
int copy_file_incremental(const std::string& source, const std::string& destination,
                          LOG_COPY_STATE& state);

// The VM's execution log as it stands now; false when there is none.
bool machine_log_stamp(const VM_CONTROLLER& vm, FILE_STAMP& stamp);
bool same_file_stamp(const FILE_STAMP& a, const FILE_STAMP& b);

struct TASK_INIT_DATA;
// A fresh copy of the client's init data from the runtime.
void fetch_init_data(TASK_INIT_DATA& aid);
