#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "../e2e_harness.h"

// A client started in the background, to be killed or waited for.
struct RUNNING_CLIENT {
    pid_t pid = -1;
    std::string slot;
};

class FaultTest : public TaskTest {
  protected:
    void TearDown() override;

    // Starts the client as run_task_in does, without waiting for it.
    RUNNING_CLIENT start_client(const std::string& slot,
                                const std::vector<std::string>& client_options,
                                const std::vector<std::string>& task_args = {});
    // Waits for it to end and collects its results.
    TASK_RESULT wait_client(RUNNING_CLIENT& client);
    // The task's process id from the transcript, or -1 before it started.
    int task_pid(const RUNNING_CLIENT& client) const;
    // Options that preload the slot-file shim into the task.
    std::vector<std::string> shim_options(const std::vector<std::string>& settings);
    // The shim's record of file operations.
    std::string shim_log() const { return base_dir + "/shim.log"; }

    // Every file below dir (recursively) with its contents.
    std::vector<std::string> files_below(const std::string& dir) const;

  private:
    // The shim's file as LD_PRELOAD can name it; made on first use.
    std::string preloadable_shim();
    std::string shim_link_dir_;  // a directory of its own, when one was made
};

// Waits up to real_seconds (real time) for done(); true if it came.
bool wait_until(const std::function<bool()>& done, double real_seconds);

std::string read_whole_file(const std::string& path);
// Processes (other than this one) whose environment names this VirtualBox
// home: the tools and VM processes of a test's tasks.
std::vector<int> processes_with_home(const std::string& home);
bool process_alive(int pid);
