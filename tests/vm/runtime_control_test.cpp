// Launch, state polling, pause and resume, snapshots, power-off and the
// figures for status reports, against fake VBoxManage programs.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "os/clock.h"
#include "test_clock_speedup.h"
#include "tests/vm/vm_test_support.h"
#include "vm/vm_controller.h"
#include "xml/error_codes.h"

using vmtest::count_of;
using vmtest::FakeTool;
using vmtest::load_init_data;
using vmtest::read_file;
using vmtest::Slot;
using vmtest::write_file;

namespace {

// The controller's waits and retry pauses run ten times faster.
KELVORN_TEST_CLOCK_SPEEDUP(10);

typedef std::vector<std::string> Lines;

bool has_line(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A line that is not found gives lines.size(), the largest index returned. An EXPECT_LT on two
// indexes therefore passes even when the second line is missing, so an order check also has to
// show that the last line is there.
size_t index_of(const Lines& lines, const std::string& line) {
    return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

// A simulated VirtualBox for one VM named kv, steered by files in the fake's
// directory: "registered", "disk_registered", "state" (the state word),
// "fail_<command>" (that command prints an error code), "pid" (the process
// id startvm writes into the VM's log).
const char kScriptedTool[] = R"SH(
fail() { [ -f "$d/fail_$1" ] && { echo "VBoxManage: error: failed (0x80004005)"; exit 1; }; }
case "$2" in
showvminfo)
  fail showvminfo
  if [ -f "$d/registered" ]; then
    echo 'name="kv"'; echo "VMState=\"$(cat "$d/state" 2>/dev/null || echo poweroff)\""
  else
    echo "VBoxManage: error: Could not find a registered machine named '$3'"
    echo "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"
  fi;;
showhdinfo)
  if [ -f "$d/disk_registered" ]; then echo "In use by VMs:  old (UUID: u-1)";
  else echo "VBoxManage: error: VBOX_E_FILE_ERROR (0x80bb0004)"; fi;;
createvm|registervm) fail "$2"; touch "$d/registered";;
unregistervm) rm -f "$d/registered";;
startvm)
  fail startvm
  if [ -f "$d/pid" ]; then mkdir -p kv/Logs; echo "00:00:00.019783 Process ID: $(cat "$d/pid")" > kv/Logs/VBox.log; fi
  echo running > "$d/state";;
controlvm)
  fail "$4"
  case "$4" in pause) echo paused > "$d/state";; resume) echo running > "$d/state";;
  poweroff) [ -f "$d/ignore_poweroff" ] || echo poweroff > "$d/state";; esac;;
snapshot)
  fail "$4"
  case "$4" in list) echo "This machine does not have any snapshots"; exit 1;; esac;;
debugvm)
  fail debugvm
  echo '<Statistics>'
  echo '<Counter c="100" unit="bytes" name="/Devices/e1000#0/ReceiveBytes"/>'
  echo '<Counter c="250" unit="bytes" name="/Devices/e1000#1/ReceiveBytes"/>'
  echo '</Statistics>';;
esac
)SH";

// Gives each test its own slot, a fake tool in it and a controller for the VM kv. Tests steer the
// fake through files in its directory, call the controller, then check the result code, the flags,
// the captured stderr and the recorded command lines. A test that needs an unusual answer puts its
// own shell lines before or after kScriptedTool and installs the result with respond().
class Control : public ::testing::Test {
  protected:
    void SetUp() override {
        // The last seen state is read through a function that takes no controller, so it outlives
        // the fixture. Without this reset, a state left by an earlier test would change which
        // "state change" messages the next one sees.
        reset_last_machine_state();
        tool.respond(kScriptedTool);
        vm.machine_name = "kv";
        vm.machine_ref = "kv";
        vm.os_name = "Linux26";
        vm.cpu_count = "2";
        vm.memory_size_mb = "256";
        vm.disk_image_name = "vm.vdi";
        vm.floppy_image_name = "floppy.img";
        vm.version_text = "5.0.0";
        load_init_data("<host_info><p_features>vmx</p_features></host_info>");
    }
    // The sleepers would otherwise run on for up to 300 seconds. The waitpid after the kill
    // collects each child, so none is left as a zombie in the test process.
    void TearDown() override {
        for (pid_t child : children_) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }

    // The fake tests most of these files only for existence, so the "1" carries no meaning. The
    // "pid" file is different: its content is copied into the log, so tests write that one with
    // write_file.
    void flag(const std::string& name) { write_file(tool.dir + "/" + name, "1"); }
    // The final newline does no harm, because the shell's $(cat ...) strips it before the word is
    // put into the VMState line. When no state file exists at all, the fake answers poweroff.
    void state(const std::string& word) { write_file(tool.dir + "/state", word + "\n"); }

    // A child process standing in for the VM process.
    pid_t spawn_sleeper() {
        // The sleeper is a direct child of the test process. Once killed it stays a zombie until
        // somebody waits for it, which matters to tests that check whether the VM process has
        // ended.
        pid_t child = fork();
        if (child == 0) {
            execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
            // Reached only when execl fails. A plain exit would run the exit handlers copied from
            // the test program and could flush its buffered output a second time.
            _exit(127);
        }
        children_.push_back(child);
        return child;
    }

    // Runs fn and returns what it wrote to stderr, where the controller's messages go. GoogleTest
    // permits one stderr capture at a time, so calls must not be nested. Expectations inside fn
    // still work, as their failures are printed to stdout.
    template <class F>
    std::string quietly(F fn) {
        testing::internal::CaptureStderr();
        fn();
        return testing::internal::GetCapturedStderr();
    }

    // The record runs from the start of the test and is not emptied by respond(), so counts add up
    // over several controller calls. Tests that look at one call take the size beforehand or look
    // at the last line.
    Lines lines() const { return tool.call_lines(); }

    // Declared before the tool because members are built in this order and the tool is constructed
    // from the slot.
    Slot slot;
    FakeTool tool{slot};
    VM_CONTROLLER vm;

  private:
    std::vector<pid_t> children_;
};

// The flags one state word must produce. The last field, known, is true when a logged poll of that
// word must not print the "no longer is a running state" message.
struct StateCase {
    const char* word;
    bool online, paused, saving, restoring, crashed, known;
};

TEST_F(Control, PollMapsEveryStateWord) {
    flag("registered");
    // Two rows are easy to get wrong. The word deletingsnapshotlivepaused counts as online but not
    // as paused, and saving and restoring each set a flag of their own while online stays true.
    // The last three words print the message, yet they still clear all the flags.
    const StateCase cases[] = {
        {"running", true, false, false, false, false, true},
        {"paused", true, true, false, false, false, true},
        {"starting", true, false, false, false, false, true},
        {"stopping", true, false, false, false, false, true},
        {"saving", true, false, true, false, false, true},
        {"restoring", true, false, false, true, false, true},
        {"livesnapshotting", true, false, false, false, false, true},
        {"deletingsnapshotlive", true, false, false, false, false, true},
        {"deletingsnapshotlivepaused", true, false, false, false, false, true},
        {"aborted", false, false, false, false, true, true},
        {"gurumeditation", false, false, false, false, true, true},
        {"aborted-saved", false, false, false, false, true, true},
        {"poweroff", false, false, false, false, false, false},
        {"saved", false, false, false, false, false, false},
        {"teleported", false, false, false, false, false, false},
    };
    for (const StateCase& c : cases) {
        state(c.word);
        // Start from the opposite of every flag, so each must be written.
        vm.is_online = !c.online;
        vm.is_paused = !c.paused;
        vm.is_saving = !c.saving;
        vm.is_restoring = !c.restoring;
        vm.is_crashed = !c.crashed;
        std::string err = quietly([&] { poll_state(vm, true); });
        EXPECT_EQ(vm.is_online, c.online) << c.word;
        EXPECT_EQ(vm.is_paused, c.paused) << c.word;
        EXPECT_EQ(vm.is_saving, c.saving) << c.word;
        EXPECT_EQ(vm.is_restoring, c.restoring) << c.word;
        EXPECT_EQ(vm.is_crashed, c.crashed) << c.word;
        // Both sides are booleans: "no message was found" must equal known. For "saved" the
        // message is there, so the left side is false and matches known = false; for "running"
        // nothing is found and both sides are true.
        EXPECT_EQ(err.find("VM is no longer is a running state. It is in '" + std::string(c.word) +
                           "'.\n") == std::string::npos,
                  c.known)
            << c.word;
        EXPECT_EQ(last_machine_state(), c.word);
    }
}

TEST_F(Control, AnUnknownStateWordKeepsTheFlagsOfTheLastKnownState) {
    flag("registered");
    // Unlike poweroff, saved and teleported in the test above, which print the same message and
    // clear the flags, these words must leave each flag as it was.
    const char* const unknown[] = {"onlinesnapshotting", "teleporting",      "teleportingpausedvm",
                                   "teleportingin",      "settingup",        "snapshotting",
                                   "restoringsnapshot",  "deletingsnapshot", "",
                                   "no such state"};
    // The five starting states differ in which flags are set, so the test sees set flags stay set
    // and cleared flags stay cleared. A poll that reset everything on an unknown word would pass
    // after "poweroff" but fail after "running".
    for (const char* before : {"running", "paused", "saving", "poweroff", "aborted"}) {
        for (const char* word : unknown) {
            state(before);
            quietly([&] { poll_state(vm, false); });
            // Copies are needed because the second poll works on the same controller. They hold
            // what the first word really produced, so this test does not repeat the mapping table.
            const bool online = vm.is_online, paused = vm.is_paused, saving = vm.is_saving,
                       restoring = vm.is_restoring, crashed = vm.is_crashed;
            state(word);
            std::string err = quietly([&] { poll_state(vm, true); });
            EXPECT_EQ(vm.is_online, online) << before << " then " << word;
            EXPECT_EQ(vm.is_paused, paused) << before << " then " << word;
            EXPECT_EQ(vm.is_saving, saving) << before << " then " << word;
            EXPECT_EQ(vm.is_restoring, restoring) << before << " then " << word;
            EXPECT_EQ(vm.is_crashed, crashed) << before << " then " << word;
            EXPECT_NE(err.find(" VM is no longer is a running state. It is in '" +
                               std::string(word) + "'.\n"),
                      std::string::npos)
                << err;
            EXPECT_EQ(last_machine_state(), word);
        }
    }
}

// Flags and the remembered state follow different rules. A poll without logging updates the flags
// but leaves the remembered state alone, so the next logged poll still reports the change.
TEST_F(Control, PollReportsStateChangesOnlyWhenLogging) {
    flag("registered");
    state("running");
    std::string err = quietly([&] { poll_state(vm, true); });
    EXPECT_NE(err.find(" VM state change detected. (old = 'poweroff', new = 'running')\n"),
              std::string::npos)
        << err;
    // The same state a second time is no change, so a repeated poll stays silent.
    err = quietly([&] { poll_state(vm, true); });
    EXPECT_EQ(err, "");

    state("paused");
    err = quietly([&] { poll_state(vm, false); });
    EXPECT_EQ(err, "");
    EXPECT_TRUE(vm.is_paused);
    EXPECT_EQ(last_machine_state(), "running") << "not updated without logging";

    state("saved");
    err = quietly([&] { poll_state(vm, true); });
    EXPECT_NE(err.find(" VM is no longer is a running state. It is in 'saved'.\n"),
              std::string::npos);
    // The old state is 'running' and not 'paused', because the paused reading came from a poll
    // without logging and was not remembered.
    EXPECT_NE(err.find(" VM state change detected. (old = 'running', new = 'saved')\n"),
              std::string::npos);
    EXPECT_LT(err.find("no longer"), err.find("state change"));
}

// Covers two kinds of missing answer: a command that fails with an error code, and one that
// succeeds but prints no VMState line. In both cases the flags set by hand must survive, as no
// answer says nothing about the VM.
TEST_F(Control, PollWithoutAnAnswerKeepsTheFlags) {
    vm.is_online = true;
    vm.is_paused = true;
    flag("registered");
    flag("fail_showvminfo");
    std::string err = quietly([&] { poll_state(vm, true); });
    EXPECT_TRUE(vm.is_online);
    EXPECT_TRUE(vm.is_paused);
    EXPECT_EQ(err, "") << "the state query logs no error";
    tool.respond("echo 'nothing useful'");
    quietly([&] { poll_state(vm, true); });
    EXPECT_TRUE(vm.is_online);
    // This is still the value left by the reset in SetUp, since neither poll gave a state to
    // remember.
    EXPECT_EQ(last_machine_state(), "poweroff");
    EXPECT_FALSE(vmtest::path_exists("vbox_trace.txt")) << "the state query is not traced";
    EXPECT_EQ(lines().back(), "showvminfo kv --machinereadable");
}

TEST_F(Control, PollReadsTheLogTailAndEchoesGuestLines) {
    flag("registered");
    state("running");
    // Relative paths land in the slot, which is the working directory here. The fake's startvm
    // writes its log to the same relative place.
    mkdir("kv", 0755);
    mkdir("kv/Logs", 0755);
    write_file("kv/Logs/VBox.log",
               "00:00:00.019783 Process ID: 1\n00:00:05.000001 VMMDev: Guest Log: hello\n");
    std::string err = quietly([&] { poll_state(vm, false); });
    EXPECT_EQ(vm.exec_log_tail, read_file("kv/Logs/VBox.log"));
    EXPECT_EQ(count_of(err, "Guest Log: hello\n"), 1u);
    // Nothing was added to the log between the two polls, so the guest line must not be echoed
    // again. The first poll prints it once and the second prints none.
    err = quietly([&] { poll_state(vm, false); });
    EXPECT_EQ(count_of(err, "Guest Log:"), 0u);
}

TEST_F(Control, PollReportsAVmProcessThatIsGone) {
    flag("registered");
    state("running");
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    // The child has to be collected before its id is used. A zombie still answers to its process
    // id, so without this wait the VM process would seem to be alive.
    waitpid(gone, nullptr, 0);
    vm.machine_pid = gone;
    // Two rounds show that the report comes with each poll and not just the first, and that the VM
    // stays online both times because the state word, not the process, sets that flag.
    for (int i = 0; i < 2; ++i) {
        std::string err = quietly([&] { poll_state(vm, false); });
        EXPECT_NE(err.find(" Status Report: virtualbox/vboxheadless is no longer running.\n"),
                  std::string::npos);
        EXPECT_TRUE(vm.is_online) << "reported only, no flag changes";
    }
    vm.machine_pid = spawn_sleeper();
    EXPECT_EQ(quietly([&] { poll_state(vm, false); }).find("no longer running"), std::string::npos);
}

// Resuming lowers the VM process to nice value 10 and pausing brings it back to 0. On Linux, going
// from 10 to 0 needs the privilege to raise a priority, so the expectation of 0 holds only where
// the test runs with it.
TEST_F(Control, PauseAndResumeMoveTheFlagAndThePriority) {
    vm.machine_pid = spawn_sleeper();
    // The VM is not paused yet, but the command is sent all the same: resume_machine does not look
    // at the flag first.
    std::string err = quietly([&] { EXPECT_EQ(resume_machine(vm), 0); });
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(vm.machine_pid)), 10);
    EXPECT_NE(err.find(" Lowering VM Process priority.\n"), std::string::npos);
    err = quietly([&] { EXPECT_EQ(pause_machine(vm), 0); });
    EXPECT_TRUE(vm.is_paused);
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(vm.machine_pid)), 0);
    EXPECT_NE(err.find(" Restoring VM Process priority.\n"), std::string::npos);
    quietly([&] { EXPECT_EQ(resume_machine(vm), 0); });
    EXPECT_FALSE(vm.is_paused);
    // The exact list also shows that neither call asks for the state. The paused flag is set from
    // the success of the command alone.
    EXPECT_EQ(lines(), (Lines{"controlvm kv resume", "controlvm kv pause", "controlvm kv resume"}));

    flag("fail_pause");
    int r = 0;
    err = quietly([&] { r = pause_machine(vm); });
    // The code does not fit a signed 32-bit integer, so the controller returns it as the negative
    // number with the same bits, here -2147467259. The cast makes the expected value match.
    EXPECT_EQ(r, static_cast<int32_t>(0x80004005u));
    EXPECT_FALSE(vm.is_paused);
    EXPECT_NE(err.find("Error in pause VM for VM"), std::string::npos);
}

// The fixture sets no machine_pid, so both calls have no process to act on and must do nothing,
// without a message.
TEST_F(Control, PriorityNeedsAProcess) {
    std::string err = quietly([&] {
        lower_process_priority(vm);
        restore_process_priority(vm);
    });
    EXPECT_EQ(err, "");
}

TEST_F(Control, PowerOffOnlyWhenOnlineAndWaitsForTheState) {
    // No VM is registered at this point, so the question finds nothing online. The call still
    // succeeds and prints its opening message, but sends no power-off.
    std::string err = quietly([&] { EXPECT_EQ(power_off(vm), 0); });
    EXPECT_EQ(lines(), Lines{"showvminfo kv --machinereadable"}) << "only the state is asked";
    EXPECT_NE(err.find(" Powering off VM.\n"), std::string::npos);

    // A VM whose flags are out of date is still powered off.
    flag("registered");
    state("running");
    // The flag is wrong on purpose: the tool says running. The power-off must follow the fresh
    // reading, or a VM with an old flag would be left running.
    vm.is_online = false;
    err = quietly([&] { EXPECT_EQ(power_off(vm), 0); });
    EXPECT_TRUE(has_line(lines(), "controlvm kv poweroff"));
    EXPECT_NE(err.find(" Successfully powered off VM.\n"), std::string::npos);

    state("paused");
    quietly([&] { poll_state(vm, false); });
    ASSERT_TRUE(vm.is_online);
    // The state passes through "stopping" for two polls before "poweroff".
    flag("ignore_poweroff");
    // The lines in front count the questions after the power-off. The command writes 0 to "polls";
    // the first and second showvminfo then set the state to stopping and the third sets it to
    // poweroff. The ignore_poweroff file keeps the main script from switching the state at once.
    tool.respond(
        "[ \"$2 $4\" = 'controlvm poweroff' ] && echo 0 > \"$d/polls\"\n"
        "if [ \"$2\" = showvminfo ] && [ -f \"$d/polls\" ]; then\n"
        "  p=$(($(cat \"$d/polls\")+1)); echo $p > \"$d/polls\"\n"
        "  [ $p -le 2 ] && echo stopping > \"$d/state\" || echo poweroff > \"$d/state\"\n"
        "fi\n" +
        std::string(kScriptedTool));
    err = quietly([&] { EXPECT_EQ(power_off(vm), 0); });
    EXPECT_FALSE(vm.is_online);
    EXPECT_NE(err.find(" Successfully powered off VM.\n"), std::string::npos);
    Lines l = lines();
    auto last_off = std::find(l.rbegin(), l.rend(), "controlvm kv poweroff");
    ASSERT_NE(last_off, l.rend());
    // Counting from the end back to the last power-off covers just the questions that came after
    // it: stopping, stopping, poweroff, which makes three.
    EXPECT_EQ(std::count(l.rbegin(), last_off, "showvminfo kv --machinereadable"), 3)
        << "polled until the state left stopping";
}

// A live VM process outweighs a reading of poweroff. The sleeper never ends by itself, so after
// the first question the command is sent anyway, followed by one more question to confirm the
// state.
TEST_F(Control, PowerOffIsSentWhileTheVmProcessLivesWhateverTheReading) {
    flag("registered");
    state("poweroff");
    vm.machine_pid = spawn_sleeper();
    vm.is_online = false;
    std::string err = quietly([&] { EXPECT_EQ(power_off(vm), 0); });
    EXPECT_EQ(lines(), (Lines{"showvminfo kv --machinereadable", "controlvm kv poweroff",
                              "showvminfo kv --machinereadable"}))
        << err;
    EXPECT_NE(err.find(" Successfully powered off VM.\n"), std::string::npos);

    // A process that has ended, or none at all: the reading decides.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    // With an ended process or no process id, a poweroff reading is enough: one question is added
    // to the record and no command.
    for (int pid : {static_cast<int>(gone), 0}) {
        vm.machine_pid = pid;
        size_t before = lines().size();
        quietly([&] { EXPECT_EQ(power_off(vm), 0); });
        EXPECT_EQ(lines().size(), before + 1) << pid;
        EXPECT_EQ(lines().back(), "showvminfo kv --machinereadable");
    }
}

TEST_F(Control, PowerOffOfAVmThatStoppedMeanwhileSucceeds) {
    flag("registered");
    state("running");
    // The VM stops between the reading and the power-off, which the tool
    // then refuses: the VM is off all the same.
    tool.respond(
        "if [ \"$2 $4\" = 'controlvm poweroff' ] && [ \"$(cat \"$d/state\")\" = poweroff ]; then\n"
        "  echo \"VBoxManage: error: Machine 'kv' is not currently running.\"; exit 1\nfi\n" +
        std::string(kScriptedTool) + "[ \"$2\" = showvminfo ] && echo poweroff > \"$d/state\"\n");
    // Starts at a value other than the expected 0, so the result has to come from power_off.
    int r = 1;
    std::string err = quietly([&] { r = power_off(vm); });
    EXPECT_EQ(r, 0) << err;
    EXPECT_FALSE(vm.is_online);
    EXPECT_NE(err.find(" Successfully powered off VM.\n"), std::string::npos) << err;
}

TEST_F(Control, AVmProcessThatEndsWithinAFewSecondsOfTheReadingIsLeftToEnd) {
    flag("registered");
    state("poweroff");
    // The VM process ends a moment after the tool has said "poweroff": a
    // task-second later, well inside the few seconds it is given.
    pid_t ending = fork();
    if (ending == 0) {
        execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(ending, 0);
    // The process is a child of this test, so after the kill it would remain a zombie and still
    // look alive. The thread collects it the moment it ends, as the parent of a real VM process
    // would.
    std::thread reaper([ending] { waitpid(ending, nullptr, 0); });
    char pause[32];
    // The tool sleeps in real time while the controller's clock runs faster, so the pause is
    // scaled: with a speedup of 10, one task-second becomes "0.100" real seconds.
    snprintf(pause, sizeof pause, "%.3f", 1 / clock_speedup());
    // The kill runs in the background with its output sent away, so the tool can answer at once
    // and does not hold its output open until the sleep is over.
    tool.respond("[ \"$2\" = showvminfo ] && ( sleep " + std::string(pause) + "; kill " +
                 std::to_string(ending) + " ) >/dev/null 2>&1 &\n" + kScriptedTool);
    vm.machine_pid = ending;
    vm.is_online = false;
    std::string err = quietly([&] { EXPECT_EQ(power_off(vm), 0); });
    // If the tool never got to kill the process, join would wait for the full 300 seconds. This
    // signal makes sure the thread can finish.
    kill(ending, SIGKILL);
    reaper.join();
    // One question and no power-off: the controller saw the process end within the time it allows
    // and left it at that. Compare the test with the sleeper that does not end, where the command
    // is sent.
    EXPECT_EQ(lines(), Lines{"showvminfo kv --machinereadable"}) << err;
}

TEST_F(Control, PowerOffThatFailsGives148) {
    flag("registered");
    state("running");
    quietly([&] { poll_state(vm, false); });
    flag("fail_poweroff");
    int r = 0;
    std::string err = quietly([&] { r = power_off(vm); });
    EXPECT_EQ(r, RC_EXEC_FAILED);
    EXPECT_NE(err.find(" VM did not power off when requested.\n"), std::string::npos);
    Lines l = lines();
    // A refused power-off is sent once, while a failed snapshot further down is tried six times.
    EXPECT_EQ(std::count(l.begin(), l.end(), "controlvm kv poweroff"), 1) << "not retried";
}

TEST_F(Control, SnapshotIsNamedAfterTheElapsedTimeAndPruned) {
    flag("registered");
    state("running");
    // The fraction is cut off and not rounded, so 1234.9 gives tavro_1234 and not tavro_1235.
    std::string err = quietly([&] { EXPECT_EQ(take_snapshot(vm, 1234.9), 0); });
    // The VM is paused before the snapshot and resumed straight after it, so it stands still only
    // while the snapshot is taken. The state question and the listing come after the resume. The
    // fake reports no snapshots, so the listing leads to no delete command.
    EXPECT_EQ(lines(),
              (Lines{"controlvm kv pause", "snapshot kv take tavro_1234", "controlvm kv resume",
                     "showvminfo kv --machinereadable", "snapshot kv list"}));
    EXPECT_FALSE(vm.is_paused);
    EXPECT_NE(err.find(" Creating new snapshot for VM.\n"), std::string::npos);
    EXPECT_NE(err.find(" Checkpoint completed.\n"), std::string::npos);
}

// After the failure no resume is sent and the paused flag stays true, so the flag still matches
// the VM. A caller that wants it to run on has to resume it.
TEST_F(Control, FailedSnapshotLeavesTheVmPaused) {
    flag("registered");
    flag("fail_take");
    int r = 0;
    std::string err = quietly([&] { r = take_snapshot(vm, 5); });
    EXPECT_EQ(r, static_cast<int32_t>(0x80004005u));
    EXPECT_TRUE(vm.is_paused);
    Lines l = lines();
    EXPECT_FALSE(has_line(l, "controlvm kv resume"));
    // Six is the total number of attempts, counting the first one.
    EXPECT_EQ(std::count(l.begin(), l.end(), "snapshot kv take tavro_5"), 6)
        << "retried as any failure";
    EXPECT_EQ(err.find("Checkpoint completed"), std::string::npos);
}

TEST_F(Control, RevertRestoresTheCurrentSnapshot) {
    std::string err = quietly([&] { EXPECT_EQ(revert_to_snapshot(vm), 0); });
    EXPECT_EQ(lines(), Lines{"snapshot kv restorecurrent"});
    EXPECT_NE(err.find(" Restore from previously saved snapshot.\n"), std::string::npos);
    EXPECT_NE(err.find(" Restore completed.\n"), std::string::npos);
    EXPECT_FALSE(vm.restored_nothing);

    // This answer exits with status 0 and also carries the code 0x80004005. The text
    // RPC_S_SERVER_UNAVAILABLE decides: the result is SERVICE_UNAVAILABLE_ERROR and not the
    // number.
    tool.respond("echo 'VBoxManage: error: lost RPC_S_SERVER_UNAVAILABLE (0x80004005)'");
    int r = 0;
    err = quietly([&] { r = revert_to_snapshot(vm); });
    EXPECT_EQ(r, SERVICE_UNAVAILABLE_ERROR);
    EXPECT_EQ(err.find("Restore completed"), std::string::npos);
    // The record still holds the successful restore from above, so two lines mean one attempt for
    // this call.
    EXPECT_EQ(lines().size(), 2u) << "not retried";
}

// A VM without snapshots answers the restore without restoring anything:
// the start goes on from the disk as it is, and the caller is told, whatever
// result the answer gives.
TEST_F(Control, RestoreOfAVmWithoutSnapshotsRestoresNothing) {
    const struct {
        const char* name;
        const char* answer;
    } cases[] = {
        {"exit status only", "echo 'This machine does not have any snapshots'; exit 1"},
        {"with a code",
         "echo 'This machine does not have any snapshots'; "
         "echo 'VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)'; exit 1"},
    };
    for (const auto& c : cases) {
        // Only the restore is answered by the case; the other commands fall through to the main
        // script, so the launch can go on to a normal start.
        tool.respond(std::string("[ \"$4\" = restorecurrent ] && { ") + c.answer + "; }\n" +
                     kScriptedTool);
        flag("registered");
        // The startvm of the case before left the state at running. Without this line the launch
        // would find a VM left running and power it off first.
        state("poweroff");
        write_file(tool.dir + "/pid", "77");
        // A new controller for each case, so that restored_nothing and the process id cannot carry
        // over from the one before.
        VM_CONTROLLER fresh;
        fresh.machine_name = "kv";
        int r = -1;
        std::string err = quietly([&] { r = launch(fresh, true); });
        EXPECT_EQ(r, 0) << c.name;
        EXPECT_TRUE(fresh.restored_nothing) << c.name;
        EXPECT_EQ(err.find("Restore completed"), std::string::npos) << c.name;
        EXPECT_EQ(lines().back(), "startvm kv --type headless") << c.name;
    }
}

// The diagnosis of a failed start may use only what this start wrote: the
// log of an earlier start, still in place on a restart, does not count.
TEST_F(Control, FailedStartTellsWhetherItWroteALog) {
    const char* const old_log = "00:00:00.01 Process ID: 5\n00:00:01.50 rc=VERR_VMX_NO_VMX\n";
    // Each row gives the log found before the start, what the failing start does to it, and the
    // outcome. Both a replaced log and a longer one count as written by this start. A log that was
    // only moved away does not, and then the tail must be empty, so the VERR_VMX_NO_VMX of the old
    // log is not taken for the cause.
    const struct {
        const char* name;
        bool earlier_log;
        const char* startvm;  // what the failing start does before its error
        bool wrote_log;
        const char* tail_holds;  // "" when the tail must be empty
    } cases[] = {
        {"fresh slot, no log", false, "", false, ""},
        {"earlier log left alone", true, "", false, ""},
        {"log rotated and written", true,
         "mv kv/Logs/VBox.log kv/Logs/VBox.log.1; echo '00:00:00.02 rc=VERR_NO_MEMORY' > "
         "kv/Logs/VBox.log;",
         true, "VERR_NO_MEMORY"},
        {"log rotated, none written", true, "mv kv/Logs/VBox.log kv/Logs/VBox.log.1;", false, ""},
        {"earlier log grown", true, "echo '00:00:09.00 rc=VERR_NO_MEMORY' >> kv/Logs/VBox.log;",
         true, "VERR_NO_MEMORY"},
    };
    for (const auto& c : cases) {
        vmtest::make_directories(slot.slot + "/kv/Logs");
        // Each case begins from a known log: the one left by the previous case is removed, and the
        // old text is written again only where the row asks for it.
        unlink((slot.slot + "/kv/Logs/VBox.log").c_str());
        if (c.earlier_log) write_file(slot.slot + "/kv/Logs/VBox.log", old_log);
        tool.respond(std::string("[ \"$2\" = startvm ] && { ") + c.startvm +
                     " echo 'VBoxManage: error: failed (0x80004005)'; exit 1; }\n" + kScriptedTool);
        flag("registered");
        state("poweroff");
        VM_CONTROLLER fresh;
        fresh.machine_name = "kv";
        int r = 0;
        quietly([&] { r = launch(fresh, false); });
        EXPECT_EQ(r, static_cast<int32_t>(0x80004005u)) << c.name;
        EXPECT_TRUE(fresh.start_attempted) << c.name;
        EXPECT_EQ(fresh.start_wrote_log, c.wrote_log) << c.name;
        EXPECT_NE(fresh.start_output.find("VBoxManage: error: failed (0x80004005)"),
                  std::string::npos)
            << c.name;
        if (c.tail_holds[0] == '\0') {
            EXPECT_EQ(fresh.exec_log_tail, "") << c.name;
        } else {
            EXPECT_NE(fresh.exec_log_tail.find(c.tail_holds), std::string::npos) << c.name;
        }
        // The rotated copy goes too, so a later case does not start with a file that its own row
        // does not mention.
        unlink((slot.slot + "/kv/Logs/VBox.log.1").c_str());
    }
}

// The command line and the message expected for one program version and one limit. A limit of 0
// stands for no throttle and is shown as 1024GB.
struct ThrottleCase {
    const char* version;
    int kilobytes;
    const char* line;
    const char* message;
};

TEST_F(Control, NetworkThrottleByVersion) {
    // The version picks the command. 4.2.0 and 4.3 are expected to use modifyvm, while 4.2.1 and
    // 5.0.0 use bandwidthctl. No limit is written differently too: modifyvm takes a plain 0, and
    // bandwidthctl gets 1024G.
    const ThrottleCase cases[] = {
        {"4.2.0", 0, "modifyvm kv --nicspeed1 0", "(1024GB)"},
        {"4.2.0", 512, "modifyvm kv --nicspeed1 512", "(512KB)"},
        {"4.2.1", 512, "bandwidthctl kv set kv_net --limit 512K", "(512KB)"},
        {"4.3", 64, "modifyvm kv --nicspeed1 64", "(64KB)"},
        {"5.0.0", 0, "bandwidthctl kv set kv_net --limit 1024G", "(1024GB)"},
    };
    for (const ThrottleCase& c : cases) {
        vm.version_text = c.version;
        std::string err = quietly([&] { EXPECT_EQ(set_network_throttle(vm, c.kilobytes), 0); });
        EXPECT_EQ(lines().back(), c.line);
        EXPECT_NE(err.find(std::string(" Setting network throttle for VM. ") + c.message + "\n"),
                  std::string::npos)
            << err;
    }
}

TEST_F(Control, CpuCap) {
    std::string err = quietly([&] { EXPECT_EQ(set_cpu_cap(vm, 75), 0); });
    EXPECT_EQ(lines(), Lines{"controlvm kv cpuexecutioncap 75"});
    EXPECT_NE(err.find(" Setting CPU throttle for VM. (75%)\n"), std::string::npos);
}

TEST_F(Control, ByteCountersAreSummedOverDevices) {
    double bytes = -1;
    EXPECT_EQ(read_bytes_received(vm, bytes), 0);
    // The fake reports 100 bytes for one network device and 250 for the other, and the result is
    // their sum.
    EXPECT_EQ(bytes, 350);
    // Only the call is checked here, not the number, because the fake gives the same ReceiveBytes
    // counters whatever pattern it is asked for.
    EXPECT_EQ(read_bytes_sent(vm, bytes), 0);
    auto calls = tool.calls();
    EXPECT_EQ(calls[0], (std::vector<std::string>{"debugvm", "kv", "statistics", "--pattern",
                                                  "/Devices/*/ReceiveBytes"}));
    EXPECT_EQ(calls[1].back(), "/Devices/*/TransmitBytes");

    // An answer without counters is a success with 0 bytes, so the 350 from before must be
    // overwritten. A failed command is different: the value 7 below has to survive it.
    tool.respond("echo 'no counters'");
    EXPECT_EQ(read_bytes_sent(vm, bytes), 0);
    EXPECT_EQ(bytes, 0);

    flag("fail_debugvm");
    tool.respond(kScriptedTool);
    bytes = 7;
    quietly([&] { EXPECT_NE(read_bytes_received(vm, bytes), 0); });
    EXPECT_EQ(bytes, 7) << "left alone on failure";
}

TEST_F(Control, PeakCpuTimeNeverGoesDown) {
    // The test process itself plays the VM process, since it can use up CPU time that is sure to
    // be measurable.
    vm.machine_pid = getpid();
    // The volatile keeps the compiler from removing the loop, which has no other effect and exists
    // only to use CPU time.
    volatile double sink = 0;
    for (int i = 0; i < 20000000; ++i) sink = sink + i;
    double first = peak_machine_cpu_time(vm);
    EXPECT_GT(first, 0);
    vm.machine_pid = 0;
    // With no process to measure, the call must return the earlier peak exactly, and not 0.
    EXPECT_EQ(peak_machine_cpu_time(vm), first);
}

TEST_F(Control, ExitStatusOfTheVmProcess) {
    int status = -1;
    EXPECT_EQ(machine_exit_status(vm, status), 0);
    EXPECT_EQ(status, 0) << "no process";
    vm.machine_pid = spawn_sleeper();
    // The sleeper has 300 seconds to run, so a call that waited for its end would hold up the
    // test.
    EXPECT_EQ(machine_exit_status(vm, status), 0);
    EXPECT_EQ(status, 0) << "still running: no waiting";
    kill(vm.machine_pid, SIGTERM);
    // A signal takes effect a little later, and asking too early would again give 0. The status
    // read next is in the form used by wait, which the WIFSIGNALED and WTERMSIG macros take apart.
    ASSERT_TRUE(vmtest::wait_until_ended(vm.machine_pid));
    EXPECT_EQ(machine_exit_status(vm, status), 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// The process id is not in the output of startvm. The fake writes it to the VM's log, and
// start_machine has to find it there before it reports success.
TEST_F(Control, StartWaitsForTheProcessIdInTheLog) {
    flag("registered");
    write_file(tool.dir + "/pid", "4242");
    std::string err = quietly([&] { EXPECT_EQ(start_machine(vm), 0); });
    EXPECT_EQ(vm.machine_pid, 4242);
    EXPECT_EQ(lines(), Lines{"startvm kv --type headless"});
    EXPECT_NE(err.find(" Starting VM.\n"), std::string::npos);
    EXPECT_NE(err.find(" Successfully started VM. (PID = '4242')\n"), std::string::npos);

    vm.run_headless = false;
    quietly([&] { start_machine(vm); });
    EXPECT_EQ(lines().back(), "startvm kv");
}

// The state is asked once after each command of the program's own that may
// change it, and then no more while the log shows no change and the VM's
// process lives.
TEST_F(Control, OwnCommandsAreFollowedByOneStateQuestion) {
    flag("registered");
    // The id is that of a live process, because a dead one would give the polls a reason to ask
    // again.
    write_file(tool.dir + "/pid", std::to_string(spawn_sleeper()));
    auto questions = [&] {
        size_t n = 0;
        // The prefix is 11 characters long with its space, and the comparison adds 1 for each
        // matching line and 0 for the rest.
        for (const std::string& line : lines()) n += line.compare(0, 11, "showvminfo ") == 0;
        return n;
    };
    // The cases share one VM and depend on their order. The start comes first, to supply the
    // process id and a running state, and the power-off comes last because afterwards the VM is
    // off and is asked about at each poll. Its 3 are made up of two questions by power_off and one
    // by the poll.
    struct {
        const char* name;
        std::function<void()> command;
        size_t with_next_poll;  // asked by the command and the poll after it
        size_t poll_after;      // asked by the poll after that
    } cases[] = {
        {"start", [&] { start_machine(vm); }, 1, 0},
        {"pause", [&] { pause_machine(vm); }, 1, 0},
        {"resume", [&] { resume_machine(vm); }, 1, 0},
        // It asks itself once it has resumed the VM.
        {"snapshot", [&] { take_snapshot(vm, 10); }, 1, 0},
        {"restore", [&] { revert_to_snapshot(vm); }, 1, 0},
        // The fresh answer it decides on and the one after the command; a
        // VM that is off is asked about at every poll.
        {"poweroff", [&] { power_off(vm); }, 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = questions();
        quietly([&] {
            c.command();
            poll_state(vm, false);
        });
        EXPECT_EQ(questions() - before, c.with_next_poll);
        before = questions();
        quietly([&] { poll_state(vm, false); });
        EXPECT_EQ(questions() - before, c.poll_after);
    }
}

// Without a "pid" file the fake's startvm succeeds and sets the state to running, but writes no
// log. That is not enough: without a process id the start ends in RC_TIMEOUT.
TEST_F(Control, StartWithoutAProcessIdTimesOut) {
    flag("registered");
    int r = 0;
    std::string err = quietly([&] { r = start_machine(vm); });
    EXPECT_EQ(r, RC_TIMEOUT);
    EXPECT_NE(err.find(" VM failed to start.\n"), std::string::npos);
}

TEST_F(Control, FailedStartIsNotRetried) {
    flag("registered");
    flag("fail_startvm");
    int r = 0;
    std::string err = quietly([&] { r = start_machine(vm); });
    EXPECT_EQ(r, static_cast<int32_t>(0x80004005u));
    EXPECT_EQ(lines().size(), 1u);
    EXPECT_NE(err.find("Error in start VM for VM"), std::string::npos);
    EXPECT_NE(err.find(" VM failed to start.\n"), std::string::npos);
}

TEST_F(Control, LaunchStartsARegisteredVm) {
    flag("registered");
    write_file(tool.dir + "/pid", "77");
    vm.machine_ref = "";
    quietly([&] { EXPECT_EQ(launch(vm, false), 0); });
    EXPECT_EQ(vm.machine_ref, "kv");
    // Both questions come before the start. The exact list shows that a registered VM that is off
    // is neither created again nor powered off.
    EXPECT_EQ(lines(), (Lines{"showvminfo kv --machinereadable", "showvminfo kv --machinereadable",
                              "startvm kv --type headless"}));
}

TEST_F(Control, LaunchRegistersTheSettingsFileInTheSlot) {
    mkdir("kv", 0755);
    write_file("kv/kv.vbox", "<VirtualBox/>");
    write_file(tool.dir + "/pid", "77");
    quietly([&] { EXPECT_EQ(launch(vm, false), 0); });
    Lines l = lines();
    EXPECT_TRUE(has_line(l, "registervm " + slot.slot + "/kv/kv.vbox"));
    // Asking about the disk belongs to the path that creates a VM. A settings file in the slot is
    // registered as it stands, so that path is not entered.
    EXPECT_FALSE(has_line(l, "showhdinfo " + slot.slot + "/vm.vdi"));
    EXPECT_EQ(l.back(), "startvm kv --type headless");
}

TEST_F(Control, LaunchCleansAStaleDiskRegistrationAndCreates) {
    flag("disk_registered");
    write_file(tool.dir + "/pid", "77");
    quietly([&] { EXPECT_EQ(launch(vm, false), 0); });
    Lines l = lines();
    // The id u-1 comes from the fake's answer about the disk, which names the old VM that still
    // uses it. That VM has to go before the new one is created.
    size_t stale = index_of(l, "unregistervm u-1 --delete");
    size_t create = index_of(
        l, "createvm --name kv --basefolder " + slot.slot + " --ostype Linux26 --register");
    EXPECT_LT(stale, create);
    // Closes the gap in the check above: if the creation were missing, its index would be l.size()
    // and the first comparison would still pass.
    EXPECT_LT(create, l.size());
    // There is no --delete here, because the new VM needs the disk image. Shutting down uses the
    // same command with --delete.
    EXPECT_TRUE(has_line(l, "closemedium disk " + slot.slot + "/vm.vdi")) << "media kept";
    EXPECT_EQ(vm.machine_ref, "kv");
    EXPECT_EQ(l.back(), "startvm kv --type headless");
}

TEST_F(Control, LaunchCreatesWhenNothingIsRegistered) {
    write_file(tool.dir + "/pid", "77");
    quietly([&] { EXPECT_EQ(launch(vm, false), 0); });
    Lines l = lines();
    // The fake answers the disk question with VBOX_E_FILE_ERROR, which here means that no VM holds
    // the disk, so there is nothing to unregister.
    EXPECT_FALSE(has_line(l, "unregistervm u-1 --delete"));
    EXPECT_LT(index_of(l, "showhdinfo " + slot.slot + "/vm.vdi"),
              index_of(l, "createvm --name kv --basefolder " + slot.slot +
                              " --ostype Linux26 --register"));
    EXPECT_EQ(l.back(), "startvm kv --type headless");
}

TEST_F(Control, LaunchTreatsAFailedQueryAsRegistered) {
    flag("registered");
    // The "asked" file makes only the first question fail; later ones reach the main script. An
    // error other than "not found" does not prove that the VM is missing, so the launch must not
    // go on to create one.
    tool.respond(
        std::string(
            "[ \"$2\" = showvminfo ] && [ ! -f \"$d/asked\" ] && "
            "{ touch \"$d/asked\"; echo 'VBoxManage: error: broken (0x80004005)'; exit 0; }\n") +
        kScriptedTool);
    write_file(tool.dir + "/pid", "77");
    quietly([&] { EXPECT_EQ(launch(vm, false), 0); });
    Lines l = lines();
    EXPECT_FALSE(has_line(l, "showhdinfo " + slot.slot + "/vm.vdi"));
    EXPECT_EQ(l.back(), "startvm kv --type headless");
}

TEST_F(Control, LaunchWithRegisterOnlyStopsAfterCreation) {
    vm.register_only = true;
    int r = 0;
    quietly([&] { r = launch(vm, false); });
    // The result is not 0 although the creation worked, as the next line shows, so a caller that
    // sets register_only has to expect this code.
    EXPECT_EQ(r, RC_FOPEN_FAILED);
    EXPECT_TRUE(vmtest::path_exists(tool.dir + "/registered"));
    EXPECT_FALSE(has_line(lines(), "startvm kv --type headless"));
}

TEST_F(Control, LaunchPassesCreationFailuresOn) {
    flag("fail_createvm");
    int r = 0;
    quietly([&] { r = launch(vm, false); });
    EXPECT_EQ(r, static_cast<int32_t>(0x80004005u));
    EXPECT_FALSE(has_line(lines(), "startvm kv --type headless"));
}

TEST_F(Control, LaunchPowersOffAVmLeftRunningAndRestores) {
    flag("registered");
    state("running");
    write_file(tool.dir + "/pid", "77");
    quietly([&] { EXPECT_EQ(launch(vm, true), 0); });
    Lines l = lines();
    size_t off = index_of(l, "controlvm kv poweroff");
    size_t restore = index_of(l, "snapshot kv restorecurrent");
    size_t start = index_of(l, "startvm kv --type headless");
    // The three comparisons form a chain, off before restore before start before the end of the
    // list, so together they also prove that all three commands were sent.
    EXPECT_LT(off, restore);
    EXPECT_LT(restore, start);
    EXPECT_LT(start, l.size());
}

TEST_F(Control, LaunchGives149WhenTheLeftoverVmStaysOnline) {
    flag("registered");
    state("running");
    flag("fail_poweroff");
    int r = 0;
    quietly([&] { r = launch(vm, false); });
    // For this failure power_off itself gives RC_EXEC_FAILED; launch replaces it with a code of
    // its own and does not start the VM.
    EXPECT_EQ(r, RC_NOT_EXITED);
    EXPECT_FALSE(has_line(lines(), "startvm kv --type headless"));
}

TEST_F(Control, LaunchPassesAFailedRestoreOn) {
    flag("registered");
    flag("fail_restorecurrent");
    int r = 0;
    quietly([&] { r = launch(vm, true); });
    // A restore that fails stops the launch and its code is handed on. A VM that merely has no
    // snapshots is not such a failure, and there the start goes ahead.
    EXPECT_EQ(r, static_cast<int32_t>(0x80004005u));
    EXPECT_FALSE(has_line(lines(), "startvm kv --type headless"));
}

TEST_F(Control, LaunchTurnsARegistrationTimeoutIntoCleanup) {
    // The question hangs far longer than the controller waits. One recorded call shows that the
    // timeout is not retried and that nothing else is tried before RC_NEEDS_CLEANUP is returned.
    tool.respond("[ \"$2\" = showvminfo ] && sleep 300");
    EXPECT_EQ(launch(vm, false), RC_NEEDS_CLEANUP);
    EXPECT_EQ(lines().size(), 1u);
}

TEST_F(Control, ShutDownPowersOffAndRemovesEverything) {
    flag("registered");
    state("running");
    quietly([&] { poll_state(vm, false); });
    quietly([&] { shut_down(vm); });
    Lines l = lines();
    EXPECT_LT(index_of(l, "controlvm kv poweroff"), index_of(l, "unregistervm kv --delete"));
    EXPECT_TRUE(has_line(l, "closemedium disk " + slot.slot + "/vm.vdi --delete"));
    // The fake removes this file only on unregistervm, so its absence proves that the command was
    // sent. The order check above could not show that by itself.
    EXPECT_FALSE(vmtest::path_exists(tool.dir + "/registered"));
}

}  // namespace
