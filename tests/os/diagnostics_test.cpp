/*
 * Checks crash reporting by letting child processes start diagnostics, fail in a chosen way and
 * leave their report in stderr.txt of a fresh slot directory. The parent then compares the child's
 * exit status and that file with what is expected. Child bodies return 0 or a small code naming
 * the step that went wrong, so a failed status points to its cause. Further cases cover signals
 * that must be survived, dispositions that must be kept, and starting diagnostics twice or without
 * a usable file.
 */
#include "os/diagnostics.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "test_clock_speedup.h"
#include "test_dir.h"
#include "xml/error_codes.h"

namespace {

// Twenty times faster, so that the retry pauses of the file operations stay
// short.
KELVORN_TEST_CLOCK_SPEEDUP(20);

// Each case runs in a child process inside a fresh slot directory, so that
// redirecting standard error and crashing touch nothing of the test runner.
struct Crash {
    const char* name;
    // Runs in the child. Its own return values are 80 when diagnostics did not start, 81 when the
    // process outlived the crash and 82 when a setup call failed, all distinct from the expected
    // 193 and 7.
    int (*body)();
    const char* line;
    int exit_status;
};

int crash_segv() {
    if (start_diagnostics() != 0) return 80;
    // Written after standard error is redirected, so that the test can check its place ahead of
    // the report.
    fprintf(stderr, "message before the crash\n");
    // A store into a read-only page: a real fault, and not one that the
    // undefined-behaviour checks of a sanitizer build stop first (as they
    // stop a store through a null pointer).
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return 82;
    *static_cast<volatile int*>(page) = 1;
    return 81;
}

int crash_abort() {
    if (start_diagnostics() != 0) return 80;
    // No return value is needed, since abort does not return.
    abort();
}

int crash_raised(int sig) {
    if (start_diagnostics() != 0) return 80;
    raise(sig);
    // raise returns once a handler has returned, so 81 here means the handler did not end the
    // process.
    return 81;
}
int crash_ill() {
    return crash_raised(SIGILL);
}
int crash_bus() {
    return crash_raised(SIGBUS);
}
int crash_sys() {
    return crash_raised(SIGSYS);
}

int crash_direct(int sig) {
    if (start_diagnostics() != 0) return 80;
    // Calls the handler as a plain function, so the outcome does not depend on whether a handler
    // is installed for this signal.
    tavro_catch_signal(sig);
    return 81;
}
int crash_int() {
    return crash_direct(SIGINT);
}
int crash_unknown() {
    // The number 40 gets no description of its own and must produce the "unknown signal 40" line.
    return crash_direct(40);
}

int crash_after_end() {
    if (start_diagnostics() != 0) return 80;
    // A nonzero stored status replaces the usual 193, which is why this case expects 7.
    crash_exit_code = 7;  // as the exit route stores its status
    raise(SIGSEGV);
    return 81;
}

TEST(CrashHandler, WritesSignalLineStackTraceAndExits) {
    const Crash crashes[] = {
        {"segv", crash_segv, "SIGSEGV: segmentation violation\n", 193},
        {"abort", crash_abort, "SIGABRT: abort called\n", 193},
        {"ill", crash_ill, "SIGILL: illegal instruction\n", 193},
        {"bus", crash_bus, "SIGBUS: bus error\n", 193},
        {"sys", crash_sys, "SIGSYS: system call given invalid argument\n", 193},
        {"int", crash_int, "SIGINT: interrupt program\n", 193},
        {"unknown", crash_unknown, "unknown signal 40\n", 193},
        {"stored status", crash_after_end, "SIGSEGV: segmentation violation\n", 7},
    };
    for (const Crash& c : crashes) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, because stderr.txt is appended to and would otherwise mix
        // the reports.
        TestDir slot;
        int status = run_in_child(slot.path(), c.body);
        // The handler has to end the process by exiting; a child killed by the signal itself fails
        // here.
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(c.exit_status, WEXITSTATUS(status));

        std::string log = read_test_file(slot / "stderr.txt");
        size_t line = log.find(c.line);
        ASSERT_NE(std::string::npos, line) << log;
        std::string rest = log.substr(line + strlen(c.line));
        const std::string opening = "Stack trace (";
        // Position 0 means that the trace header follows the signal line with nothing in between.
        ASSERT_EQ(0u, rest.find(opening)) << rest;
        // In "Stack trace (12 frames):" the opening takes 13 characters, so the digits start at
        // 13, digits_end is 15 and frames becomes 12.
        size_t digits_end = rest.find_first_not_of("0123456789", opening.size());
        ASSERT_NE(std::string::npos, digits_end);
        ASSERT_GT(digits_end, opening.size()) << rest;
        const std::string closing = " frames):\n";
        ASSERT_EQ(closing, rest.substr(digits_end, closing.size())) << rest;
        int frames = std::stoi(rest.substr(opening.size(), digits_end - opening.size()));
        EXPECT_GT(frames, 0);
        EXPECT_LE(frames, 64);
        std::string trace = rest.substr(digits_end + closing.size());
        const std::string ending = "\nExiting...\n";
        // Needed before the next line, where a shorter trace would make the subtraction wrap
        // around.
        ASSERT_GE(trace.size(), ending.size());
        EXPECT_EQ(ending, trace.substr(trace.size() - ending.size()));
        trace.erase(trace.size() - ending.size());
        // One line per captured frame, each with an address.
        int lines = 0;
        for (char ch : trace) lines += ch == '\n';
        // A last line without its newline counts as well: three frames give either three newlines,
        // or two and an unfinished line.
        EXPECT_EQ(frames, lines + (trace.empty() || trace.back() == '\n' ? 0 : 1)) << trace;
        EXPECT_NE(std::string::npos, trace.find("[0x")) << trace;
    }
    // Messages written before the crash stay in front of the report.
    TestDir slot;
    run_in_child(slot.path(), crash_segv);
    std::string log = read_test_file(slot / "stderr.txt");
    // Position 0 shows that the earlier message opens the file, ahead of the signal line.
    EXPECT_EQ(0u, log.find("message before the crash\n"));
    EXPECT_NE(std::string::npos, log.find("SIGSEGV: segmentation violation\n"));
}

int write_to_closed_pipe() {
    if (start_diagnostics() != 0) return 80;
    int fds[2];
    if (pipe(fds) != 0) return 82;
    // With the only read end closed, the write below raises SIGPIPE. The handler must return for
    // the write to go on and fail with EPIPE.
    close(fds[0]);
    errno = 0;
    ssize_t n = write(fds[1], "x", 1);
    // Saved at once, because fprintf may change errno.
    int error = errno;
    fprintf(stderr, "write returned %d, errno %d\n", static_cast<int>(n), error);
    return n == -1 && error == EPIPE ? 0 : 83;
}

TEST(CrashHandler, BrokenPipeIsReportedAndSurvived) {
    TestDir slot;
    int status = run_in_child(slot.path(), write_to_closed_pipe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    char expected[128];
    // The whole file is compared, so a stack trace or an "Exiting..." line after the SIGPIPE line
    // would fail the test.
    snprintf(expected, sizeof expected,
             "SIGPIPE: write on a pipe with no reader\nwrite returned -1, errno %d\n", EPIPE);
    EXPECT_EQ(expected, read_test_file(slot / "stderr.txt"));
}

int hangup() {
    if (start_diagnostics() != 0) return 80;
    // The handler must return here, or the next message is missing from the file.
    tavro_catch_signal(SIGHUP);
    fprintf(stderr, "still running\n");
    return 0;
}

TEST(CrashHandler, HangupIsReportedAndSurvived) {
    TestDir slot;
    int status = run_in_child(slot.path(), hangup);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ("SIGHUP: terminal line hangup\nstill running\n", read_test_file(slot / "stderr.txt"));
}

int ignored_stays_ignored() {
    // Both signals must be ignored before diagnostics start, since the test is about dispositions
    // that are already in place.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGBUS, SIG_IGN);
    if (start_diagnostics() != 0) return 80;
    struct sigaction action;
    sigaction(SIGPIPE, nullptr, &action);
    if (action.sa_handler != SIG_IGN) return 84;
    sigaction(SIGBUS, nullptr, &action);
    if (action.sa_handler != SIG_IGN) return 85;
    sigaction(SIGSEGV, nullptr, &action);
    // SIGSEGV was not ignored, so it shows that the handlers were installed at all.
    if (action.sa_handler != tavro_catch_signal) return 86;
    int fds[2];
    if (pipe(fds) != 0) return 82;
    close(fds[0]);
    if (write(fds[1], "x", 1) != -1 || errno != EPIPE) return 83;
    // An ignored signal has no effect, so the file must hold nothing but the line printed next.
    raise(SIGBUS);
    fprintf(stderr, "ignored\n");
    return 0;
}

TEST(CrashHandler, IgnoredSignalsStayIgnored) {
    TestDir slot;
    int status = run_in_child(slot.path(), ignored_stays_ignored);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ("ignored\n", read_test_file(slot / "stderr.txt"));
}

int keeps_mask_and_flags() {
    struct sigaction before = {};
    before.sa_handler = SIG_DFL;
    sigemptyset(&before.sa_mask);
    // SIGUSR1 and SA_RESTART serve as markers: installing may replace the handler but must leave
    // the rest of the action as it was.
    sigaddset(&before.sa_mask, SIGUSR1);
    before.sa_flags = SA_RESTART;
    sigaction(SIGABRT, &before, nullptr);
    // Called without start_diagnostics, so no file is opened and only the change to the action is
    // tested.
    install_crash_handlers();
    struct sigaction after;
    sigaction(SIGABRT, nullptr, &after);
    if (after.sa_handler != tavro_catch_signal) return 84;
    if (!sigismember(&after.sa_mask, SIGUSR1)) return 85;
    if (!(after.sa_flags & SA_RESTART)) return 86;
    return 0;
}

TEST(CrashHandler, KeepsTheMaskAndFlagsOfTheAction) {
    TestDir slot;
    int status = run_in_child(slot.path(), keeps_mask_and_flags);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

int start_twice() {
    if (diagnostics_started()) return 84;
    if (start_diagnostics() != 0) return 80;
    if (!diagnostics_started()) return 85;
    fprintf(stderr, "second run\n");
    // A second start must be refused while the first is active, and the log compared below shows
    // that it added nothing to the file.
    if (start_diagnostics() != RC_INVALID_PARAM) return 86;
    stop_diagnostics();
    if (diagnostics_started()) return 87;
    // Unbuffered: the text is in the file before any flush.
    std::string log = read_test_file("stderr.txt");
    // The line from before this process must still be there, which proves that the file was opened
    // for appending and not truncated.
    return log == "first run\nsecond run\n" ? 0 : 88;
}

TEST(StartDiagnostics, AppendsToTheSlotFileOnce) {
    TestDir slot;
    write_test_file(slot / "stderr.txt", "first run\n");
    int status = run_in_child(slot.path(), start_twice);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

int start_without_file() {
    if (start_diagnostics() != RC_FOPEN_FAILED) return 84;
    // Standard error still works and still goes where it went before.
    return fprintf(stderr, "kept\n") == 5 ? 0 : 85;
}

TEST(StartDiagnostics, UnopenableFileLeavesStandardErrorAlone) {
    TestDir slot;
    // A directory under the log's name makes opening it for writing fail, whatever the permissions
    // of the user running the test.
    ASSERT_EQ(0, mkdir((slot / "stderr.txt").c_str(), 0755));  // cannot be opened
    int status = run_in_child(slot.path(), start_without_file);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
