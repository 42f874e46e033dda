#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell_word.h"

// The real VirtualBox: Debian's package in the chroot that
// tools/real-virtualbox/setup.sh makes. Every test runs as its own user of
// the chroot, so that it has its own VBoxSVC.

// One command as kelvorn's vbox_trace.txt records it.
struct TRACE_RECORD {
    std::string command;  // the whole command line
    int exit_code = 0;
    std::string output;
};
std::vector<TRACE_RECORD> parse_trace(const std::string& text);

// A command line without kelvorn's quotes, to look for words in it.
std::string without_quotes(const std::string& command_line);

// A failure that is no fault: the command contains the text, the answer
// contains answer, and the command does not contain not_with (when set).
struct EXPECTED_REFUSAL {
    const char* command;
    const char* answer;
    const char* not_with = nullptr;
};

struct RUN_RESULT {
    int status = -1;
    std::string output;  // standard output and error together
};

// What a task left in its slot.
struct SLOT_RESULT {
    int status = -1;         // the client's exit status: the task's status
    std::string log;         // stderr.txt
    std::string trace_text;  // vbox_trace.txt
    std::vector<TRACE_RECORD> trace;
    std::string temporary_exit;  // "tavro_temporary_exit", "<missing>" if absent
    std::string client_output;
};

class RealVBoxTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Runs a shell line as this test's user in the chroot, in its home.
    RUN_RESULT as_user(const std::string& shell_line);
    // "VBoxManage -q ARGS" of the binary itself, or through Debian's wrapper.
    RUN_RESULT vbox(const std::string& arguments, bool wrapper = false);
    // The host's path of a path in the chroot.
    std::string host_path(const std::string& chroot_path) const;
    std::string read_file(const std::string& chroot_path) const;  // "<missing>" if absent
    void write_file(const std::string& chroot_path, const std::string& text);

    // A slot under the home with "vbox_job.xml" holding the elements and a
    // real (small, empty) disk image "vm_image.vdi"; its chroot path.
    std::string make_slot(const std::string& name, const std::string& job_elements);
    // The task's result name: one per slot name, so that tasks in two slots
    // have two VMs.
    static std::string result_name(const std::string& slot);
    // kelvorn as the substitute client starts it, in the slot; the binary
    // VBoxManage first on PATH, or Debian's wrapper.
    SLOT_RESULT run_task(const std::string& slot, const std::vector<std::string>& task_args,
                         bool wrapper = false);
    // tools/real-virtualbox/setup.sh with these arguments.
    RUN_RESULT setup_command(const std::string& arguments);
    // Stops this user's VBoxSVC (and anything else it runs).
    void stop_service();

    // Each command of the trace answered without a usage text, and with
    // result 0 unless the table of expected refusals, or also, names it.
    void expect_all_accepted(const SLOT_RESULT& run,
                             const std::vector<EXPECTED_REFUSAL>& also = {});
    // No VM, disk or floppy left registered.
    void expect_nothing_registered();
    // After tasks ran at once on one VBoxSVC: a deleted image may stay
    // registered (with the UUID "--setuuid" gave it), inaccessible; the
    // sweep takes it away.
    void expect_swept_after_concurrent_tasks();
    // The VM's name kelvorn chose, from its createvm or registration query.
    static std::string vm_name_of(const SLOT_RESULT& run);

    std::vector<std::string> client_options;  // for the substitute client, before "--"
    std::string user;                         // this test's user in the chroot
    std::string owner;                        // its numeric user (and group) id
    std::string home;                         // its home, a chroot path
    std::string root;                         // the chroot on the host
};
