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
    EXPECT_EQ(plan.delay, 86400);
    if (c.finish) {
        EXPECT_EQ(plan.code, c.code);
    }
    EXPECT_STREQ(plan.reason, c.reason);
    std::string note = plan.note;
    if (c.note_start[0] == '\0') {
        EXPECT_EQ(note, "");
    } else {
        EXPECT_EQ(note.rfind(c.note_start, 0), 0u) << note;
        EXPECT_EQ(note.back(), '\n');
    }
}

const char* const kCleanup = "VM environment needed to be cleaned up.";
constexpr int kStartFailed = -182;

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
    bool (*all[])(const VM_CONTROLLER&) = {log_reports_guest_out_of_memory, log_reports_no_memory,
                                           log_reports_no_extensions, log_reports_extensions_in_use,
                                           log_reports_extensions_disabled};
    for (const auto& c : cases) {
        VM_CONTROLLER vm;
        vm.exec_log_tail = std::string("00:00:01.000 line\n00:00:02.000 rc=") + c.marker + "\n";
        for (auto test : all) {
            EXPECT_EQ(test(vm), test == c.test) << c.marker;
        }
    }
    VM_CONTROLLER clean;
    for (auto test : all) EXPECT_FALSE(test(clean));
}

TEST(LogTests, SessionLockErrorOnlyForItsCode) {
    EXPECT_TRUE(is_session_lock_error(SESSION_LOCK_ERROR));
    EXPECT_TRUE(is_session_lock_error(-2135228409));
    EXPECT_FALSE(is_session_lock_error(SERVICE_UNREACHABLE_ERROR));
    EXPECT_FALSE(is_session_lock_error(0));
    EXPECT_FALSE(is_session_lock_error(-1000));
}

}  // namespace
