// The command runner against small fake VBoxManage programs.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stddef.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "os/clock.h"
#include "refuse_close_range.h"
#include "test_clock_speedup.h"
#include "tests/vm/vm_test_support.h"
#include "vm/vm_controller.h"
#include "xml/error_codes.h"

using vmtest::count_of;
using vmtest::FakeTool;
using vmtest::read_file;
using vmtest::Slot;

namespace {

// The controller's waits and retry pauses run ten times faster.
KELVORN_TEST_CLOCK_SPEEDUP(10);

// One output text and the value vbm_result_code must give for it. The expected value is signed, so
// a printed code with its top bit set, such as 0x80004005, is written here through a cast and
// compares as a negative number.
struct CodeCase {
    const char* output;
    int32_t expected;
};

// The rules these rows pin down: a code counts when its line begins with the tool's error prefix,
// and the first "(0x" found decides even if no digits follow, so "(0x) here" gives 0 although a
// later line holds 0x80bb0007. A number on a "Details: code" line goes before an earlier plain
// one, and of two such lines the first wins. RPC_S_SERVER_UNAVAILABLE in an error line outranks a
// number beside it.
TEST(ResultCode, DerivedFromTheToolsErrorLines) {
    const CodeCase cases[] = {
        {"", 0},
        {"all fine\n", 0},
        {"VBoxManage: error: ... (0x80bb0007)\n", SESSION_LOCK_ERROR},
        {"VBoxManage: error: (0x80BB0007) then (0x80004005)", SESSION_LOCK_ERROR},
        {"VBoxManage: error: first (0x80004005)\nVBoxManage: error: second (0x80bb0007)\n",
         static_cast<int32_t>(0x80004005u)},
        {"VBoxManage: error: no digits (0x) here\nVBoxManage: error: (0x80bb0007)\n", 0},
        {"VBoxManage: error: no digits (0xzz)", 0},
        {"VBoxManage: error: unclosed (0x80bb0007", SESSION_LOCK_ERROR},
        {"VBoxManage: error: unclosed (0x80bb0007\nnext line (0x1)\n", SESSION_LOCK_ERROR},
        {"VBoxManage: error: small (0x1f)", 0x1f},
        {"VBoxManage: error: code (0x80bb0007) and RPC_S_SERVER_UNAVAILABLE",
         SERVICE_UNAVAILABLE_ERROR},
        {"VBoxManage: error: RPC_S_SERVER_UNAVAILABLE alone", SERVICE_UNAVAILABLE_ERROR},
        {"VBoxManage: error: 0x80bb0007 without parenthesis", 0},
        // Values chosen outside the program, anywhere but in an error line.
        {"error: ... (0x80bb0007)\n", 0},
        {"name=\"tavro_1\"\ndescription=\"vm_task_retry (0x1) of 2\"\nVMState=\"running\"\n", 0},
        {"CfgFile=\"/slots/x (0x2)/tavro_1/tavro_1.vbox\"\n", 0},
        {"description=\"RPC_S_SERVER_UNAVAILABLE\"\n", 0},
        {"Settings file: '/slots/(0x2)/tavro_1.vbox'\n VBoxManage: error: (0x2)\n", 0},
        {"description=\"(0x1)\"\nVBoxManage: error: failed (0x80004005)\n",
         static_cast<int32_t>(0x80004005u)},
        // What the tool prints for the codes the program tells apart.
        {"VBoxManage: error: The machine 'tavro_0123456789abcdef' is already locked for a session "
         "(or being unlocked)\n"
         "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component "
         "MachineWrap, interface IMachine, callee nsISupports\n"
         "VBoxManage: error: Context: \"LockMachine(a->session, LockType_Write)\" at line 641 of "
         "file VBoxManageModifyVM.cpp\n",
         SESSION_LOCK_ERROR},
        {"VBoxManage: error: Could not find a registered machine named 'tavro_0123456789abcdef'\n"
         "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component "
         "VirtualBoxWrap, interface IVirtualBox, callee nsISupports\n"
         "VBoxManage: error: Context: \"FindMachine(Bstr(VMNameOrUuid).raw(), "
         "machine.asOutParam())\" at line 3024 of file VBoxManageInfo.cpp\n",
         static_cast<int32_t>(0x80bb0001u)},
        {"VBoxManage: error: Failed to create the VirtualBox object!\n"
         "VBoxManage: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed "
         "(extended info not available)\n"
         "VBoxManage: error: Most likely, the VirtualBox COM server is not running or failed to "
         "start.\n",
         SERVICE_UNREACHABLE_ERROR},
        {"Waiting for VM \"tavro_1\" to power on...\n"
         "VBoxManage: error: The RPC server is unavailable.\n"
         "VBoxManage: error: Details: code RPC_S_SERVER_UNAVAILABLE (0x800706ba), component "
         "MachineWrap, interface IMachine, callee nsISupports\n",
         SERVICE_UNAVAILABLE_ERROR},
        // A start that failed: the first number is the VM process's exit
        // code, the COM call's own is on the Details line.
        {"VBoxManage: error: The virtual machine 'tavro_1' has terminated unexpectedly during "
         "startup with exit code 1 (0x1)\n"
         "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, "
         "interface IMachine\n"
         "Waiting for VM \"tavro_1\" to power on...\n",
         static_cast<int32_t>(0x80004005u)},
        {"VBoxManage: error: quoted (0x1)\nVBoxManage: error: Details: code X (0x80bb0007)\n"
         "VBoxManage: error: Details: code Y (0x80bb0001)\n",
         SESSION_LOCK_ERROR},
        {"Details: code X (0x80bb0007)\nVBoxManage: error: failed (0x80004005)\n",
         static_cast<int32_t>(0x80004005u)},
        // The service's start race as Linux builds print it: known by its
        // text, since its code is also that of any failed start.
        {"VBoxManage: error: Failed to create the VirtualBox object!\n"
         "VBoxManage: error: Code NS_ERROR_FAILURE (0x80004005) - Operation failed (extended "
         "info not available)\n"
         "VBoxManage: error: Most likely, the VirtualBox COM server is not running or failed to "
         "start.\n",
         SERVICE_UNREACHABLE_ERROR},
        {"VBoxManage: error: Failed to create the VirtualBox object!\n"
         "VBoxManage: error: Code NS_ERROR_FAILURE (0x80004005) - Operation failed\n",
         static_cast<int32_t>(0x80004005u)},
        {"description=\"Failed to create the VirtualBox object! the VirtualBox COM server is not "
         "running or failed to start\"\nVBoxManage: error: Details: code NS_ERROR_FAILURE "
         "(0x80004005)\n",
         static_cast<int32_t>(0x80004005u)},
    };
    // The output text is streamed as the failure message, because the rows have no names and the
    // text is what tells them apart.
    for (const CodeCase& c : cases) {
        EXPECT_EQ(vbm_result_code(c.output), c.expected) << c.output;
    }
    // Pins the named constants to their signed values, since the table above uses the names and
    // would not notice a changed constant in full. For example 0x80bb0007 is 2159738887 unsigned,
    // and less 4294967296 it is -2135228409, the number that logs and traces show.
    EXPECT_EQ(SESSION_LOCK_ERROR, -2135228409);
    EXPECT_EQ(SERVICE_UNREACHABLE_ERROR, -2146959355);
    // 0x800706ba as a signed number. The table reaches this constant by the name
    // RPC_S_SERVER_UNAVAILABLE, so this line ties it to the number the tool prints beside that
    // name.
    EXPECT_EQ(SERVICE_UNAVAILABLE_ERROR, -2147023174);
}

// The wait status of a child that ends as `end` says.
int wait_status_of(void (*end)(int), int value) {
    // A real child supplies the status, so the tests use the system's own encoding instead of
    // building one by hand. `end` must not return: the child would otherwise go on as a second
    // copy of the test program.
    pid_t child = fork();
    if (child == 0) end(value);
    // Stays -1 if waitpid fails, which is not the status of a clean exit.
    int status = -1;
    waitpid(child, &status, 0);
    return status;
}

// Uses _exit, not exit, so that the forked copy neither runs the test program's exit handlers nor
// flushes its buffered output a second time.
[[noreturn]] void exit_with(int code) {
    _exit(code);
}

[[noreturn]] void killed_by(int sig) {
    // An ignored or handled signal would not end the process, so the default action is put back
    // first. For SIGKILL this call fails without effect, since its action cannot be changed, and
    // raise works all the same.
    signal(sig, SIG_DFL);
    raise(sig);
    // Reached when the signal did not end the process; 99 then shows up as a wrong result in the
    // comparison instead of passing for a death by signal.
    _exit(99);
}

// A printed code comes first. Without one the result follows the wait status: exit code 2 gives
// -2, and death by a signal gives -(128 + signal), so SIGKILL, which is 9, gives -137. An exit
// code of 0 without a printed code gives 0, whatever else the tool wrote.
TEST(ResultCode, AFailureWithoutACodeGivesTheNegatedExitStatus) {
    // Has a line with the tool's error prefix but no "(0x" number in it, so the result has to come
    // from the exit status.
    const char* const usage =
        "Oracle VirtualBox Command Line Management Interface Version 7.2.22\n"
        "VBoxManage: error: Unknown option: --sataportcount\nUsage:\n  storagectl ...\n";
    const struct {
        const char* output;
        // The raw status as waitpid stores it, not the exit code: on Linux an exit with 1 is 256
        // here. The failure message below prints this raw number too.
        int status;
        int32_t expected;
    } cases[] = {
        {"all fine\n", wait_status_of(exit_with, 0), 0},
        {usage, wait_status_of(exit_with, 1), -1},
        {usage, wait_status_of(exit_with, 2), -2},
        {"This machine does not have any snapshots\n", wait_status_of(exit_with, 1), -1},
        {"sh: 1: VBoxManage: not found\n", wait_status_of(exit_with, 127), -127},
        {"", wait_status_of(killed_by, SIGKILL), -(128 + SIGKILL)},
        // A printed code says more than the status, whatever the status.
        {"VBoxManage: error: Details: code X (0x80bb0007)\n", wait_status_of(exit_with, 1),
         SESSION_LOCK_ERROR},
        {"VBoxManage: error: Details: code X (0x80bb0007)\n", wait_status_of(exit_with, 0),
         SESSION_LOCK_ERROR},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vbm_attempt_result(c.output, c.status), c.expected) << c.output << c.status;
    }
}

// A line qualifies by its very first characters. A leading space or the prefix in mid-line rules
// it out, the text after an error line does not inherit its standing, and a last line without a
// line break still counts.
TEST(ResultCode, OnlyTheToolsErrorLinesAreSearched) {
    const char* const needle = "VBOX_E_OBJECT_NOT_FOUND";
    const struct {
        const char* output;
        bool found;
    } cases[] = {
        {"VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n", true},
        {"name=\"kv\"\nVBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND", true},
        {"description=\"VBOX_E_OBJECT_NOT_FOUND\"\n", false},
        {"In use by VMs:  x VBoxManage: error: VBOX_E_OBJECT_NOT_FOUND (UUID: 1)\n", false},
        {" VBoxManage: error: VBOX_E_OBJECT_NOT_FOUND\n", false},
        {"VBoxManage: error: Could not find\nVBOX_E_OBJECT_NOT_FOUND\n", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vbm_error_lines_contain(c.output, needle), c.found) << c.output;
    }
}

// The command passes through a shell on its way to the tool, so the values cover what a shell
// would split, expand, run or drop: the empty string, blanks, both kinds of quotes, command
// substitution, a separator, a line break, a pattern and a variable.
TEST(ShellQuote, EveryValueArrivesAsOneLiteralArgument) {
    Slot slot;
    FakeTool tool(slot);
    const std::string values[] = {
        "",           "plain",          "two words",     "it's",
        "say \"hi\"", "$(touch pwned)", "`touch pwned`", "a; touch pwned",
        "tab\there",  "new\nline",      "back\\slash",   "'",
        "*",          "$HOME",
    };
    std::string command = "showvminfo";
    for (const std::string& v : values) command += " " + shell_quote(v);
    std::string output;
    EXPECT_EQ(vbm_popen(command, output, "quoting", true, false, 45, false), 0);
    auto calls = tool.calls();
    ASSERT_EQ(calls.size(), 1u);
    // One entry stands before the values in the recorded call, so the 14 values make 15 entries
    // and value i is found at i + 1. A lost empty argument or a split blank changes the size,
    // which is why it is checked before the entries are indexed.
    ASSERT_EQ(calls[0].size(), 1 + sizeof values / sizeof values[0]);
    for (size_t i = 0; i < sizeof values / sizeof values[0]; ++i) {
        EXPECT_EQ(calls[0][i + 1], values[i]) << i;
    }
    // Three of the values would create this file if the shell ran them, even where the argument
    // itself still looked right.
    EXPECT_FALSE(vmtest::path_exists(slot.slot + "/pwned"));
}

// The three short lines must come back in the order written although the middle one goes to
// standard error, which shows that both streams share one channel. The long part is about 100 KB,
// more than a pipe holds by default on Linux, so a runner that waited for the exit before reading
// would block the tool.
TEST(Capture, MergesStandardErrorAndKeepsLongOutput) {
    Slot slot;
    FakeTool tool(slot);
    tool.respond(
        "echo out-one; echo err-one >&2; echo out-two\n"
        "i=0; while [ $i -lt 2000 ]; do echo line-$i-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx;"
        " i=$((i+1)); done\nexit 3\n");
    std::string output;
    int r = vbm_capture("VBoxManage -q list vms", output, 45);
    EXPECT_EQ(r, -3) << "a failure without a code gives the negated exit status";
    EXPECT_EQ(output.find("out-one\nerr-one\nout-two\n"), 0u);
    EXPECT_NE(output.find("line-1999-"), std::string::npos);
    // Three short lines and the 2000 numbered ones, so a lost or doubled line shows in the count.
    EXPECT_EQ(count_of(output, "\n"), 2003u);
}

TEST(Capture, ClearsOutputFirst) {
    Slot slot;
    FakeTool tool(slot);
    tool.respond("echo fresh");
    // Old text in the caller's string, which would stand before "fresh" if the runner appended to
    // what it was given.
    std::string output = "stale text";
    vbm_capture("VBoxManage -q list vms", output, 45);
    EXPECT_EQ(output, "fresh\n");
}

// The process is gone: killed and, once its parent is gone, reaped by init;
// allows it a moment.
bool process_ends(int pid) {
    // Looks up to 500 times at intervals of 10 ms, about five seconds. The pid must be positive,
    // because kill with 0 addresses the caller's own process group and would succeed for as long
    // as the test runs; callers assert this first.
    for (int i = 0; i < 500; ++i) {
        // Signal 0 delivers nothing and just asks whether the process exists. A zombie still
        // answers it, so the state letter in /proc, which follows the closing parenthesis of the
        // program name, is read as well and Z counts as ended.
        if (kill(pid, 0) != 0 ||
            read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z") != std::string::npos)
            return true;
        usleep(10000);
    }
    return false;
}

// Killing the tool alone would leave its background sleep running, so both pids are written to
// files for the check. The scripted `wait` keeps the tool itself alive until it is killed.
TEST(Capture, TimeoutKillsTheWholeProcessGroup) {
    Slot slot;
    FakeTool tool(slot);
    // The tool and a child of its own both hang; both must be gone after.
    tool.respond("sleep 300 & echo $! > \"$d/child\"; echo $$ > \"$d/tool\"; echo started; wait");
    std::string output;
    // Taken from the sped-up clock, the same one the time-out of 3 is counted on, so the call
    // lasts about 0.3 real seconds. The lower bound of 2.9 leaves a little room for rounding.
    double start = wall_clock();
    int r = vbm_capture("VBoxManage -q startvm x", output, 3);
    double elapsed = wall_clock() - start;
    EXPECT_EQ(r, RC_TIMEOUT);
    EXPECT_GE(elapsed, 2.9);
    EXPECT_EQ(output, "started\n");
    for (const char* who : {"child", "tool"}) {
        int pid = atoi(read_file(tool.dir + "/" + who).c_str());
        // A missing or empty pid file gives 0 here and stops the test before process_ends is asked
        // about the test's own process group.
        ASSERT_GT(pid, 0) << who;
        EXPECT_TRUE(process_ends(pid)) << who;
    }
}

// The end of the output is not the end of the tool: one that closes its
// output and goes on running is held to the time-out all the same.
TEST(Capture, TimeoutHoldsAfterTheToolClosesItsOutput) {
    Slot slot;
    FakeTool tool(slot);
    // After `exec` the pipe has no writer left and reads as ended, while the tool sleeps on for 60
    // real seconds. The wait for the exit therefore needs the deadline just as the reading does; 2
    // on the sped-up clock is 0.2 real seconds.
    tool.respond("echo $$ > \"$d/tool\"; echo closing; exec >/dev/null 2>&1; sleep 60");
    std::string output;
    int r = vbm_capture("VBoxManage -q controlvm x poweroff", output, 2);
    EXPECT_EQ(r, RC_TIMEOUT);
    EXPECT_EQ(output, "closing\n");
    int pid = atoi(read_file(tool.dir + "/tool").c_str());
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_ends(pid));
}

// A tool never outlives the task that started it: left behind, it would act
// on the VM of the task's next run.
TEST(Capture, TheToolDiesWithTheTask) {
    Slot slot;
    FakeTool tool(slot);
    // The pid is written under another name and then renamed, so the polling loop below cannot
    // read a half-written number. `exec` makes the sleep take over that pid, so the process
    // checked later is the one that hangs.
    tool.respond("echo $$ > \"$d/tool.new\"; mv \"$d/tool.new\" \"$d/tool\"; exec sleep 300");
    // A forked child plays the task, so that it can be killed while the test lives on to look at
    // the tool.
    pid_t task = fork();
    ASSERT_GE(task, 0);
    if (task == 0) {
        std::string output;
        // A time-out of 0 keeps the runner's own time limit out of the picture: within this test
        // it is the death of the task that has to end the tool.
        vbm_capture("VBoxManage -q controlvm x poweroff", output, 0);
        _exit(0);
    }
    int pid = 0;
    // Waits up to about 30 seconds for the tool to report its pid. Killing the task before the
    // tool runs would prove nothing.
    for (int i = 0; i < 3000 && pid <= 0; ++i) {
        pid = atoi(read_file(tool.dir + "/tool").c_str());
        if (pid <= 0) usleep(10000);
    }
    // SIGKILL leaves the task no chance to clean up, so whatever ends the tool must have been
    // arranged before this moment. The task is reaped before the assertion, which may leave the
    // function.
    kill(task, SIGKILL);
    waitpid(task, nullptr, 0);
    ASSERT_GT(pid, 0);
    bool ended = process_ends(pid);
    // Ends a tool that outlived its task before the failure is reported, so that it does not sleep
    // on for five minutes after the test.
    if (!ended) kill(pid, SIGKILL);
    EXPECT_TRUE(ended);
}

// Without close_range every descriptor the task holds is still closed in the
// tool, however high its number: above the limit on descriptors (lowered
// after it was opened) and, where the hard limit can be raised, above 65536.
TEST(Capture, EveryDescriptorIsClosedWithoutCloseRange) {
    Slot slot;
    FakeTool tool(slot);
    // The first lies below the lowered soft limit of 1024, the second above it, and the third
    // above 65536, where a loop with a fixed upper bound would stop.
    const int numbers[] = {700, 5000, 70000};
    std::string check;
    // Builds one shell test for each number, which prints for example "open-700" if the tool still
    // has that descriptor. The final "checked" shows that the script ran to its end, so silence
    // about the numbers means something.
    for (int fd : numbers) {
        check += "[ -e /proc/$$/fd/" + std::to_string(fd) + " ] && echo open-" +
                 std::to_string(fd) + "; ";
    }
    tool.respond(check + "echo checked");
    std::string report = slot.root + "/report";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The work is done in a child because it changes limits and refuses a system call for the
    // whole process, and the other tests must not inherit that.
    if (child == 0) {
        // Exit code 3 is kept for this case, and the parent turns it into a skipped test instead
        // of a failed one.
        if (!refuse_close_range()) _exit(3);
        struct rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        struct rlimit high = {70001, 70001};
        if (limit.rlim_max < 70001 && setrlimit(RLIMIT_NOFILE, &high) == 0) limit = high;
        int fd = open("/dev/null", O_RDONLY);  // deliberately inheritable
        std::string opened;
        for (int number : numbers) {
            // dup2 leaves the copy open across exec, so the runner itself has to close it. A
            // number the system refuses is left out of the report.
            if (dup2(fd, number) == number) opened += " " + std::to_string(number);
        }
        // Lowering the limit does not close descriptors already open above it. A runner that
        // closed just the numbers below the current limit would leave 5000 open in the tool.
        limit.rlim_cur = 1024;
        setrlimit(RLIMIT_NOFILE, &limit);
        std::string output;
        int r = vbm_capture("VBoxManage -q list vms", output, 45);
        // Failed expectations in a forked child would not reach the parent's test result, so the
        // findings go into a file that the parent reads.
        FILE* f = fopen(report.c_str(), "w");
        if (f) {
            fprintf(f, "opened:%s\nresult: %d\n%s", opened.c_str(), r, output.c_str());
            fclose(f);
        }
        _exit(0);
    }
    int raw = 0;
    waitpid(child, &raw, 0);
    ASSERT_TRUE(WIFEXITED(raw));
    if (WEXITSTATUS(raw) == 3) GTEST_SKIP() << "no seccomp filter can be set here";
    std::string text = read_file(report);
    // Makes sure the lower two numbers really were open, as otherwise their absence in the tool
    // would prove nothing. The text may go on with 70000, which is not required.
    EXPECT_NE(text.find("opened: 700 5000"), std::string::npos) << text;
    EXPECT_NE(text.find("result: 0\nchecked\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("open-"), std::string::npos) << text;
}

// The tool needs 0.3 real seconds, which is 3 on the sped-up clock. A time-out of 0 must not be
// taken as one that has already run out.
TEST(Capture, ZeroTimeoutWaitsForTheTool) {
    Slot slot;
    FakeTool tool(slot);
    tool.respond("sleep 0.3; echo done");
    std::string output;
    EXPECT_EQ(vbm_capture("VBoxManage -q startvm x", output, 0), 0);
    EXPECT_EQ(output, "done\n");
}

TEST(Capture, DaemonHoldingTheOutputDoesNotHoldTheCall) {
    Slot slot;
    FakeTool tool(slot);
    // A service the tool starts keeps its standard output open and prints a
    // line 6 real seconds after the tool has ended: past the short drain
    // that follows the tool's end (real seconds, whatever the speed-up),
    // long before a drain of half a minute would end.
    tool.respond("(sleep 6; echo late; exec sleep 600) & echo $! > \"$d/daemon\"; echo done");
    std::string output;
    int r = vbm_capture("VBoxManage -q startvm x", output, 0);
    int daemon = atoi(read_file(tool.dir + "/daemon").c_str());
    ASSERT_GT(daemon, 0);
    // Asked before the daemon is killed below: after a normal end of the tool the runner must
    // leave processes it started running, unlike after a time-out, where the whole group is
    // killed.
    bool daemon_ran_on = kill(daemon, 0) == 0;
    // Done ahead of the expectations, which do not stop the test, so the daemon is gone whatever
    // they find.
    kill(daemon, SIGKILL);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(output, "done\n") << "returns once the tool itself has ended and the drain is over";
    EXPECT_TRUE(daemon_ran_on);
}

TEST(Capture, NoDescriptorOfTheTaskLeaksIntoTheTool) {
    Slot slot;
    FakeTool tool(slot);
    std::string marker = slot.slot + "/open-marker";
    int fd = open(marker.c_str(), O_CREAT | O_RDWR, 0600);  // deliberately inheritable
    ASSERT_GE(fd, 0);
    // `$$` is the shell that runs the script, so the listing shows the descriptors of the tool and
    // not those of `ls`. The long format prints link targets, which would reveal the marker's path
    // under whatever number it was open.
    tool.respond("ls -l /proc/$$/fd/");
    std::string output;
    vbm_capture("VBoxManage -q list vms", output, 45);
    close(fd);
    // The heading that `ls -l` prints. Without it an empty or failed listing would pass the next
    // check.
    EXPECT_NE(output.find("total"), std::string::npos) << output;
    EXPECT_EQ(output.find("open-marker"), std::string::npos) << output;
}

TEST(Capture, TheToolGetsNoInput) {
    Slot slot;
    FakeTool tool(slot);
    // A task input that never ends: a tool reading it would block forever.
    int never[2];
    // The write end stays open in the test process, so a read from this pipe meets neither data
    // nor an end of file.
    ASSERT_EQ(pipe(never), 0);
    int saved_stdin = dup(STDIN_FILENO);
    // Replaces the standard input of the whole test process, so the old one is duplicated first
    // and put back before the results are checked.
    dup2(never[0], STDIN_FILENO);
    tool.respond("cat; echo after");
    std::string output;
    int r = vbm_capture("VBoxManage -q list vms", output, 20);
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);
    close(never[0]);
    close(never[1]);
    EXPECT_EQ(r, 0);
    // `cat` added nothing and ended at once, so the tool saw an empty input, not the pipe.
    EXPECT_EQ(output, "after\n");
}

// The tool gets SIGPIPE at its default whatever the task does with it; what
// else the task ignores stays ignored, as across any exec.
TEST(Capture, TheToolStartsWithACleanSignalState) {
    Slot slot;
    FakeTool tool(slot);
    // Ignoring is used because it survives exec, whereas a handler is reset to the default there.
    // Both signals are ignored in the task, and the tool must differ in SIGPIPE alone.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_pipe, old_hup;
    sigaction(SIGPIPE, &ignore, &old_pipe);
    sigaction(SIGHUP, &ignore, &old_hup);

    tool.respond("grep -E '^SigIgn:' /proc/$$/status");
    std::string output;
    int r = vbm_capture("VBoxManage -q list vms", output, 45);

    // The old actions return before the first assertion, since a failed ASSERT leaves the function
    // and the other tests would run with both signals ignored.
    sigaction(SIGPIPE, &old_pipe, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
    EXPECT_EQ(r, 0);
    size_t at = output.find("SigIgn:");
    ASSERT_NE(at, std::string::npos) << output;
    // Skips the seven characters of "SigIgn:"; strtoull passes over the blank that follows and
    // reads the mask as hex. Signal n has bit n - 1, so SIGPIPE, 13 on Linux, is 0x1000 and
    // SIGHUP, 1, is 0x1.
    unsigned long long ignored_mask = strtoull(output.c_str() + at + 7, nullptr, 16);
    EXPECT_EQ(ignored_mask & (1ull << (SIGPIPE - 1)), 0u) << output;
    EXPECT_NE(ignored_mask & (1ull << (SIGHUP - 1)), 0u) << output;
}

// Does nothing, but has to exist: the default action of SIGALRM would end the test program, and an
// ignored signal would not interrupt a system call.
void on_alarm(int) {}

TEST(Capture, SurvivesTheIntervalTimerSignal) {
    Slot slot;
    FakeTool tool(slot);
    struct sigaction action = {};
    action.sa_handler = on_alarm;  // no SA_RESTART: reads see EINTR
    struct sigaction old_action;
    sigaction(SIGALRM, &action, &old_action);
    // Fires every 100 ms. The tool sleeps twice for 0.35 seconds, so several signals arrive while
    // the runner waits for output, and an interrupted read must not be taken for the end of it.
    struct itimerval every = {{0, 100000}, {0, 100000}};
    struct itimerval old_timer;
    setitimer(ITIMER_REAL, &every, &old_timer);

    tool.respond(
        "echo one; sleep 0.35; echo two; sleep 0.35; echo 'VBoxManage: error: (0x80004005)'");
    std::string output;
    int r = vbm_capture("VBoxManage -q list vms", output, 0);

    // Signals more often than the runner's own wake-ups do not defeat the
    // time-out.
    struct itimerval often = {{0, 30000}, {0, 30000}};
    // Now every 30 ms against a time-out of 0.2 real seconds. A wait that began anew after each
    // interruption would not run out, so the time has to be measured against a fixed deadline.
    setitimer(ITIMER_REAL, &often, nullptr);
    tool.respond("sleep 300");
    std::string hung;
    int hung_result = vbm_capture("VBoxManage -q list vms", hung, 2);

    // Timer first, then the action: in the opposite order a late SIGALRM could meet the default
    // action and end the test program.
    setitimer(ITIMER_REAL, &old_timer, nullptr);
    sigaction(SIGALRM, &old_action, nullptr);
    EXPECT_EQ(output, "one\ntwo\nVBoxManage: error: (0x80004005)\n");
    EXPECT_EQ(r, static_cast<int32_t>(0x80004005u));
    EXPECT_EQ(hung_result, RC_TIMEOUT);
}

// Exhausts the descriptors so that no pipe can be made, then runs a command.
void run_without_descriptors() {
    // Leaves room for 16 descriptors, so the loop below needs few rounds. It ends when open fails
    // because the table is full, which leaves nothing for a pipe.
    struct rlimit few = {16, 16};
    setrlimit(RLIMIT_NOFILE, &few);
    while (open("/dev/null", O_RDONLY) >= 0) {
    }
    // Filled beforehand, so the check below also shows that the output is cleared when the command
    // cannot be started.
    std::string output = "x";
    int r = vbm_capture("VBoxManage -q list vms", output, 45);
    // The exit code carries the verdict to the parent, which looks for 0 and for the message with
    // errno 24, EMFILE on Linux.
    _exit(r == RC_FOPEN_FAILED && output.empty() ? 0 : 1);
}

TEST(Capture, ShellThatCannotStartGives108) {
    // In a child process, so that the limit does not reach other tests.
    EXPECT_EXIT(run_without_descriptors(), ::testing::ExitedWithCode(0),
                "vbm_popen popen failed! errno = 24");
}

// Tests of vbm_popen, which adds retries, notes, the error block and the trace to a single
// capture. `slot` is declared before `tool` because members are built in that order and the tool
// is built from the slot.
class Popen : public ::testing::Test {
  protected:
    Slot slot;
    FakeTool tool{slot};

    // Stores the arguments in a member because vbm_popen rewrites the string it is given. The item
    // name "test item" is what the error block prints, and the time-out of 45 lasts 4.5 real
    // seconds for one attempt.
    int run(const std::string& args, bool log_error, bool retry, bool trace) {
        command = args;
        return vbm_popen(command, output, "test item", log_error, retry, 45, trace);
    }

    // The number of runs since the tool was made. It carries on when respond() sets a new script,
    // and so does `$n` inside the scripts, so later expectations add to earlier counts.
    int calls() const { return atoi(read_file(tool.dir + "/count").c_str()); }

    // Gaps between attempts in the controller's (scaled) seconds.
    std::vector<double> gaps() const {
        // The recorded times are real ones, so a difference of 0.1 seconds counts as 1 at a
        // speed-up of 10. Six runs give five gaps, and a gap between two separate vbm_popen calls
        // is in the list as well.
        std::vector<double> t = tool.times();
        std::vector<double> result;
        for (size_t i = 1; i < t.size(); ++i) result.push_back((t[i] - t[i - 1]) * clock_speedup());
        return result;
    }

    std::string command, output;
};

TEST_F(Popen, SuccessRunsOnceAndRewritesTheCommand) {
    tool.respond("echo 7.0.14r161095");
    testing::internal::CaptureStderr();
    EXPECT_EQ(run("--version", true, true, false), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The caller's string comes back with the program name and -q in front, so it can be printed
    // as the command that really ran.
    EXPECT_EQ(command, "VBoxManage -q --version");
    EXPECT_EQ(output, "7.0.14r161095\n");
    EXPECT_EQ(calls(), 1);
}

TEST_F(Popen, SessionLockRetriesWithDoublingDelaysAndOneErrorBlock) {
    tool.respond("echo 'VBoxManage: error: locked (0x80bb0007)'");
    testing::internal::CaptureStderr();
    // The retry flag is false and the command still runs six times: a session lock is retried on
    // its own account. Five pauses of 1, 2, 4, 8 and 16 seconds make 31, about 3.1 real seconds.
    int r = run("controlvm vm pause", true, false, true);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, SESSION_LOCK_ERROR);
    EXPECT_EQ(calls(), 6);
    std::vector<double> g = gaps();
    ASSERT_EQ(g.size(), 5u);
    const double expected[] = {1, 2, 4, 8, 16};
    // The 0.05 allows for rounding of the times. The sum has an upper bound of 46 below, which
    // leaves 15 scaled seconds for starting the six processes.
    for (size_t i = 0; i < 5; ++i) EXPECT_GE(g[i], expected[i] - 0.05) << i;
    EXPECT_LT(g[0] + g[1] + g[2] + g[3] + g[4], 31 + 15);

    const std::string notes =
        "\nNotes:\n\n"
        "Another VirtualBox management application has locked the session for\n"
        "this VM. TAVRO cannot properly monitor this VM\n"
        "and so this job will be aborted.\n\n";
    // The note follows the last attempt's text once, not once for each of the six failures, and it
    // becomes part of what the caller receives.
    EXPECT_EQ(output, "VBoxManage: error: locked (0x80bb0007)\n" + notes);
    EXPECT_EQ(count_of(err, "Error in test item for VM: -2135228409\n"), 1u) << err;
    EXPECT_NE(err.find("Error in test item for VM: -2135228409\nCommand:\nVBoxManage -q "
                       "controlvm vm pause\nOutput:\n" +
                       output + "\n"),
              std::string::npos)
        << err;
    // The trace gets a record for each attempt while the task's log gets a single block for the
    // final result.
    EXPECT_EQ(count_of(read_file("vbox_trace.txt"), "Exit Code: -2135228409\n"), 6u);
}

// The tool's answer is outside text: quoted in the task's log, it can
// neither move the cursor, hide a line, nor pass a line off as the program's.
TEST_F(Popen, ErrorBlockQuotesTheToolsAnswerAsPlainText) {
    tool.respond(
        "printf 'VBoxManage: error: bad\\033[2J\\rhidden (0x80004005)\\n"
        "2026-12-26 00:04:44 (1): Successfully started VM.\\n'; exit 1");
    testing::internal::CaptureStderr();
    EXPECT_NE(run("modifyvm vm --cpus 2", true, false, false), 0);
    std::string err = testing::internal::GetCapturedStderr();
    // The escape character and the carriage return each turn into a question mark. The line that
    // imitates a log entry is kept but starts with a space, which sets it apart from a real one.
    EXPECT_NE(err.find("Output:\nVBoxManage: error: bad?[2J?hidden (0x80004005)\n"
                       " 2026-12-26 00:04:44 (1): Successfully started VM.\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find('\033'), std::string::npos);
    EXPECT_EQ(err.find('\r'), std::string::npos);
}

TEST_F(Popen, NotesForBothTransientCodesAreAppendedOnceEach) {
    tool.respond(
        "case $n in 1|3) echo 'VBoxManage: error: x (0x80bb0007)';; 2|4) echo 'VBoxManage: error: "
        "y (0x80080005)';; *) echo ok;; "
        "esac");
    testing::internal::CaptureStderr();
    EXPECT_EQ(run("list vms", true, false, false), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(calls(), 5);
    EXPECT_EQ(output, "ok\n") << "no notes after a success";

    // `$n` goes on from the five runs above, so this call covers 6 to 11: the lock at 6 and 8, the
    // unreachable service at the others. Run 11 decides the result, while the notes cover both
    // codes met on the way.
    tool.respond(
        "case $n in 6|8) echo 'VBoxManage: error: x (0x80bb0007)';; *) echo 'VBoxManage: error: y "
        "(0x80080005)';; esac");
    testing::internal::CaptureStderr();
    EXPECT_EQ(run("list vms", true, false, false), SERVICE_UNREACHABLE_ERROR);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls(), 11);
    EXPECT_EQ(count_of(output, "Another VirtualBox management"), 1u);
    EXPECT_EQ(count_of(output,
                       "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
                       "be reinstalled.\n\n"),
              1u);
    EXPECT_LT(output.find("Another VirtualBox"), output.find("Unable to communicate"));
}

TEST_F(Popen, OtherFailureWithoutRetryRunsOnce) {
    tool.respond("echo 'VBoxManage: error: fail (0x80004005)'");
    testing::internal::CaptureStderr();
    EXPECT_EQ(run("modifyvm vm --usb off", false, false, false), static_cast<int32_t>(0x80004005u));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "log_error false writes nothing";
    EXPECT_EQ(calls(), 1);
    EXPECT_EQ(output, "VBoxManage: error: fail (0x80004005)\n");
}

// With the retry flag set, a plain failure gets the same six attempts but a constant pause. Five
// pauses of one second stay well below the limit of 15, which doubling to 31 would pass.
TEST_F(Popen, OtherFailureWithRetrySleepsOneSecondEachTime) {
    tool.respond("echo 'VBoxManage: error: fail (0x80004005)'");
    testing::internal::CaptureStderr();
    EXPECT_EQ(run("modifyvm vm --cpus 2", true, true, false), static_cast<int32_t>(0x80004005u));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls(), 6);
    std::vector<double> g = gaps();
    ASSERT_EQ(g.size(), 5u);
    double total = 0;
    for (double gap : g) {
        EXPECT_GE(gap, 0.95);
        total += gap;
    }
    EXPECT_LT(total, 15) << "the delay must not double for plain failures";
    EXPECT_EQ(output, "VBoxManage: error: fail (0x80004005)\n") << "no notes for plain failures";
    EXPECT_EQ(count_of(err, "Error in test item for VM: -2147467259"), 1u);
}

TEST_F(Popen, RetryEndsAtTheFirstSuccess) {
    // Runs 1 and 2 fail and run 3 succeeds. The output is then that of the third run alone,
    // without error text from the first two.
    tool.respond(
        "if [ $n -lt 3 ]; then echo 'VBoxManage: error: bad (0x80004005)'; else echo good; fi");
    EXPECT_EQ(run("list vms", true, true, false), 0);
    EXPECT_EQ(calls(), 3);
    EXPECT_EQ(output, "good\n");
}

TEST_F(Popen, TraceRecordsEveryAttempt) {
    tool.respond(
        "if [ $n -lt 2 ]; then echo 'VBoxManage: error: busy (0x80bb0007)'; else echo fine; fi");
    EXPECT_EQ(run("snapshot 'my vm' list", false, false, true), 0);
    // The replay file holds the bare command once for each attempt, so two lines here: the failed
    // one and its repeat.
    EXPECT_EQ(read_file("vbox_replay.txt"),
              "VBoxManage -q snapshot 'my vm' list\nVBoxManage -q snapshot 'my vm' list\n");
    std::string trace = read_file("vbox_trace.txt");
    size_t first = trace.find(
        "\nCommand: VBoxManage -q snapshot 'my vm' list\nExit Code: "
        "-2135228409\nOutput:\nVBoxManage: error: busy (0x80bb0007)\n\n");
    size_t second = trace.find(
        "\nCommand: VBoxManage -q snapshot 'my vm' list\nExit Code: 0\nOutput:\nfine\n\n");
    EXPECT_NE(first, std::string::npos) << trace;
    EXPECT_NE(second, std::string::npos) << trace;
    EXPECT_LT(first, second);
    // The record shows the command as the caller gets it back, with no redirection added.
    EXPECT_EQ(trace.find(" 2>&1"), std::string::npos);
}

TEST_F(Popen, NoTraceLeavesTheLogFilesAlone) {
    tool.respond("echo 'VBoxManage: error: fail (0x80004005)'");
    testing::internal::CaptureStderr();
    run("list vms", true, false, false);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(vmtest::path_exists("vbox_trace.txt"));
    EXPECT_FALSE(vmtest::path_exists("vbox_replay.txt"));
}

TEST_F(Popen, UnwritableTraceFilesDoNotChangeTheResult) {
    // Directories stand where the two files would be, so opening them for writing fails for root
    // as well, which permission bits would not ensure.
    mkdir("vbox_trace.txt", 0755);
    mkdir("vbox_replay.txt", 0755);
    tool.respond("echo hello");
    EXPECT_EQ(run("list vms", true, false, true), 0);
    EXPECT_EQ(output, "hello\n");
}

TEST_F(Popen, MissingToolFailsWithTheShellsStatus) {
    // The fake tool is removed and PATH is cut down to its empty place, so that a VirtualBox
    // installed on the machine cannot answer instead. The shell then ends with 127, which becomes
    // -127.
    unlink((slot.bin + "/VBoxManage").c_str());
    vmtest::EnvSetting path("PATH", slot.bin.c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(run("list vms", true, false, false), -127);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error in test item for VM: -127\n"),
              std::string::npos);
    EXPECT_NE(output.find("not found"), std::string::npos) << output;
    EXPECT_EQ(command, "VBoxManage -q list vms");
}

TEST_F(Popen, AFailureWithoutACodeIsTracedWithItsResult) {
    tool.respond("echo 'VBoxManage: error: Unknown option: --clipboard'; exit 1");
    testing::internal::CaptureStderr();
    // Tracing and error logging are independent: the log stays empty while the trace still gets
    // the record, with the negated exit status as its code.
    EXPECT_EQ(run("modifyvm vm --clipboard disabled", false, false, true), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "log_error false writes nothing";
    EXPECT_EQ(count_of(read_file("vbox_trace.txt"),
                       "Exit Code: -1\nOutput:\nVBoxManage: error: "
                       "Unknown option: --clipboard\n"),
              1u);
}

TEST_F(Popen, AFailureWithoutACodeIsNotRetried) {
    // A pause of a VM that stopped since the last reading.
    tool.respond("echo \"VBoxManage: error: Machine 'vm' is not currently running\"; exit 1");
    testing::internal::CaptureStderr();
    // The retry flag is true, yet one run is expected. Retrying needs a printed code, and a result
    // derived from the exit status alone is final.
    EXPECT_EQ(run("controlvm vm pause", true, true, false), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls(), 1);
}

TEST_F(Popen, TheServicesStartRaceIsRetriedLikeAnUnreachableService) {
    const std::string race =
        "echo 'VBoxManage: error: Failed to create the VirtualBox object!'\n"
        "echo 'VBoxManage: error: Code NS_ERROR_FAILURE (0x80004005) - Operation failed "
        "(extended info not available)'\n"
        "echo 'VBoxManage: error: Most likely, the VirtualBox COM server is not running or "
        "failed to start.'\n"
        "exit 1\n";
    // Passing: the command succeeds once the service is up, though the
    // caller retries no other failure.
    tool.respond("if [ $n -le 2 ]; then\n" + race + "fi\necho started");
    testing::internal::CaptureStderr();
    EXPECT_EQ(run("startvm vm --type headless", true, false, true), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Runs 1 and 2 print the race and run 3 succeeds. The retry flag is false, so the two repeats
    // come from the text being recognised, not from the code 0x80004005.
    EXPECT_EQ(calls(), 3);
    EXPECT_EQ(output, "started\n");

    // Lasting: as many attempts and the same doubling delays as for
    // CO_E_SERVER_EXEC_FAILURE, with its note.
    tool.respond(race);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run("startvm vm --type headless", true, false, false), SERVICE_UNREACHABLE_ERROR);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls(), 3 + 6);
    std::vector<double> g = gaps();
    ASSERT_EQ(g.size(), 3u + 5u);
    const double expected[] = {1, 2, 4, 8, 16};
    // Nine runs give eight gaps: 0 and 1 lie inside the first call, 2 lies between the two calls,
    // and 3 to 7 are the pauses of the second call, hence the offset of 3.
    for (size_t i = 0; i < 5; ++i) EXPECT_GE(g[3 + i], expected[i] - 0.05) << i;
    EXPECT_EQ(count_of(err, "Unable to communicate with VirtualBox.  VirtualBox may need to\n"), 1u)
        << err;

    // The same code from a start that failed is no reason to try again.
    tool.respond(
        "echo \"VBoxManage: error: The virtual machine 'vm' has terminated unexpectedly during "
        "startup with exit code 1 (0x1)\"\n"
        "echo 'VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
        "MachineWrap, interface IMachine'\nexit 1");
    testing::internal::CaptureStderr();
    EXPECT_EQ(run("startvm vm --type headless", true, false, false),
              static_cast<int32_t>(0x80004005u));
    testing::internal::GetCapturedStderr();
    // One run more than before, although the code is the same 0x80004005 that led to repeats above
    // with the other text.
    EXPECT_EQ(calls(), 3 + 6 + 1);
}

TEST_F(Popen, TimeoutEndsTheCallAtOnceWhateverTheRetryFlag) {
    tool.respond("sleep 300");
    for (bool retry : {false, true}) {
        int before = calls();
        // Set anew in each round because vbm_popen puts the program name in front of the string
        // and would otherwise do so twice.
        command = "snapshot vm take x";
        testing::internal::CaptureStderr();
        EXPECT_EQ(vbm_popen(command, output, "hang", true, retry, 2, true), RC_TIMEOUT) << retry;
        std::string err = testing::internal::GetCapturedStderr();
        // Counted as a difference because the number of runs carries over from the first round to
        // the second.
        EXPECT_EQ(calls() - before, 1) << "retry " << retry;
        EXPECT_EQ(count_of(err, "Error in hang for VM: -182\n"), 1u) << err;
    }
    EXPECT_EQ(count_of(read_file("vbox_trace.txt"), "Exit Code: -182\n"), 2u);
}

// The line that stands for the bytes left out, and their number.
unsigned long long left_out_count(const std::string& text, std::string* line = nullptr) {
    // The search includes the line break before the bracket, so a marker at the very start of the
    // text is not found. It takes the first marker, returns 0 if there is none, and hands out the
    // line with its own line break so that callers can subtract its size.
    const std::string start = "[... ";
    size_t at = text.find("\n" + start);
    if (at == std::string::npos) return 0;
    size_t end = text.find('\n', at + 1);
    if (line) *line = text.substr(at + 1, end - at);
    return strtoull(text.c_str() + at + 1 + start.size(), nullptr, 10);
}

TEST(CaptureBound, HugeOutputKeepsItsHeadAndTailAndReadsTheRest) {
    Slot slot;
    FakeTool tool(slot);
    // 20 MB between a first and a last line; the code is in the tail. The
    // cut falls inside a long line that holds error-line text, which must not
    // turn into an error line of its own.
    tool.respond(
        "echo FIRST\n"
        "yes 'filler filler filler filler filler filler filler filler' | head -c 20000000\n"
        "printf 'x%.0s' $(seq 1 3000); echo ' VBoxManage: error: forged (0x2)'\n"
        "echo 'VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)'\n"
        "echo LAST\n");
    std::string output;
    // The code stands close to the end of over 20 MB, so the result shows that reading goes on
    // after the kept part is full.
    int r = vbm_capture("VBoxManage -q list vms", output, 45);
    EXPECT_EQ(r, SESSION_LOCK_ERROR);
    EXPECT_LE(output.size(), 1024u * 1024u + 100u);
    // The kept text must begin with the very first bytes printed, and the check below asks the
    // same of the last ones.
    EXPECT_EQ(output.compare(0, 13, "FIRST\nfiller "), 0);
    EXPECT_EQ(output.substr(output.size() - 5), "LAST\n") << "the tool ran to its end";
    std::string line;
    unsigned long long left_out = left_out_count(output, &line);
    EXPECT_EQ(line, "[... " + std::to_string(left_out) + " bytes of output left out ...]\n");
    EXPECT_EQ(count_of(output, "bytes of output left out"), 1u);
    const unsigned long long printed = 6 + 20000000 + 3000 + 33 + 75 + 5;
    // Every byte printed is either kept or counted, and nothing is added but
    // the one line (and a line break after a head cut inside a line).
    unsigned long long kept = output.size() - line.size();
    EXPECT_TRUE(kept + left_out == printed || kept - 1 + left_out == printed)
        << kept << " + " << left_out;
}

TEST(CaptureBound, TheFirstErrorBlockIsKeptWhereverItFalls) {
    // 3 MB of filler lines with the error block after `before` bytes of them:
    // in the middle that is left out, across the end of the kept head, and
    // across the start of the kept tail.
    const std::string block =
        "VBoxManage: error: Could not find a registered machine named 'kv'\n"
        "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component "
        "VirtualBoxWrap\n";
    // Filler in equal lines makes a wrongly joined line easy to see: whatever is neither this line
    // nor an error line was pieced together.
    const std::string filler_line(63, 'f');  // 64 bytes with its line break
    const unsigned long long filler = 3000000 / 64 * 64;
    const unsigned long long printed = filler + block.size();
    const unsigned long long half = 512 * 1024;
    const struct {
        const char* name;
        unsigned long long before;
    } cases[] = {
        {"middle", filler / 2 / 64 * 64},
        {"across the head's end", half - 64},
        {"across the tail's start", (printed - half - 64) / 64 * 64},
    };
    for (const auto& c : cases) {
        Slot slot;
        FakeTool tool(slot);
        // The block is put in a file and printed with cat, so its quotes and parentheses need no
        // escaping in the script.
        vmtest::write_file(slot.root + "/block", block);
        tool.respond("yes " + filler_line + " | head -c " + std::to_string(c.before) + "\ncat '" +
                     slot.root + "/block'\nyes " + filler_line + " | head -c " +
                     std::to_string(filler - c.before) + "\nexit 1\n");
        std::string output;
        int r = vbm_capture("VBoxManage -q showvminfo kv", output, 45);
        EXPECT_EQ(r, static_cast<int32_t>(0x80bb0001u)) << c.name;
        EXPECT_EQ(count_of(output, block), 1u) << c.name;
        // Both halves plus 512 bytes, which leaves room for the rescued block and the marker lines
        // around it.
        EXPECT_LE(output.size(), 2 * half + 512) << c.name;
        // No line is pieced together from parts that did not meet, and
        // every byte printed is kept or counted.
        unsigned long long kept = 0, left_out = 0;
        for (const std::string& line : vmtest::split(output, '\n')) {
            if (line.compare(0, 5, "[... ") == 0) {
                // Added up, since a block kept from the middle can have left-out parts on both
                // sides and then more than one marker.
                left_out += strtoull(line.c_str() + 5, nullptr, 10);
                continue;
            }
            kept += line.size() + 1;
            EXPECT_TRUE(line == filler_line || line.compare(0, 19, "VBoxManage: error: ") == 0)
                << c.name << ": " << line.substr(0, 80);
        }
        EXPECT_EQ(kept + left_out, printed) << c.name;

        // The trace record, cut much shorter, shows the block as well.
        std::string command = "showvminfo kv";
        // Runs the tool a second time, now through vbm_popen with tracing on. The slot is new in
        // each round, and the count of one block below counts on a trace with no record of earlier
        // rounds.
        EXPECT_EQ(vbm_popen(command, output, "registration detection", false, false, 45, true),
                  static_cast<int32_t>(0x80bb0001u));
        EXPECT_EQ(count_of(read_file("vbox_trace.txt"), block), 1u) << c.name;
    }
}

TEST(CaptureBound, TheTailOfOneLongLineIsMarkedAsAFragment) {
    Slot slot;
    FakeTool tool(slot);
    tool.respond("head -c 2000000 /dev/zero | tr '\\0' x; echo 'VBoxManage: error: forged (0x2)'");
    std::string output;
    // The forged text ends a line of two million x, so it is no error line. The result stays 0
    // although the beginning of that line has been cut away.
    EXPECT_EQ(vbm_capture("VBoxManage -q list vms", output, 45), 0);
    std::string line;
    unsigned long long left_out = left_out_count(output, &line);
    ASSERT_GT(left_out, 0u);
    size_t tail = output.find(line) + line.size();
    // The kept tail begins with three dots, so a piece of a line cannot look like the start of
    // one, even where the cut falls just before error text.
    EXPECT_EQ(output.compare(tail, 4, "...x"), 0) << output.substr(tail, 20);
    EXPECT_EQ(output.substr(output.size() - 32), "VBoxManage: error: forged (0x2)\n");
}

TEST(CaptureBound, EndlessOutputStaysBoundedUntilTheTimeOut) {
    Slot slot;
    FakeTool tool(slot);
    tool.respond("echo 'VBoxManage: error: Details: code X (0x80bb0001)'; exec yes endless");
    std::string output;
    int r = vbm_capture("VBoxManage -q showvminfo x", output, 3);
    // The first line printed holds a code and is kept, but the time-out outranks it as the result.
    EXPECT_EQ(r, RC_TIMEOUT);
    // About 0.3 real seconds of output from `yes`. The bound has to hold while the tool is still
    // printing, not just once it has ended.
    EXPECT_LE(output.size(), 1024u * 1024u + 100u);
    EXPECT_GT(left_out_count(output), 0u) << output.substr(0, 200);
    EXPECT_EQ(output.find("VBoxManage: error: Details"), 0u);
}

TEST_F(Popen, TraceRecordsAndTheErrorBlockCarryABoundedPart) {
    // A session lock first (its note must survive the cut), then plain
    // failures, each printing 3 MB.
    tool.respond(
        "yes 'noise noise noise noise noise noise noise noise noise noise' | head -c 3000000\n"
        "if [ $n -eq 1 ]; then echo 'VBoxManage: error: locked (0x80bb0007)'; "
        "else echo 'VBoxManage: error: failed (0x80004005)'; fi\n");
    testing::internal::CaptureStderr();
    // Run 1 meets the lock and runs 2 to 6 the plain failure, which the retry flag keeps going, so
    // all six attempts print their 3 MB.
    int r = run("controlvm vm pause", true, true, true);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, static_cast<int32_t>(0x80004005u));
    EXPECT_EQ(calls(), 6);
    // The caller sees the attempt's whole kept text, the note after it.
    EXPECT_GT(output.size(), 1000u * 1000u);
    // The lock note is there although the last attempt failed for another reason: what was met on
    // the way is remembered across attempts.
    EXPECT_NE(output.find("VBoxManage: error: failed (0x80004005)\n\nNotes:\n\nAnother VirtualBox"),
              std::string::npos);

    std::string trace = read_file("vbox_trace.txt");
    EXPECT_EQ(count_of(trace, "\nCommand: VBoxManage -q controlvm vm pause\n"), 6u);
    EXPECT_EQ(count_of(trace, "bytes of output left out ...]\n"), 6u);
    // Each record may take 64 KiB of output and 512 bytes around it, far less than the text of
    // about 1 MiB that the caller gets.
    EXPECT_LT(trace.size(), 6u * (64u * 1024u + 512u));
    EXPECT_EQ(count_of(trace, "VBoxManage: error: locked (0x80bb0007)\n"), 1u);
    EXPECT_EQ(count_of(trace, "VBoxManage: error: failed (0x80004005)\n"), 5u);
    // Each record counts what it left out of the 3 MB the attempt printed.
    size_t after_first = trace.find("Exit Code: -2135228409\nOutput:\n");
    ASSERT_NE(after_first, std::string::npos);
    // The text is cut off before the first record's output, so the marker found belongs to that
    // record. The count must lie between 2933440 and 3000000: it refers to what the tool printed,
    // not to the part the capture had already shortened.
    unsigned long long left_out = left_out_count(trace.substr(after_first));
    EXPECT_GT(left_out, 3000000u - 64u * 1024u - 1024u);
    EXPECT_LT(left_out, 3000000u);

    EXPECT_EQ(count_of(err, "Error in test item for VM: -2147467259\n"), 1u);
    // The task's log gets a bounded part as well, but the error line and the note behind it have
    // to survive the shortening, as the check below shows.
    EXPECT_LT(err.size(), 64u * 1024u + 1024u);
    EXPECT_EQ(count_of(err, "bytes of output left out ...]\n"), 1u);
    EXPECT_NE(err.find("VBoxManage: error: failed (0x80004005)\n\nNotes:\n\nAnother VirtualBox "
                       "management application has locked the session for\n"),
              std::string::npos);
}

}  // namespace
