#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "client_options.h"
#include "init_data_editor.h"
#include "transcript.h"

// The serving side of the client: everything the task sees of it. It runs in
// a process of its own, so that its id is the task's client_pid and it can die
// abruptly while the parent goes on waiting for the task.

struct SegmentInfo {
    ShmMode mode = ShmMode::none;
    int key = 0;  // System V key (sysv)
    int id = -1;  // System V id (sysv)
    size_t size = 0;
    std::string mapped_path;  // mmap
};

// The init data as the client writes it: the fixture plus automatic values
// (shm_key, client_pid), then the user's edits, then scheduled edits.
class InitDataWriter {
  public:
    InitDataWriter(const ClientOptions& options, const SegmentInfo& segment, long long client_pid);
    bool enabled() const { return enabled_; }
    void add_edit(const InitDataEdit& edit) { edits_.push_back(edit); }
    void replace_fixture(const std::string& text) { fixture_ = text; }
    // The document's current text.
    std::string compose() const;
    // Replaces <slot>/init_data.xml atomically. Returns 0 or -1.
    int write(const std::string& slot_dir) const;

  private:
    bool enabled_ = false;
    bool raw_ = false;
    std::string fixture_;
    std::vector<InitDataEdit> edits_;
};

// The pulse message for the current state: "<heartbeat/>" followed by the
// working-set items and the network suspension when they are set.
std::string compose_pulse(const std::string& wss, const std::string& max_wss,
                          bool network_suspended);

// Runs the serving loop until the parent closes `control_fd` (or dies), then
// takes what the task has left in its boxes and returns the process's exit
// status. `ready_fd` receives one byte once init_data.xml is written (or is
// closed without it on failure). The parent writes the task's process id (a
// native int) to `control_fd` once the task runs.
int run_server(const ClientOptions& options, const SegmentInfo& segment, Transcript* transcript,
               int control_fd, int ready_fd);
