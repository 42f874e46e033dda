/*
 * Tests checkpoint timing, the protected section, trickle-up files and the time prefix by calling
 * the runtime directly on hand-made states. Flags that a tick or a message would set are written
 * straight into the state, and the outcome is read from return values, state fields or files in a
 * temporary slot. checkpoint_due enters the section and checkpoint_done leaves it, so the tests
 * call them in that order except where an unmatched exit is the point. Cases that may end the
 * process run in a child.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/runtime_state.h"
#include "runtime/tavro_runtime.h"
#include "test_support.h"

namespace {

std::unique_ptr<RUNTIME_STATE> fresh_state() {
    auto state = std::make_unique<RUNTIME_STATE>();
    state->init_data.reset();
    return state;
}

// The cut comes before the fallback: 0.5 becomes 0 and so gives 300, while 59.9 gives 59. NaN also
// falls back, and 1e12 is held at INT_MAX because converting a double beyond the int range is
// undefined.
TEST(CheckpointInterval, PeriodIsCutToWholeSecondsWith300AsFallback) {
    struct Case {
        double period;
        int seconds;
    } cases[] = {
        {59.9, 59}, {1, 1},     {0.5, 300},          {0, 300},
        {-20, 300}, {300, 300}, {std::nan(""), 300}, {1e12, INT_MAX},
    };
    auto state = fresh_state();
    for (const Case& c : cases) {
        state->init_data.checkpoint_period = c.period;
        EXPECT_EQ(checkpoint_interval(*state), c.seconds) << c.period;
    }
}

// Entering does not clear the due flag, so a second call enters again and the depth reaches 2. One
// checkpoint_done takes it to 1 and clears the flag.
TEST(ProtectedSection, EachDueCheckpointEntersOnceMore) {
    auto state = fresh_state();
    state->checkpoint_due = true;
    state->status.quit_requested = 1;
    EXPECT_EQ(checkpoint_due(*state), 1);
    EXPECT_EQ(checkpoint_due(*state), 1);
    EXPECT_EQ(state->protected_depth, 2);
    // Still inside: the pending quit does not end the process here.
    EXPECT_EQ(checkpoint_done(*state), 0);
    EXPECT_EQ(state->protected_depth, 1);
    EXPECT_FALSE(state->checkpoint_due);
}

// Were unmatched exits counted, two of them would leave the depth at -2 and the next entry would
// give -1 instead of 1.
TEST(ProtectedSection, DepthNeverGoesBelowZero) {
    auto state = fresh_state();
    EXPECT_EQ(checkpoint_done(*state), 0);
    EXPECT_EQ(checkpoint_done(*state), 0);
    EXPECT_EQ(state->protected_depth, 0);
    state->checkpoint_due = true;
    EXPECT_EQ(checkpoint_due(*state), 1);
    EXPECT_EQ(state->protected_depth, 1);
}

// When both requests are pending quit wins, so the last row exits with 0 and not 194. EXPECT_EXIT
// runs the call in a child, which leaves the loop free to go on.
TEST(ProtectedSectionDeathTest, PendingRequestEndsTheProcessWhenTheSectionIsLeft) {
    struct Case {
        int quit, abort, status;
    } cases[] = {{1, 0, 0}, {0, 1, 194}, {1, 1, 0}};
    for (const Case& c : cases) {
        auto state = fresh_state();
        state->checkpoint_due = true;
        ASSERT_EQ(checkpoint_due(*state), 1);
        state->status.quit_requested = c.quit;
        state->status.abort_requested = c.abort;
        EXPECT_EXIT(checkpoint_done(*state), testing::ExitedWithCode(c.status), "");
    }
}

// The supervisor's way out: a request the worker records while the section
// is held stays for the caller, which powers its VM off before it ends. Run
// in a child, since an end inside the runtime would exit with 0 or 194.
TEST(ProtectedSectionDeathTest, LeavingWithoutExitKeepsPendingRequestsForTheCaller) {
    const char* const requests[] = {"<quit/>", "<abort/>", "<quit/><abort/>"};
    for (const char* request : requests) {
        SCOPED_TRACE(request);
        // Each exit code names the step that failed: 71 not entered, 72 no request recorded, 73
        // section not left properly, 74 requests changed. Success is 70, so an exit with 0 or 194
        // from the runtime cannot pass for it.
        auto leave = [request] {
            auto state = fresh_state();
            state->checkpoint_due = true;
            if (checkpoint_due(*state) != 1) exit(71);
            apply_control_message(*state, request);
            int quit = state->status.quit_requested, abort = state->status.abort_requested;
            if (!quit && !abort) exit(72);
            checkpoint_done(*state, false);
            bool left = state->protected_depth == 0 && !state->checkpoint_due &&
                        state->checkpoint_countdown == 300;
            bool kept =
                state->status.quit_requested == quit && state->status.abort_requested == abort;
            exit(!left ? 73 : !kept ? 74 : 70);
        };
        EXPECT_EXIT(leave(), testing::ExitedWithCode(70), "");
    }
}

TEST(TrickleUp, RefusedWhenSwitchedOff) {
    TempSlot slot;
    // Declared after the slot and so destroyed before it: the old directory is current again by
    // the time the slot is removed.
    ScopedChdir in_slot(slot.path());
    auto state = fresh_state();
    EXPECT_EQ(queue_trickle_up(*state, "cpu_time", "<cpu_time>1</cpu_time>"), -191);
    EXPECT_FALSE(path_exists(slot.file("trickle_up.xml")));
    EXPECT_FALSE(state->trickle_up_pending);
}

TEST(TrickleUp, FileHoldsTheVarietyLineAndTheBodyUnchanged) {
    TempSlot slot;
    ScopedChdir in_slot(slot.path());
    auto state = fresh_state();
    state->options.allow_trickle_ups = 1;
    ASSERT_EQ(queue_trickle_up(*state, "first", "<a>1</a>"), 0);
    EXPECT_TRUE(state->trickle_up_pending);
    // The second call replaces the file rather than adding to it, and no newline is put after the
    // body.
    ASSERT_EQ(queue_trickle_up(*state, "cpu_time", "<cpu_time>12.000000</cpu_time>"), 0);
    EXPECT_EQ(read_text_file(slot.file("trickle_up.xml")),
              "<variety>cpu_time</variety>\n<cpu_time>12.000000</cpu_time>");
}

TEST(TrickleUp, EmptyBodyWritesTheVarietyButIsNotAnnounced) {
    TempSlot slot;
    ScopedChdir in_slot(slot.path());
    auto state = fresh_state();
    state->options.allow_trickle_ups = 1;
    // The failure code comes after the variety line has been written, so the file exists although
    // the pending flag stays false.
    EXPECT_EQ(queue_trickle_up(*state, "cpu_time", ""), -103);
    EXPECT_EQ(read_text_file(slot.file("trickle_up.xml")), "<variety>cpu_time</variety>\n");
    EXPECT_FALSE(state->trickle_up_pending);
}

TEST(TrickleUp, UnwritableFileIsAnOpenFailure) {
    TempSlot slot;
    ScopedChdir in_slot(slot.path());
    // A directory under the file's name makes opening it for writing fail even for root, whom
    // permission bits would not stop. The entry inside keeps a plain remove from clearing it away.
    ASSERT_EQ(mkdir(slot.file("trickle_up.xml").c_str(), 0700), 0);
    write_text_file(slot.file("trickle_up.xml/keep"), "x");
    auto state = fresh_state();
    state->options.allow_trickle_ups = 1;
    EXPECT_EQ(queue_trickle_up(*state, "cpu_time", "<a/>"), -108);
    EXPECT_FALSE(state->trickle_up_pending);
}

TEST(TimePrefix, ClockAndProcessIdEndingInAColon) {
    char buffer[256];
    EXPECT_EQ(runtime_time_prefix(buffer, sizeof(buffer)), buffer);
    // "HH:MM:SS (pid):", checked by hand: <regex> trips the compiler's
    // uninitialised-use warning in sanitizer builds.
    int hours = -1, minutes = -1, seconds = -1, pid = -1, used = 0;
    // %n is not counted in the result, hence 4. It stores the characters read, which shows below
    // that nothing follows the colon. Since sscanf skips blanks freely, the separators are
    // compared by position as well.
    ASSERT_EQ(sscanf(buffer, "%2d:%2d:%2d (%d):%n", &hours, &minutes, &seconds, &pid, &used), 4)
        << buffer;
    EXPECT_EQ(used, static_cast<int>(strlen(buffer))) << buffer;
    EXPECT_EQ(std::string(buffer).substr(2, 1) + std::string(buffer).substr(5, 1) +
                  std::string(buffer).substr(8, 2),
              ":: (")
        << buffer;
    EXPECT_TRUE(hours >= 0 && hours <= 23 && minutes >= 0 && minutes <= 59 && seconds >= 0 &&
                seconds <= 60)
        << buffer;
    EXPECT_EQ(pid, static_cast<int>(getpid()));

    // Six bytes hold five characters and the terminator, so the prefix is cut to "HH:MM".
    char small[6];
    runtime_time_prefix(small, sizeof(small));
    EXPECT_EQ(std::string(small), std::string(buffer).substr(0, 5));
}

}  // namespace
