#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell_word.h"

// The program the tests run: this build's kelvorn on the test clock, or the
// program named by KELVORN_E2E_PROGRAM (a release build's test-clock twin).
const std::string& test_clock_program();
// The program as it ships, on the real clock: this build's kelvorn, or the
// program named by KELVORN_E2E_SHIPPED_PROGRAM (a release artefact).
const std::string& shipped_program();
// True when the ELF file at path asks for no program interpreter: a fully
// static program, which a preloaded library cannot reach.
bool is_static_program(const std::string& path);

// Why VirtualBox says a VM that wrote no log failed to start: the kernel
// driver's reason on a host without the driver's device, the hypervisor's
// otherwise.
std::string host_start_failure_reason();

// One line of "vbox_checkpoint.txt"; valid is false when it does not hold
// the four values.
struct CHECKPOINT_VALUES {
    bool valid = false;
    double elapsed = 0, cpu = 0;
    int host_port = 0, desktop_port = 0;
};
CHECKPOINT_VALUES parse_checkpoint_text(const std::string& text);

// The number in the first <host_port> element of the text of
// "vbox_port_forward.xml" or "vbox_remote_desktop.xml", or -1.
int host_port_in(const std::string& xml);

// One task run by the substitute client in a fresh slot, with the VirtualBox
// simulator first on PATH and its own VirtualBox home, on a sped-up clock.
struct TASK_RESULT {
    int status = -1;         // the client's exit status: the task's status
    std::string transcript;  // the client's transcript
    std::string log;         // the task's standard-error file
    std::string client_output;

    // Transcript records with this tag, their texts in order.
    std::vector<std::string> records(const std::string& tag) const;
    // The same with the client's time of each record.
    struct RECORD {
        double time;
        std::string text;
    };
    std::vector<RECORD> timed_records(const std::string& tag) const;
    // The fraction done of every status report, in order.
    std::vector<double> fractions() const;
    // The task's log lines containing the text.
    int log_count(const std::string& text) const;
    bool logged(const std::string& text) const { return log_count(text) > 0; }
};

// Every status report of a run after its first (sent at the start, before
// any time is counted) continues from the checkpoint it was restarted from:
// its fraction from the checkpoint's elapsed time in a job of job_duration
// seconds, and its CPU time from the checkpoint's CPU time.
void expect_continues_from(const TASK_RESULT& run, const CHECKPOINT_VALUES& saved,
                           double job_duration);

class TaskTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Files of the slot, the VirtualBox home and the base directory.
    void write_slot_file(const std::string& name, const std::string& contents);
    std::string read_slot_file(const std::string& name) const;  // "<missing>" if absent
    bool slot_file_exists(const std::string& name) const;
    void write_home_file(const std::string& name, const std::string& contents);
    std::string read_home_file(const std::string& name) const;

    // Writes "vbox_job.xml" holding the elements given.
    void write_job(const std::string& elements);

    // Runs the task through the client. client_options go before "--",
    // task_args after the program. The simulator is on PATH unless
    // without_simulator.
    TASK_RESULT run_task(const std::vector<std::string>& client_options = {},
                         const std::vector<std::string>& task_args = {},
                         bool without_simulator = false);
    // The same in another slot directory (made if missing), with its own
    // transcript; safe to call from several threads at once.
    TASK_RESULT run_task_in(const std::string& slot, const std::vector<std::string>& client_options,
                            const std::vector<std::string>& task_args = {},
                            bool without_simulator = false);

    // Runs the simulator's VBoxManage with this test's home; its output.
    std::string vbox(const std::string& arguments, int* status = nullptr);
    // Calls recorded by the simulator that contain all the given words.
    int count_calls(const std::vector<std::string>& words) const;
    // The same among the calls after the first that contains all the words
    // of from, up to the first after it that contains all those of to.
    int count_calls_between(const std::vector<std::string>& from,
                            const std::vector<std::string>& to,
                            const std::vector<std::string>& words) const;
    // Names of the VMs registered in this test's home.
    std::vector<std::string> registered_vms();

    std::string program = test_clock_program();  // the task the client starts
    std::string base_dir;
    std::string slot_dir;
    std::string home_dir;  // VBOX_USER_HOME and HOME of the task
    std::string project_dir;
    // Fast enough for short runs, slow enough that one supervision step
    // (a few commands of real time) stays well inside a task second.
    double speedup = 20;
    double timeout = 3000;  // task-clock seconds before the client kills the task

    // The clock the task really runs on: speedup, slowed by the factor in
    // KELVORN_E2E_CLOCK_SCALE (0 < f <= 1) for builds that run several times
    // slower, such as the sanitizer builds. Real-time waits of a test use it.
    double clock_speed() const;
};
