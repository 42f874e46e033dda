// The task killed with SIGKILL at any moment and started again in the same
// slot: it goes on from its last complete checkpoint.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fault_harness.h"
#include "vboxsim_calls.h"

namespace {

const double kDuration = 200;
const char kJob[] =
    "<job_duration>200</job_duration><minimum_checkpoint_interval>10"
    "</minimum_checkpoint_interval>";

class KillRestartTest : public FaultTest {
  protected:
    void SetUp() override {
        FaultTest::SetUp();
        write_job(kJob);
        write_home_file("vboxsim-guest", "cpu 0.2\n");
    }

    std::vector<std::string> client_options() const { return {"--checkpoint-period", "10"}; }

    int snapshot_takes() const { return count_calls({"\"snapshot\"", "\"take\""}); }

    // Waits until no tool of this test is running any more (a command the
    // killed task started is killed with it, a moment later).
    void wait_for_orphaned_tools() {
        wait_until(
            [&] {
                for (int pid : processes_with_home(home_dir)) {
                    std::string cmdline =
                        read_whole_file("/proc/" + std::to_string(pid) + "/cmdline");
                    if (cmdline.find("VBoxManage") != std::string::npos) return false;
                }
                return true;
            },
            30);
    }

    // Starts the task, lets kill_when decide the moment, kills the task.
    // Returns the checkpoint the slot holds afterwards.
    CHECKPOINT_VALUES run_and_kill(const std::function<bool(double)>& kill_when,
                                   const std::vector<std::string>& extra = {}) {
        std::vector<std::string> options = client_options();
        options.insert(options.end(), extra.begin(), extra.end());
        RUNNING_CLIENT client = start_client(slot_dir, options);
        int pid = -1;
        EXPECT_TRUE(wait_until([&] { return (pid = task_pid(client)) > 0; }, 20));
        double started = wall_seconds();
        bool due =
            wait_until([&] { return kill_when((wall_seconds() - started) * clock_speed()); }, 40);
        EXPECT_TRUE(due) << "the moment to kill never came";
        if (pid > 0) kill(pid, SIGKILL);
        TASK_RESULT r = wait_client(client);
        EXPECT_EQ(r.status, 128 + SIGKILL) << r.log;
        wait_for_orphaned_tools();
        remove((slot_dir + "/tavro_temporary_exit").c_str());
        return parse_checkpoint_text(read_slot_file("vbox_checkpoint.txt"));
    }

    static double wall_seconds() {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return now.tv_sec + now.tv_nsec / 1e9;
    }

    // The next run goes on from `saved`.
    void expect_resumed_from(const TASK_RESULT& r, const CHECKPOINT_VALUES& saved) {
        expect_continues_from(r, saved, kDuration);
    }
};

TEST_F(KillRestartTest, KilledAtSeededMomentsResumesEachTime) {
    std::mt19937 random(20261222);
    // Every version of the checkpoint file a reader ever sees is whole.
    std::atomic<bool> watching{true};
    std::atomic<int> torn{0};
    std::string torn_text;
    std::thread reader([&] {
        while (watching) {
            std::string text = read_slot_file("vbox_checkpoint.txt");
            if (text != "<missing>" && !parse_checkpoint_text(text).valid) {
                if (torn++ == 0) torn_text = text;
            }
            usleep(1000);
        }
    });

    // Each kill comes a random time after a moment of the task's life: its
    // start, the start of a snapshot (in or around the snapshot and the
    // checkpoint write), or a checkpoint written in this run.
    enum MOMENT { STARTED, SNAPSHOT_BEGUN, CHECKPOINT_WRITTEN };
    const std::vector<std::pair<MOMENT, double>> plan = {
        {STARTED, 15}, {SNAPSHOT_BEGUN, 3}, {STARTED, 15}, {CHECKPOINT_WRITTEN, 5}};
    CHECKPOINT_VALUES last;
    for (size_t run = 0; run < plan.size(); run++) {
        double delay = std::uniform_real_distribution<double>(0, plan[run].second)(random);
        int snapshots_before = snapshot_takes();
        std::string checkpoint_before = read_slot_file("vbox_checkpoint.txt");
        double reached = -1;
        CHECKPOINT_VALUES saved = run_and_kill([&](double t) {
            if (reached < 0) {
                bool now =
                    plan[run].first == STARTED ||
                    (plan[run].first == SNAPSHOT_BEGUN && snapshot_takes() > snapshots_before) ||
                    (plan[run].first == CHECKPOINT_WRITTEN && snapshot_takes() > snapshots_before &&
                     read_slot_file("vbox_checkpoint.txt") != checkpoint_before &&
                     parse_checkpoint_text(read_slot_file("vbox_checkpoint.txt")).cpu > 0);
                if (now) reached = t;
            }
            return reached >= 0 && t >= reached + delay;
        });
        SCOPED_TRACE("run " + std::to_string(run) + " killed " + std::to_string(delay) +
                     " s after its moment");
        if (last.valid) {
            // Never back to an earlier state once a checkpoint existed.
            ASSERT_TRUE(saved.valid) << read_slot_file("vbox_checkpoint.txt");
            EXPECT_GE(saved.elapsed, last.elapsed);
            EXPECT_GE(saved.cpu, last.cpu);
        }
        if (saved.valid) last = saved;
    }
    ASSERT_TRUE(last.valid);
    // Some killed run got as far as a snapshot.
    EXPECT_GT(last.cpu, 0);
    TASK_RESULT final_run = run_task(client_options());
    watching = false;
    reader.join();
    EXPECT_EQ(final_run.status, 0) << final_run.log;
    EXPECT_TRUE(slot_file_exists("tavro_finish_called"));
    expect_resumed_from(final_run, last);
    EXPECT_EQ(torn.load(), 0) << torn_text;
}

TEST_F(KillRestartTest, KilledDuringASnapshotResumesFromTheCheckpointBefore) {
    // The second snapshot hangs long enough to kill the task inside it.
    write_home_file("vboxsim-faults", "hang snapshot/take 40\n");
    CHECKPOINT_VALUES saved = run_and_kill([&](double) { return snapshot_takes() >= 2; });
    ASSERT_TRUE(saved.valid) << read_slot_file("vbox_checkpoint.txt");
    // The first snapshot's checkpoint, with its times.
    EXPECT_GT(saved.elapsed, 10);
    EXPECT_GT(saved.cpu, 0);

    remove((home_dir + "/vboxsim-faults").c_str());
    TASK_RESULT r = run_task(client_options());
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_GE(count_calls({"\"snapshot\"", "\"restorecurrent\""}), 1) << r.log;
    expect_resumed_from(r, saved);
}

TEST_F(KillRestartTest, KilledDuringTheCheckpointWriteKeepsTheOldFile) {
    // The third write of the checkpoint file (the second snapshot's) stalls
    // long enough that even a slow build kills the task in the middle of it.
    std::vector<std::string> shim =
        shim_options({"KELVORN_SHIM_FILES=vbox_checkpoint.txt", "KELVORN_SHIM_SLOW_MS=30000",
                      "KELVORN_SHIM_SLOW_FROM=3"});
    auto writes_begun = [&] {
        std::istringstream in(read_whole_file(shim_log()));
        std::string line;
        int count = 0;
        while (std::getline(in, line)) count += line.compare(0, 8, "writing ") == 0;
        return count;
    };
    std::string before;
    CHECKPOINT_VALUES saved = run_and_kill(
        [&](double) {
            // Read after the count: once the third write has begun (and
            // stalls), the file holds the second whole, however soon the
            // second followed the last look.
            bool stalled = writes_begun() >= 3;
            before = read_slot_file("vbox_checkpoint.txt");
            return stalled;
        },
        shim);
    ASSERT_TRUE(saved.valid) << read_slot_file("vbox_checkpoint.txt");
    EXPECT_EQ(read_slot_file("vbox_checkpoint.txt"), before);
    EXPECT_GT(saved.cpu, 0);

    TASK_RESULT r = run_task(client_options());
    EXPECT_EQ(r.status, 0) << r.log;
    expect_resumed_from(r, saved);
}

// Each write of the checkpoint file goes to a fresh temporary file that is
// flushed to the disk before it replaces the checkpoint.
TEST_F(KillRestartTest, CheckpointIsReplacedOnlyByAFlushedWholeFile) {
    std::vector<std::string> options = shim_options({"KELVORN_SHIM_FILES=vbox_checkpoint.txt"});
    options.insert(options.end(), {"--checkpoint-period", "10", "--at", "60:quit"});
    TASK_RESULT r = run_task(options);
    EXPECT_EQ(r.status, 0) << r.log;

    std::istringstream in(read_whole_file(shim_log()));
    std::string line;
    std::map<std::string, std::string> fd_file;     // open descriptor -> file
    std::map<std::string, std::string> file_state;  // temp file -> last step
    int replaced = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string op, a, b, c;
        words >> op >> a >> b >> c;
        if (op == "open") {
            EXPECT_NE(b, "vbox_checkpoint.txt") << "written in place";
            fd_file[a] = b;
            file_state[b] = "open";
        } else if (op == "write") {
            EXPECT_NE(b, "-1") << line;
            file_state[fd_file[a]] = "written";
        } else if (op == "fsync") {
            EXPECT_EQ(b, "0");
            if (file_state[fd_file[a]] == "written") file_state[fd_file[a]] = "flushed";
        } else if (op == "close") {
            if (file_state[fd_file[a]] == "flushed") file_state[fd_file[a]] = "closed";
        } else if (op == "rename") {
            EXPECT_EQ(b, "vbox_checkpoint.txt");
            EXPECT_EQ(file_state[a], "closed") << a;
            replaced++;
        }
    }
    // The start-up write and one per snapshot.
    EXPECT_EQ(replaced, 1 + count_calls({"\"snapshot\"", "\"take\""}))
        << read_whole_file(shim_log());
    EXPECT_GE(replaced, 2);
}

}  // namespace
