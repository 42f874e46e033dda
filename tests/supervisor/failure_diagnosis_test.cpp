/*
 * Checks how a failed VM start is turned into a plan: end the task with a code, or leave
 * temporarily with a reason and try again later. classify_launch_failure weighs the result code,
 * the tail of the VM's log and facts about the start held in VM_CONTROLLER, and reports which row
 * of its rules matched. Because several signs can be present at once, many cases pin which one
 * wins. The last two tests cover the small log and code predicates by themselves.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "supervisor/supervisor.h"
#include "xml/error_codes.h"

namespace {

struct LaunchCase {
    const char* name;
    int result;
    const char* log;
    int row;
    bool finish;
    bool keep_vm;
    bool dump_logs;
    // Compared only when finish is true; the temporary rows carry 0 here as a filler.
    int code;
    const char* reason;
    const char* note_start;  // "" for no note
};

void PrintTo(const LaunchCase& c, std::ostream* os) {
    *os << c.name;
}

class LaunchFailureTest : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(LaunchFailureTest, Classifies) {
    const LaunchCase& c = GetParam();
    VM_CONTROLLER vm;
    vm.exec_log_tail = c.log;
    LAUNCH_FAILURE_PLAN plan = classify_launch_failure(c.result, vm);
    EXPECT_EQ(plan.row, c.row);
    EXPECT_EQ(plan.finish, c.finish);
    EXPECT_EQ(plan.keep_vm, c.keep_vm);
    EXPECT_EQ(plan.dump_logs, c.dump_logs);
    // The delay is the same for all cases of this table, also for those that finish the task.
    EXPECT_EQ(plan.delay, 86400);
    if (c.finish) {
        EXPECT_EQ(plan.code, c.code);
    }
    EXPECT_STREQ(plan.reason, c.reason);
    std::string note = plan.note;
    if (c.note_start[0] == '\0') {
        EXPECT_EQ(note, "");
    } else {
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test. The rest of a long note may change freely, but it must end its line.
        EXPECT_EQ(note.rfind(c.note_start, 0), 0u) << note;
        EXPECT_EQ(note.back(), '\n');
    }
}

const char* const kCleanup = "VM environment needed to be cleaned up.";
// A result that matches no rule of its own, so the log text decides the row: with
// VERR_EM_NO_MEMORY it gives row 8, with "all fine" the fallback row 10.
constexpr int kStartFailed = -182;

// Rows 1 to 4 follow from the result alone: RC_NOT_EXITED stays row 2 although the log says
// VERR_NO_MEMORY. Log markers come next and beat the session lock: SESSION_LOCK_ERROR gives row 7
// with VERR_SVM_IN_USE in the log, and row 9 with an empty log. Row 10 takes what is left and is
// the one that asks for a log dump. The finishing rows 4 and 5 report RC_EXEC_FAILED, while rows 6
// and 10 pass the result through as the code.
INSTANTIATE_TEST_SUITE_P(
    Rows, LaunchFailureTest,
    ::testing::Values(
        LaunchCase{
            "needs_cleanup", RC_NEEDS_CLEANUP, "", 1, false, false, false, 0, kCleanup,
            "    TAVRO will be notified that it needs to clean up the environment.\n    This "
            "is a temporary problem"},
        LaunchCase{"already_running", RC_NOT_EXITED, "VERR_NO_MEMORY", 2, false, false, false, 0,
                   kCleanup, "   NOTE: VM was already running.\n"},
        LaunchCase{"needs_acceleration", RC_INVALID_PARAM, "", 3, false, false, false, 0,
                   "Please upgrade TAVRO to the latest version.", ""},
        LaunchCase{"service_crashed", SERVICE_UNAVAILABLE_ERROR, "VERR_SVM_DISABLED", 4, true, true,
                   false, RC_EXEC_FAILED, "", "    VboxSvc crashed while attempting"},
        // Disabled extensions win over a memory marker in the same log.
        LaunchCase{"extensions_disabled", kStartFailed, "x VERR_NO_MEMORY VERR_SVM_DISABLED y", 5,
                   true, false, false, RC_EXEC_FAILED, "",
                   "   NOTE: TAVRO has detected that your computer's processor"},
        LaunchCase{"vmxon_disabled", kStartFailed, "VERR_VMX_MSR_SMX_VMXON_DISABLED", 5, true,
                   false, false, RC_EXEC_FAILED, "", "   NOTE: TAVRO has detected"},
        LaunchCase{"no_extensions", kStartFailed, "VERR_VMX_NO_VMX", 6, true, false, false,
                   kStartFailed, "", "   NOTE: VirtualBox has reported an improperly configured"},
        LaunchCase{"extensions_in_use", SESSION_LOCK_ERROR, "VERR_SVM_IN_USE", 7, false, false,
                   false, 0, "Forign VM Hypervisor locked hardware acceleration features.",
                   "   NOTE: VirtualBox hypervisor reports that another hypervisor"},
        LaunchCase{"no_memory", kStartFailed, "VERR_EM_NO_MEMORY", 8, false, false, false, 0,
                   "VM Hypervisor was unable to allocate enough memory to start VM.",
                   "   NOTE: VirtualBox has failed to allocate enough memory to start"},
        LaunchCase{"session_lock", SESSION_LOCK_ERROR, "", 9, false, false, false, 0, kCleanup,
                   "   NOTE: VM session lock error encountered.\n"},
        LaunchCase{"anything_else", kStartFailed, "all fine", 10, true, false, true, kStartFailed,
                   "", ""},
        LaunchCase{"register_only", RC_FOPEN_FAILED, "", 10, true, false, true, RC_FOPEN_FAILED, "",
                   ""},
        // Markers are case-sensitive substrings.
        LaunchCase{"lower_case_marker", kStartFailed, "verr_no_memory", 10, true, false, true,
                   kStartFailed, "", ""}),
    [](const ::testing::TestParamInfo<LaunchCase>& info) { return info.param.name; });

// A failed start whose signs point at the host, not at the task: a
// temporary exit that keeps everything. The VM's own log of this start still
// decides first where it names a fault of the task.
TEST(HostStartFailure, KeepsTheTaskForTheNextRun) {
    const char* const kDriverReason = "Please update/recompile VirtualBox kernel drivers.";
    const char* const kOtherReason = "VM Hypervisor failed to start the VM.";
    const char* const kTerminated =
        "VBoxManage: error: The virtual machine 'tavro_x' has terminated unexpectedly during "
        "startup with exit code 1 (0x1)\n"
        "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, "
        "interface IMachine\nWaiting for VM \"tavro_x\" to power on...\n";
    // Carries the bare failure code without the "terminated unexpectedly" text, so by itself it is
    // no sign of a host fault.
    const char* const kEfail = "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)\n";
    // The tool's unsigned status becomes a negative exit value: 0x80004005 turns into -2147467259.
    const int kFailure = static_cast<int32_t>(0x80004005u);
    // Row 11 needs a sign of a host fault: an attempted start that left no log, an unexpected
    // termination, a driver message or an unreachable service. The status -1908 must stand alone,
    // so neither -19080 nor the -1908- inside a medium's id counts. Messages count only on the
    // tool's error lines. A missing device means nothing without an attempt, hence row 10 for "no
    // start made", but an unreachable service counts even then. The log's own markers and the
    // session lock still come first, giving rows 6 and 9.
    const struct {
        const char* name;
        int result;
        bool attempted, wrote_log, device_missing;
        // What the command-line tool printed, kept apart from log, which is the VM's own file. The
        // driver can be named in either one.
        const char* output;
        const char* log;
        int row;
        const char* reason;  // "" for a final end
    } cases[] = {
        {"no log, device there", kFailure, true, false, false, kEfail, "", 11, kOtherReason},
        {"no log, device missing", kFailure, true, false, true, kEfail, "", 11, kDriverReason},
        {"terminated during startup", kFailure, true, true, false, kTerminated, "log\n", 11,
         kOtherReason},
        {"driver named in the log", kFailure, true, true, false, kEfail,
         "VMSetError: not loaded (VERR_VM_DRIVER_NOT_INSTALLED)\n", 11, kDriverReason},
        {"driver named by the tool", kFailure, true, true, false,
         "VBoxManage: error: Kernel driver not installed (rc=-1908)\n", "log\n", 11, kDriverReason},
        {"driver's status alone", kFailure, true, true, false,
         "VBoxManage: error: failed with rc=-1908\n", "log\n", 11, kDriverReason},
        {"the number inside a longer word", kFailure, true, true, false,
         "VBoxManage: error: medium {0000abcd-1908-4000-8000-000000000000} failed\n"
         "VBoxManage: error: code -19080 (0x80004005)\n",
         "log\n", 10, ""},
        {"service not running", static_cast<int32_t>(0x80080005u), true, true, false,
         "VBoxManage: error: Failed to create the VirtualBox object!\n"
         "VBoxManage: error: Most likely, the VirtualBox COM server is not running or failed to "
         "start.\n",
         "log\n", 11, "Communication with VM Hypervisor failed."},
        {"service text outside the error lines", kFailure, true, true, false,
         "Failed to create the VirtualBox object!\nKernel driver not installed\n"
         "VBoxManage: error: failed (0x80004005)\n",
         "log\n", 10, ""},
        {"the task's own log decides first", kFailure, true, true, false, kTerminated,
         "rc=VERR_VMX_NO_VMX\n", 6, ""},
        {"a start with its log and no sign", kFailure, true, true, false, kEfail, "log\n", 10, ""},
        {"no start made", RC_FOPEN_FAILED, false, false, true, "", "", 10, ""},
        // The service still unreachable once the runner's retries ran out, on
        // the restore or the registration before any start.
        {"service unreachable before the start", static_cast<int32_t>(0x80080005u), false, false,
         false, "", "", 11, "Communication with VM Hypervisor failed."},
        {"session lock first", SESSION_LOCK_ERROR, true, false, true, "", "", 9,
         "VM environment needed to be cleaned up."},
    };
    for (const auto& c : cases) {
        VM_CONTROLLER vm;
        vm.start_attempted = c.attempted;
        vm.start_wrote_log = c.wrote_log;
        vm.start_driver_device_missing = c.device_missing;
        vm.start_output = c.output;
        vm.exec_log_tail = c.log;
        LAUNCH_FAILURE_PLAN plan = classify_launch_failure(c.result, vm);
        EXPECT_EQ(plan.row, c.row) << c.name;
        // A temporary exit always carries a reason in this table, so an empty reason doubles as
        // the expectation that the task ends.
        EXPECT_EQ(plan.finish, c.reason[0] == '\0') << c.name;
        EXPECT_STREQ(plan.reason, c.reason) << c.name;
        if (plan.row == 11) {
            EXPECT_FALSE(plan.dump_logs) << c.name;
            // The user has to be told that the work is not lost; only this phrase of the note is
            // fixed.
            EXPECT_NE(std::string(plan.note).find("are kept"), std::string::npos) << c.name;
        }
    }
}

TEST(LogTests, EachMarkerIsSeen) {
    struct {
        const char* marker;
        bool (*test)(const VM_CONTROLLER&);
    } cases[] = {
        {"EXIT_OUT_OF_MEMORY", log_reports_guest_out_of_memory},
        {"VERR_EM_NO_MEMORY", log_reports_no_memory},
        {"VERR_NO_MEMORY", log_reports_no_memory},
        {"VERR_VMX_NO_VMX", log_reports_no_extensions},
        {"VERR_SVM_NO_SVM", log_reports_no_extensions},
        {"VERR_VMX_IN_VMX_ROOT_MODE", log_reports_extensions_in_use},
        {"VERR_SVM_IN_USE", log_reports_extensions_in_use},
        {"VERR_VMX_MSR_LOCKED_OR_DISABLED", log_reports_extensions_disabled},
        {"VERR_SVM_DISABLED", log_reports_extensions_disabled},
        {"VERR_VMX_MSR_VMXON_DISABLED", log_reports_extensions_disabled},
        {"VERR_VMX_MSR_SMX_VMXON_DISABLED", log_reports_extensions_disabled},
    };
    // Holds the five predicates that the loops below run. A new one must be added here too, or its
    // overlap with the others goes untested.
    bool (*all[])(const VM_CONTROLLER&) = {log_reports_guest_out_of_memory, log_reports_no_memory,
                                           log_reports_no_extensions, log_reports_extensions_in_use,
                                           log_reports_extensions_disabled};
    for (const auto& c : cases) {
        VM_CONTROLLER vm;
        // The marker sits at the end of a second line, so a test that looked only at the start of
        // the log would miss it.
        vm.exec_log_tail = std::string("00:00:01.000 line\n00:00:02.000 rc=") + c.marker + "\n";
        for (auto test : all) {
            // Exactly one predicate may answer true for each marker, which makes 11 times 5
            // checks. It guards against loose matching: VERR_NO_MEMORY must not also count as the
            // guest running out of memory.
            EXPECT_EQ(test(vm), test == c.test) << c.marker;
        }
    }
    VM_CONTROLLER clean;
    for (auto test : all) EXPECT_FALSE(test(clean));
}

TEST(LogTests, SessionLockErrorOnlyForItsCode) {
    EXPECT_TRUE(is_session_lock_error(SESSION_LOCK_ERROR));
    // This is 0x80BB0007 read as a signed 32-bit number. Spelled out, it still fails if the
    // constant and the predicate drift together.
    EXPECT_TRUE(is_session_lock_error(-2135228409));
    EXPECT_FALSE(is_session_lock_error(SERVICE_UNREACHABLE_ERROR));
    EXPECT_FALSE(is_session_lock_error(0));
    EXPECT_FALSE(is_session_lock_error(-1000));
}

}  // namespace
