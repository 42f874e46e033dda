// The supervision loop stepped second by second against a fake VM and a
// hand-ticked clock: its counters, its time accounting, its checkpoints and
// reports, and when it asks VirtualBox for the VM's state.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "runtime/tavro_runtime.h"
#include "slot_fixture.h"
#include "supervisor/supervisor.h"

namespace {

// How a stepped loop ended.
struct TaskEnded {
    int status;
    bool temporary;
};

// VirtualBox and the runtime as the loop sees them, on a clock that moves
// only when the loop rests or a fake command takes time. The question of
// the VM's state is the only part of poll_state that is faked: the decision
// to ask and the reading of the answer are the program's own.
class FakeActions : public LOOP_ACTIONS {
  public:
    double clock = 1.7e9;
    std::string state = "running";  // what showvminfo would answer
    int queries = 0;
    std::vector<std::string> calls;  // the other VM commands, in order
    int due_answer = 0;              // what checkpoint_due answers
    int due_asked = 0;
    double snapshot_seconds = 0;  // how long a snapshot takes
    std::vector<double> snapshots;
    double cpu = 0;
    int cpu_reads = 0;
    double bytes = 0;  // grows with each read
    int byte_reads = 0;
    int progress_posts = 0;
    std::vector<double> pending_reports;  // the cpu-time field of each

    void poll_state(VM_CONTROLLER& vm, bool log_state) override {
        if (state_query_due(vm, log_state, clock)) {
            ++queries;
            apply_state_answer(vm, 0, "name=\"kv\"\nVMState=\"" + state + "\"\n", log_state, clock);
        }
    }
    int pause_result = 0;  // a failure other than a session lock is ignored
    int pause_machine(VM_CONTROLLER& vm) override {
        calls.push_back("pause");
        request_state_query(vm);
        if (pause_result != 0) return pause_result;
        state = "paused";
        vm.is_paused = true;
        return 0;
    }
    int resume_machine(VM_CONTROLLER& vm) override {
        calls.push_back("resume");
        state = "running";
        vm.is_paused = false;
        request_state_query(vm);
        return 0;
    }
    int power_off(VM_CONTROLLER&) override {
        calls.push_back("poweroff");
        return 0;
    }
    void shut_down(VM_CONTROLLER&) override { calls.push_back("shutdown"); }
    int take_snapshot(VM_CONTROLLER& vm, double elapsed_seconds) override {
        calls.push_back("snapshot");
        snapshots.push_back(elapsed_seconds);
        clock += snapshot_seconds;
        request_state_query(vm);
        return 0;
    }
    void restore_process_priority(VM_CONTROLLER&) override {}
    int set_cable_connected(VM_CONTROLLER& vm, bool connected) override {
        vm.network_off = !connected;
        return 0;
    }
    int read_bytes_sent(VM_CONTROLLER&, double& value) override {
        ++byte_reads;
        bytes += 1000;
        value = bytes;
        return 0;
    }
    int read_bytes_received(VM_CONTROLLER&, double& value) override {
        value = bytes * 2;
        return 0;
    }
    double peak_machine_cpu_time(VM_CONTROLLER&) override {
        ++cpu_reads;
        cpu += 7;
        return cpu;
    }
    int machine_exit_status(VM_CONTROLLER&, int& status) override {
        status = 0;
        return 0;
    }
    void dump_diagnostic_logs(VM_CONTROLLER&, bool) override {}
    int post_progress(double, double, double) override {
        ++progress_posts;
        return 0;
    }
    int post_progress_ex(double cpu_time, double, double, int, double, double) override {
        pending_reports.push_back(cpu_time);
        return 0;
    }
    int checkpoint_due() override {
        ++due_asked;
        return due_answer;
    }
    void checkpoint_done() override {}
    int queue_trickle_up(const char*, const char*) override { return 0; }
    double now() override { return clock; }
    void rest(double seconds) override { clock += seconds; }
    void finish(int status) override { throw TaskEnded{status, false}; }
    void leave_temporarily(SUPERVISOR&, int delay, const char*, bool) override {
        throw TaskEnded{delay, true};
    }
};

// One task's run: its supervisor, the fake around it and the VM's log.
struct TaskRun {
    SUPERVISOR sup;
    FakeActions act;
    std::string log_path;

    // An online VM whose process lives (the test's own process stands in for
    // it) and whose log is being written, in the slot's folder name/.
    explicit TaskRun(const std::string& name) {
        sup.vm.machine_name = name;
        sup.vm.machine_ref = name;
        sup.vm.is_online = true;
        sup.vm.machine_pid = getpid();
        mkdir(name.c_str(), 0755);
        mkdir((name + "/Logs").c_str(), 0755);
        log_path = name + "/Logs/VBox.log";
        log("Process ID: " + std::to_string(getpid()));
        log("Changing the VM state from 'POWERING_ON' to 'RUNNING'");
    }

    // Appends a line to the VM's log, with a time stamp; raw text as it is.
    void log(const std::string& line) { append("00:00:01.000000 " + line + "\n"); }
    void append(const std::string& text) {
        std::ofstream out(log_path, std::ios::app);
        out << text;
    }

    // One iteration: the showvminfo questions it asked. An end of the task
    // is kept in ended.
    int step() {
        int before = act.queries;
        try {
            run_loop_iteration(sup, act);
        } catch (const TaskEnded& e) {
            ended = e.status;
        }
        return act.queries - before;
    }
    // n iterations, or fewer if the task ends: the questions asked.
    int steps(int n) {
        int asked = 0;
        for (int i = 0; i < n && ended < 0; ++i) asked += step();
        return asked;
    }
    int ended = -1;
};

class LoopSeam : public SlotTest {
  protected:
    void SetUp() override {
        SlotTest::SetUp();
        clear_control();
        reset_last_machine_state();
        testing::internal::CaptureStderr();
        capturing_ = true;
    }
    void TearDown() override {
        stderr_text();
        clear_control();
        SlotTest::TearDown();
    }
    static void clear_control() {
        CONTROL_STATUS& c = runtime_control_status();
        c.heartbeat_lost = 0;
        c.is_suspended = 0;
        c.quit_requested = 0;
        c.reload_init_data = 0;
        c.abort_requested = 0;
        c.network_paused = 0;
    }

    // What the program wrote on standard error so far.
    std::string stderr_text() {
        if (capturing_) captured_ += testing::internal::GetCapturedStderr();
        capturing_ = false;
        return captured_;
    }

  private:
    bool capturing_ = false;
    std::string captured_;
};

// A process id that no process has any more.
pid_t dead_pid() {
    pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

TEST_F(LoopSeam, ByteCountersAreReadEvery600IterationsTheVmRuns) {
    TaskRun r("kv");
    r.sup.init_data.global_preferences.daily_xfer_limit_mb = 100;
    r.sup.vm.enable_network = true;
    std::vector<int> reads_at;
    CONTROL_STATUS& control = runtime_control_status();
    for (int i = 1; i <= 1900; ++i) {
        // A suspension of 100 iterations holds the countdown.
        control.is_suspended = i >= 300 && i < 400;
        int before = r.act.byte_reads;
        r.step();
        if (r.act.byte_reads != before) reads_at.push_back(i);
    }
    EXPECT_EQ(reads_at, (std::vector<int>{700, 1300, 1900}));
    // Each new total is posted at once, with the elapsed time in the CPU
    // time's place (the suspension's 100 s not counted).
    EXPECT_EQ(r.act.pending_reports, (std::vector<double>{599, 1199, 1799}));
    EXPECT_DOUBLE_EQ(r.sup.values.bytes_sent, 3000);
    EXPECT_DOUBLE_EQ(r.sup.values.bytes_received, 6000);
}

TEST_F(LoopSeam, CpuTimeIsReadEveryTenthIterationThatIsNotSuspended) {
    TaskRun r("kv");
    r.sup.values.base_cpu_time = 100;
    std::vector<int> reads_at;
    for (int i = 1; i <= 35; ++i) {
        runtime_control_status().is_suspended = i == 20;
        int before = r.act.cpu_reads;
        r.step();
        if (r.act.cpu_reads != before) reads_at.push_back(i);
    }
    EXPECT_EQ(reads_at, (std::vector<int>{10, 30}));
    EXPECT_DOUBLE_EQ(r.sup.values.cpu_time, 114);
}

TEST_F(LoopSeam, ElapsedTimeStandsStillWhileSuspended) {
    TaskRun r("kv");
    CONTROL_STATUS& control = runtime_control_status();
    r.steps(10);
    EXPECT_DOUBLE_EQ(r.sup.values.elapsed_time, 10);
    EXPECT_EQ(r.act.progress_posts, 10);

    control.is_suspended = 1;
    r.steps(20);
    EXPECT_EQ(r.act.calls, (std::vector<std::string>{"pause"}));  // once, not every second
    EXPECT_DOUBLE_EQ(r.sup.values.elapsed_time, 10);
    EXPECT_EQ(r.act.progress_posts, 10);  // no progress while suspended

    control.is_suspended = 0;
    r.steps(5);
    EXPECT_EQ(r.act.calls, (std::vector<std::string>{"pause", "resume"}));
    EXPECT_DOUBLE_EQ(r.sup.values.elapsed_time, 15);
    EXPECT_EQ(r.act.progress_posts, 15);

    // A VM that would not pause: the task is suspended all the same.
    r.act.pause_result = -1;
    control.is_suspended = 1;
    r.steps(3);
    EXPECT_EQ(r.act.calls.size(), 5u);  // tried again every second
    EXPECT_FALSE(r.sup.vm.is_paused);
    EXPECT_DOUBLE_EQ(r.sup.values.elapsed_time, 15);
    EXPECT_EQ(r.ended, -1);
}

TEST_F(LoopSeam, CheckpointsFollowTheIntervalTheOffsetAndTheRuntime) {
    TaskRun r("kv");
    r.sup.vm.minimum_checkpoint_interval = 600;
    r.sup.values.checkpoint_offset = 250;
    r.act.due_answer = 1;
    r.act.snapshot_seconds = 5;  // counted as elapsed time like any slow iteration
    r.steps(850);
    // The runtime is asked only once the elapsed-time condition holds.
    EXPECT_EQ(r.act.due_asked, 0);
    EXPECT_TRUE(r.act.snapshots.empty());
    r.step();
    EXPECT_EQ(r.act.snapshots, (std::vector<double>{850}));
    EXPECT_DOUBLE_EQ(r.sup.values.checkpoint_offset, 0);
    EXPECT_DOUBLE_EQ(r.sup.values.last_checkpoint_time, 850);
    // The CPU time of 85 reads of 7 s each.
    EXPECT_EQ(read_file(CHECKPOINT_FILE_NAME), "850.000000 595.000000 0 0\n");
    EXPECT_DOUBLE_EQ(r.sup.values.elapsed_time, 855);

    // The next one 600 s after it, and only when the runtime allows it.
    r.act.due_answer = 0;
    r.steps(600);
    EXPECT_EQ(r.act.snapshots.size(), 1u);
    EXPECT_GT(r.act.due_asked, 1);
    r.act.due_answer = 1;
    r.step();
    EXPECT_EQ(r.act.snapshots, (std::vector<double>{850, 1455}));
}

TEST_F(LoopSeam, StatusReportEvery6000SecondsOfElapsedTime) {
    TaskRun r("kv");
    r.sup.values.elapsed_time = 100;
    r.steps(12000);
    std::string text = stderr_text();
    std::vector<std::string> reports;
    const std::string key = "Status Report: Elapsed Time: '";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        size_t from = at + key.size();
        reports.push_back(text.substr(from, text.find('\'', from) - from));
    }
    EXPECT_EQ(reports, (std::vector<std::string>{"6000.000000", "12000.000000"}));
}

// Each change made outside the program is seen at the next iteration, with
// one question, and handled as always.
TEST_F(LoopSeam, EachOutsideChangeIsSeenAtTheNextIterationWithOneQuestion) {
    struct {
        const char* name;
        bool suspended;  // the client has suspended the task
        const char* state;
        std::vector<std::string> log;  // with and without the final period
        bool process_gone;
        const char* answer;  // the loop's first call after it
        int end;             // the task's end, -1 when it goes on
    } cases[] = {
        {"pause from VirtualBox's interface",
         false,
         "paused",
         {"Changing the VM state from 'RUNNING' to 'SUSPENDING'.",
          "Changing the VM state from 'SUSPENDING' to 'SUSPENDED'.",
          "Console: Machine state changed to 'Paused'"},
         false,
         "resume",
         -1},
        {"resume from VirtualBox's interface",
         true,
         "running",
         {"Changing the VM state from 'SUSPENDED' to 'RESUMING'",
          "Changing the VM state from 'RESUMING' to 'RUNNING'"},
         false,
         "pause",
         -1},
        {"guest powers off",
         false,
         "poweroff",
         {"Changing the VM state from 'RUNNING' to 'POWERING_OFF'",
          "Changing the VM state from 'POWERING_OFF' to 'OFF'"},
         false,
         "shutdown",
         0},
        {"save-state",
         false,
         "saved",
         {"Changing the VM state from 'RUNNING' to 'SAVING'"},
         false,
         "shutdown",
         0},
        {"VM process killed", false, "aborted", {}, true, "shutdown", 194},
        {"guru meditation",
         false,
         "gurumeditation",
         {"Console: Machine state changed to 'Stuck'"},
         false,
         "shutdown",
         194},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskRun r("vm" + std::to_string(++n));
        runtime_control_status().is_suspended = c.suspended;
        r.steps(5);                 // the start, and the pause of a suspended task, are asked about
        ASSERT_EQ(r.steps(20), 0);  // steady: nothing asked
        r.act.calls.clear();
        r.act.state = c.state;
        for (const std::string& line : c.log) r.log(line);
        if (c.process_gone) r.sup.vm.machine_pid = dead_pid();
        EXPECT_EQ(r.step(), 1);
        EXPECT_EQ(r.ended, c.end);
        ASSERT_FALSE(r.act.calls.empty());
        EXPECT_EQ(r.act.calls.front(), c.answer);
    }
}

// Where the log cannot tell, the loop asks.
TEST_F(LoopSeam, WhereTheLogCannotTellTheLoopAsks) {
    struct {
        const char* name;
        std::function<void(TaskRun&)> make;
        int next;       // questions at the next iteration
        int two_after;  // and in the two after it
    } cases[] = {
        {"log removed", [](TaskRun& r) { unlink(r.log_path.c_str()); }, 1, 2},
        {"a link in the log's place",
         [](TaskRun& r) {
             rename(r.log_path.c_str(), "elsewhere.log");
             symlink("../../elsewhere.log", r.log_path.c_str());
         },
         1, 2},
        {"a FIFO in the log's place",
         [](TaskRun& r) {
             unlink(r.log_path.c_str());
             mkfifo(r.log_path.c_str(), 0644);
         },
         1, 2},
        {"no process id", [](TaskRun& r) { r.sup.vm.machine_pid = 0; }, 1, 2},
        // A new log is read from its end on: asked once.
        {"log rotated",
         [](TaskRun& r) {
             rename(r.log_path.c_str(), (r.log_path + ".1").c_str());
             r.log("Process ID: " + std::to_string(getpid()));
         },
         1, 0},
        {"log replaced by a longer one",
         [](TaskRun& r) {
             std::string text;
             std::ifstream in(r.log_path);
             std::getline(in, text, '\0');
             std::ofstream out("new.log");
             out << text << text;
             out.close();
             rename("new.log", r.log_path.c_str());
         },
         1, 0},
        {"log grew past one look", [](TaskRun& r) { r.append(std::string(100000, 'x') + "\n"); }, 1,
         0},
        // Not a question: the guest's own text, and a state line not yet ended.
        {"guest writes a state line",
         [](TaskRun& r) {
             r.log("VMMDev: Guest Log: Changing the VM state from 'RUNNING' to 'SUSPENDED'");
         },
         0, 0},
        {"half a state line", [](TaskRun& r) { r.append("00:00:02.0 Changing the VM state from"); },
         0, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskRun r("vm" + std::to_string(++n));
        r.steps(5);
        ASSERT_EQ(r.steps(5), 0);
        c.make(r);
        EXPECT_EQ(r.step(), c.next);
        EXPECT_EQ(r.steps(2), c.two_after);
        EXPECT_EQ(r.ended, -1);
    }
}

TEST_F(LoopSeam, AStateLineWrittenInTwoPiecesIsSeenWhenItEnds) {
    TaskRun r("kv");
    r.steps(5);
    r.append("00:00:02.000000 Changing the VM state from 'RUN");
    EXPECT_EQ(r.step(), 0);
    r.append("NING' to 'SUSPENDING'.\n");
    EXPECT_EQ(r.step(), 1);
    EXPECT_EQ(r.step(), 0);
}

TEST_F(LoopSeam, AStateAnsweredWithoutLoggingIsAskedAndLoggedByTheLoop) {
    TaskRun r("kv");
    // The start-up's wait for the VM asks without logging.
    r.act.poll_state(r.sup.vm, false);
    ASSERT_EQ(r.act.queries, 1);
    EXPECT_EQ(r.step(), 1);
    EXPECT_EQ(r.step(), 0);
    EXPECT_NE(stderr_text().find("VM state change detected. (old = 'poweroff', new = 'running')"),
              std::string::npos);
}

TEST_F(LoopSeam, ASteadyVmIsAskedAboutEvery30Seconds) {
    TaskRun r("kv");
    std::vector<int> asked_at;
    for (int i = 1; i <= 95; ++i) {
        if (r.step() > 0) asked_at.push_back(i);
    }
    EXPECT_EQ(asked_at, (std::vector<int>{1, 31, 61, 91}));
}

TEST_F(LoopSeam, OwnCommandsAreFollowedByOneQuestion) {
    TaskRun r("kv");
    r.sup.vm.minimum_checkpoint_interval = 20;
    r.act.due_answer = 1;
    std::vector<int> asked_at;
    CONTROL_STATUS& control = runtime_control_status();
    for (int i = 1; i <= 28; ++i) {
        control.is_suspended = i >= 5 && i < 10;
        if (r.step() > 0) asked_at.push_back(i);
    }
    // The start; the pause at 5 and the resume at 10, each asked about at the
    // next iteration; the snapshot at 26, when 20 s have run.
    EXPECT_EQ(r.act.calls, (std::vector<std::string>{"pause", "resume", "snapshot"}));
    EXPECT_EQ(asked_at, (std::vector<int>{1, 6, 11, 27}));
}

}  // namespace
