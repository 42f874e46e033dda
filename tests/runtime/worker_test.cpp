/*
 * Drives the worker's timer_tick by hand and plays the client on the raw bytes of a segment in
 * ordinary memory, so no real time passes. A test posts a message or sets state, ticks to a chosen
 * number, then reads the state or takes a message out of a box. Ten ticks make one second: command
 * and pulse boxes are served on each tick, while the death test, countdown and outgoing notices
 * are checked on whole seconds. Boxes hold one message, so a test has to take it before the next
 * can arrive.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "runtime/runtime_state.h"
#include "runtime/shmem.h"
#include "test_support.h"

namespace {

// A runtime state attached to a segment in this process's memory, ticked by
// hand; the test plays the client on the raw bytes.
class WorkerTest : public testing::Test {
  protected:
    // The zeroed segment makes all boxes empty. The two 300s have different units:
    // checkpoint_countdown is in seconds, while heartbeat_deadline is a tick number, 30 seconds
    // after tick 0.
    void SetUp() override {
        memset(segment.get(), 0, sizeof(SHMEM_CHANNELS));
        state->init_data.reset();
        state->init_data.checkpoint_period = 300;
        state->options.hold_slot_lock = 1;
        state->options.watch_heartbeat = 1;
        state->options.handle_control = 1;
        state->options.allow_trickle_ups = 1;
        state->segment = segment.get();
        state->checkpoint_countdown = 300;
        state->heartbeat_deadline = 300;
    }

    void tick(int n = 1) {
        for (int i = 0; i < n; ++i) timer_tick(*state);
    }
    // Ticks up to (and including) the given tick number.
    void tick_to(int target) { tick(target - state->tick_count); }

    // The test uses byte offsets and not the SHMEM_CHANNELS fields, so a changed layout would show
    // up as a failure.
    char* client() { return reinterpret_cast<char*>(segment.get()); }
    bool post(int box, const std::string& text) { return client_post(client(), box, text); }
    std::string take(int box) {
        std::string text;
        return client_take(client(), box, text) ? text : "<empty>";
    }

    std::unique_ptr<RUNTIME_STATE> state = std::make_unique<RUNTIME_STATE>();
    std::unique_ptr<SHMEM_CHANNELS> segment = std::make_unique<SHMEM_CHANNELS>();
    // A reference into the state, so state has to be declared above it: members are initialised in
    // the order of declaration.
    CONTROL_STATUS& status = state->status;
};

// The order inside the message does not count: "<resume/><suspend/>" ends with 0 because suspend
// is applied first and resume after it. Unknown items change nothing.
TEST_F(WorkerTest, CommandItemsSetFlagsInTableOrder) {
    struct Case {
        const char* message;
        int suspended, quit, abort, reload;
        bool network;
    } cases[] = {
        {"<suspend/>", 1, 0, 0, 0, false},          {"<resume/><suspend/>", 0, 0, 0, 0, false},
        {"<quit/><abort/>", 0, 1, 1, 0, false},     {"<reread_app_info/>", 0, 0, 0, 1, false},
        {"<network_available/>", 0, 0, 0, 0, true}, {"<something_else/>", 0, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Each row gets its own state, since quit and abort stay set once requested and would
        // spill into later rows.
        auto fresh = std::make_unique<RUNTIME_STATE>();
        fresh->network_available = false;
        apply_control_message(*fresh, c.message);
        EXPECT_EQ(fresh->status.is_suspended, c.suspended);
        EXPECT_EQ(fresh->status.quit_requested, c.quit);
        EXPECT_EQ(fresh->status.abort_requested, c.abort);
        EXPECT_EQ(fresh->status.reload_init_data, c.reload);
        EXPECT_EQ(fresh->network_available, c.network);
    }
}

// The tick that applies a message also empties the box, which is what lets the second post
// succeed.
TEST_F(WorkerTest, OneCommandMessageIsTakenPerTickInPostedOrder) {
    ASSERT_TRUE(post(COMMAND_BOX, "<suspend/>"));
    tick();
    EXPECT_EQ(status.is_suspended, 1);
    EXPECT_FALSE(client_box_full(client(), COMMAND_BOX));
    ASSERT_TRUE(post(COMMAND_BOX, "<resume/>"));
    tick();
    EXPECT_EQ(status.is_suspended, 0);
}

TEST_F(WorkerTest, RepeatedQuitChangesNothing) {
    post(COMMAND_BOX, "<quit/>");
    tick();
    post(COMMAND_BOX, "<quit/>");
    tick();
    EXPECT_EQ(status.quit_requested, 1);
    EXPECT_EQ(status.abort_requested, 0);
    EXPECT_EQ(status.is_suspended, 0);
    // Quit and abort stay set; a later message without them keeps them.
    post(COMMAND_BOX, "<abort/>");
    tick();
    post(COMMAND_BOX, "<resume/>");
    tick();
    EXPECT_EQ(status.quit_requested, 1);
    EXPECT_EQ(status.abort_requested, 1);
}

// An unserved box must stay full, not be emptied and ignored: the client can then tell that nobody
// read the message. Twenty ticks cover two whole seconds.
TEST_F(WorkerTest, SwitchedOffBoxesAreLeftForTheClient) {
    state->options.handle_control = 0;
    state->options.watch_heartbeat = 0;
    post(COMMAND_BOX, "<suspend/>");
    post(PULSE_BOX, "<heartbeat/><suspend_network/>");
    tick(20);
    EXPECT_TRUE(client_box_full(client(), COMMAND_BOX));
    EXPECT_TRUE(client_box_full(client(), PULSE_BOX));
    EXPECT_EQ(status.is_suspended, 0);
    EXPECT_EQ(status.network_paused, 0);
}

// The network flag follows each pulse message: one without a suspend item clears it, even
// "<wss>10</wss>". Only a heartbeat renews the deadline. In the first row the message is taken at
// tick 2, so the deadline becomes 302; rows that do not renew keep the 5 set beforehand.
TEST_F(WorkerTest, PulseMessagesRenewTheDeadlineAndNetworkFlag) {
    struct Case {
        const char* message;
        int network_paused;
        bool renews;
    } cases[] = {
        {"<heartbeat/><suspend_network/>", 1, true},
        {"<heartbeat/>", 0, true},
        {"<suspend_network>0</suspend_network>", 0, false},
        {"<suspend_network>1</suspend_network>", 1, false},
        {"<wss>10</wss>", 0, false},
    };
    state->watched_client_pid = getpid();  // keeps the deadline out of the death test
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        status.network_paused = 1;
        state->heartbeat_deadline = 5;
        tick();
        ASSERT_TRUE(post(PULSE_BOX, c.message));
        tick();
        EXPECT_EQ(status.network_paused, c.network_paused);
        EXPECT_EQ(state->heartbeat_deadline, c.renews ? state->tick_count + 300 : 5);
    }
}

// The main thread reads the flag while the worker applies pulses: a pulse
// that keeps the network suspended must never let it read 0 on the way.
TEST_F(WorkerTest, SuspendedNetworkFlagNeverDropsWhilePulsesArrive) {
    status.network_paused = 1;
    std::atomic<bool> done{false};
    std::atomic<long> drops{0};
    // The roles are swapped here: this thread reads as the main thread would, and the test's own
    // thread applies the pulses. Code that cleared the flag before parsing and set it again
    // afterwards would let a 0 through.
    std::thread reader([&] {
        while (!done) drops += status.network_paused == 0;
    });
    for (int i = 0; i < 200000; ++i) apply_pulse_message(*state, "<heartbeat/><suspend_network/>");
    // Must come before the join, as the reader loops until it sees this flag.
    done = true;
    reader.join();
    EXPECT_EQ(drops.load(), 0);
}

// A figure that is missing or not finite leaves the old value in place: "inf" keeps the limit at
// 7, and the second message, which has no wss item, keeps 1.5e9.
TEST_F(WorkerTest, WorkingSetFiguresKeepOnlyFiniteValues) {
    status.working_set = 3;
    status.working_set_limit = 7;
    post(PULSE_BOX, "<heartbeat/><wss>1.5e9</wss><max_wss>inf</max_wss>");
    tick();
    EXPECT_EQ(status.working_set, 1.5e9);
    EXPECT_EQ(status.working_set_limit, 7);
    post(PULSE_BOX, "<max_wss>2048</max_wss>");
    tick();
    EXPECT_EQ(status.working_set, 1.5e9);
    EXPECT_EQ(status.working_set_limit, 2048);
}

// Tick 300 is not yet past the deadline of 300, and the next whole second is tick 310. What
// follows is a flag and two log lines; timer_tick itself returns and does not end the process.
TEST_F(WorkerTest, MissingHeartbeatKillsTheClientAtTheFirstWholeSecondAfterTick300) {
    testing::internal::CaptureStderr();
    tick_to(309);
    EXPECT_EQ(status.heartbeat_lost, 0);
    tick_to(310);
    EXPECT_EQ(status.heartbeat_lost, 1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(" No heartbeat from client for 30 sec - exiting\n"), std::string::npos);
    EXPECT_NE(log.find(" timer handler: client dead, exiting\n"), std::string::npos);
}

TEST_F(WorkerTest, HeartbeatKeepsTheClientAlive) {
    testing::internal::CaptureStderr();
    // The 600 ticks are twice the deadline's length. Each pulse is taken on the first tick of its
    // second, so the last one, at tick 591, moves the deadline to 891.
    for (int second = 0; second < 60; ++second) {
        post(PULSE_BOX, "<heartbeat/>");
        tick(10);
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status.heartbeat_lost, 0);
    EXPECT_EQ(log, "");
}

// With a process id to watch, the id alone decides. The overdue deadline would otherwise be
// noticed at tick 10, and the pulses sent each second do not hide that the process is gone.
TEST_F(WorkerTest, VanishedClientProcessIsFoundAtTick100WhateverTheHeartbeats) {
    state->watched_client_pid = vanished_pid();
    state->heartbeat_deadline = 0;  // long overdue: plays no part with a pid
    testing::internal::CaptureStderr();
    for (int t = 1; t < 100; ++t) {
        if (t % 10 == 0) post(PULSE_BOX, "<heartbeat/>");
        tick();
    }
    EXPECT_EQ(status.heartbeat_lost, 0);
    tick();
    EXPECT_EQ(status.heartbeat_lost, 1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(" TAVRO client no longer exists - exiting\n"), std::string::npos);
    EXPECT_EQ(log.find("No heartbeat"), std::string::npos);
}

// The deadline passes at tick 300 without effect, because the test's own process is the one
// watched and it exists.
TEST_F(WorkerTest, LiveClientProcessNeedsNoHeartbeat) {
    state->watched_client_pid = getpid();
    tick_to(400);
    EXPECT_EQ(status.heartbeat_lost, 0);
}

// The loss is put off, not forgotten: the deadline has passed by tick 320, and the first whole
// second after the section is left, tick 330, reports it.
TEST_F(WorkerTest, NoDeathTestInsideTheProtectedSection) {
    state->protected_depth = 1;
    tick_to(320);
    EXPECT_EQ(status.heartbeat_lost, 0);
    state->protected_depth = 0;
    testing::internal::CaptureStderr();
    tick_to(330);
    // Called only to end the capture; the log text is checked in other tests.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status.heartbeat_lost, 1);
    // Once set it is kept, inside the section too.
    state->protected_depth = 1;
    tick_to(400);
    EXPECT_EQ(status.heartbeat_lost, 1);
}

// The countdown drops once per whole second, so 3 runs out at tick 30 and not at tick 29.
TEST_F(WorkerTest, CheckpointFallsDueWhenTheCountdownRunsOut) {
    state->checkpoint_countdown = 3;
    tick_to(29);
    EXPECT_FALSE(state->checkpoint_due);
    tick_to(30);
    EXPECT_TRUE(state->checkpoint_due);
    // While due the countdown stands still.
    int left = state->checkpoint_countdown;
    tick_to(100);
    EXPECT_EQ(state->checkpoint_countdown, left);

    // Entering and leaving the section is what clears the flag and restarts the countdown at the
    // 300 seconds set in SetUp. The last call therefore finds nothing due.
    EXPECT_EQ(checkpoint_due(*state), 1);
    EXPECT_EQ(checkpoint_done(*state), 0);
    EXPECT_FALSE(state->checkpoint_due);
    EXPECT_EQ(state->checkpoint_countdown, 300);
    EXPECT_EQ(checkpoint_due(*state), 0);
}

TEST_F(WorkerTest, FinishRequestMakesTheWorkerIdle) {
    tick(5);
    state->finish_requested = true;
    post(COMMAND_BOX, "<suspend/>");
    // Uses tick and not tick_to, because an idle worker no longer counts ticks: tick_count stays
    // at 5 and the posted command is not applied.
    tick(50);
    EXPECT_TRUE(state->worker_idle);
    EXPECT_EQ(state->tick_count, 5);
    EXPECT_EQ(status.is_suspended, 0);
}

// The pending flag is kept while the box is full, so the notice is not lost. The box is freed
// after tick 20, but the worker tries again only on a whole second, so the notice appears at tick
// 30, and only once.
TEST_F(WorkerTest, TrickleNoticeIsPostedOnceTheBoxIsFree) {
    post(TRICKLE_OUT_BOX, "an earlier notice the client has not taken");
    state->trickle_up_pending = true;
    tick_to(20);
    EXPECT_TRUE(state->trickle_up_pending);
    EXPECT_EQ(take(TRICKLE_OUT_BOX), "an earlier notice the client has not taken");
    tick_to(29);
    EXPECT_EQ(take(TRICKLE_OUT_BOX), "<empty>");
    tick_to(30);
    EXPECT_EQ(take(TRICKLE_OUT_BOX), "<have_new_trickle_up/>\n");
    EXPECT_FALSE(state->trickle_up_pending);
    tick_to(60);
    EXPECT_EQ(take(TRICKLE_OUT_BOX), "<empty>");
}

// The worker looks at the option itself, so a pending flag set by other means is still not
// announced.
TEST_F(WorkerTest, TrickleNoticeNeedsTheOption) {
    state->options.allow_trickle_ups = 0;
    state->trickle_up_pending = true;
    tick_to(30);
    EXPECT_EQ(take(TRICKLE_OUT_BOX), "<empty>");
}

// The two texts share one box and go out on separate whole seconds. The URL comes first at tick 10
// although the address was published before it, and each text is sent once.
TEST_F(WorkerTest, DisplayTextsArriveOnePerSecondUrlFirst) {
    publish_desktop_addr(*state, "localhost:5901");
    publish_graphics_url(*state, "http://localhost:1");
    publish_graphics_url(*state, "http://localhost:8080");  // replaces the first
    tick_to(9);
    EXPECT_FALSE(client_box_full(client(), DISPLAY_BOX));
    tick_to(10);
    EXPECT_EQ(take(DISPLAY_BOX), "<web_graphics_url>http://localhost:8080</web_graphics_url>");
    tick_to(19);
    EXPECT_EQ(take(DISPLAY_BOX), "<empty>");
    tick_to(20);
    EXPECT_EQ(take(DISPLAY_BOX), "<remote_desktop_addr>localhost:5901</remote_desktop_addr>");
    tick_to(40);
    EXPECT_EQ(take(DISPLAY_BOX), "<empty>");
}

// The box stays full from tick 10 to tick 50, so the address is held back without overwriting the
// URL. It goes out at tick 60, the first whole second after the client's take.
TEST_F(WorkerTest, DisplayTextWaitsWhileTheClientHasNotEmptiedTheBox) {
    publish_graphics_url(*state, "http://localhost:8080");
    publish_desktop_addr(*state, "localhost:5901");
    tick_to(10);
    tick_to(50);
    EXPECT_EQ(take(DISPLAY_BOX), "<web_graphics_url>http://localhost:8080</web_graphics_url>");
    tick_to(60);
    EXPECT_EQ(take(DISPLAY_BOX), "<remote_desktop_addr>localhost:5901</remote_desktop_addr>");
}

// The cut applies to the address and not to the finished message, so the closing tag is still
// complete.
TEST_F(WorkerTest, DisplayTextIsCutTo255Characters) {
    std::string address(400, 'a');
    publish_desktop_addr(*state, address.c_str());
    tick_to(10);
    EXPECT_EQ(take(DISPLAY_BOX),
              "<remote_desktop_addr>" + std::string(255, 'a') + "</remote_desktop_addr>");
}

TEST_F(WorkerTest, StandaloneLeavesNothingPendingAndPostsNoReport) {
    state->standalone = true;
    publish_graphics_url(*state, "http://localhost:8080");
    publish_desktop_addr(*state, "localhost:5901");
    EXPECT_FALSE(state->pending_graphics_url);
    EXPECT_FALSE(state->pending_desktop_addr);
    // Standalone counts as success although nothing is posted, so callers need no special case.
    EXPECT_EQ(post_progress(*state, 1, 1, 0.5, 0, 0, 0), 0);
    EXPECT_FALSE(client_box_full(client(), REPORT_BOX));
}

TEST_F(WorkerTest, SecondReportBeforeTheClientTakesIsRefused) {
    EXPECT_EQ(post_progress(*state, 12.5, 10, 0.25, 0, 0, 0), 0);
    // The refused report is dropped and the first stays intact, which is why the text taken next
    // shows 12.5 and not 13.5.
    EXPECT_EQ(post_progress(*state, 13.5, 10, 0.30, 0, 0, 0), -103);
    EXPECT_EQ(take(REPORT_BOX),
              "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
              "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
              "<fraction_done>2.500000e-01</fraction_done>\n");
    EXPECT_EQ(post_progress(*state, 14.5, 10, 0.35, 99, 0, 0), 0);
    // An other_pid of 0 leaves the element out, as the exact text of the first report shows; 99
    // adds it.
    EXPECT_NE(take(REPORT_BOX).find("<other_pid>99</other_pid>\n"), std::string::npos);
}

}  // namespace
