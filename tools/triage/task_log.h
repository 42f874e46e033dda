#pragma once

// Reads a task's standard-error file (every run of the task, one after
// another) and tells how each run ended, from the program's own message texts.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace triage {

enum class EndKind {
    finished,             // tavro_finish(0)
    final_error,          // tavro_finish with another status
    premature_shutdown,   // the VM stopped before its time
    guest_out_of_memory,  // the guest said EXIT_OUT_OF_MEMORY
    temporary_exit,       // to be run again later, with or without a reason
    hung_vm,              // the VM never came online
    unmanageable_vm,      // pause, resume or snapshot refused
    crash,                // a crash signal ended the wrapper
    no_end,               // the log stops without an end
};

struct RUN_END {
    EndKind kind = EndKind::no_end;
    int status = 0;      // the status given to tavro_finish, or the crash's status
    std::string reason;  // temporary exit: the reason ("" for none)
    bool has_reason = false;
    std::string detail;  // crash: the signal; a reasonless temporary exit: its cause
};

struct RUN {
    RUN_END end;
    std::string version;                    // "Detected: VirtualBox X"
    std::vector<std::string> acceleration;  // hardware-acceleration lines, in order, once each
    std::vector<std::string> notes;         // NOTE and WARNING texts, in order, once each
};

// One label per way of ending: "finished (0)", "final error -108 ...".
std::string way_label(const RUN_END& end);
// What the client sees as the process's exit status for this end.
int exit_status_seen(const RUN_END& end);
// A sentence on what the end means, for people.
std::string way_meaning(const RUN_END& end);

// Takes each run as it ends, in order.
using RUN_SINK = std::function<void(RUN&&)>;

// Fed the file's bytes in pieces of any size; one pass, bounded memory per
// line. Lines that are not the program's are ignored, and so are the lines
// quoted in a diagnostic block, however they look. With a sink, each run is
// handed on as it ends and not kept (memory bounded by the runs still open);
// without, finish returns them all.
class LogReader {
  public:
    explicit LogReader(RUN_SINK sink = nullptr);
    ~LogReader();
    LogReader(const LogReader&) = delete;
    LogReader& operator=(const LogReader&) = delete;

    void feed(const char* data, size_t size);
    // The end of the file. temporary_exit_file: the content of the
    // "tavro_temporary_exit" file beside the log, if there is one; it is the
    // word of the last run when that run wrote no end of its own.
    std::vector<RUN> finish(const std::string* temporary_exit_file = nullptr);

  private:
    struct State;
    void line(const char* text, size_t size);
    State* state_;
    std::string partial_;
    bool partial_overlong_ = false;
};

// Reads a log file in one pass. Refuses anything but a regular file (never
// blocks on a pipe or device). Also reads "tavro_temporary_exit" beside it.
// The sink takes each run as it ends; a file that fails to read part-way may
// have handed on some.
bool read_task_log(const std::string& path, const RUN_SINK& sink, std::string* error);
// The same, keeping every run (for small files).
bool read_task_log(const std::string& path, std::vector<RUN>& runs, std::string* error);

}  // namespace triage
