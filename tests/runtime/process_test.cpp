// The runtime as a process: the probe runs it in a slot directory while the
// test plays the client through a System V segment it owns (or none), and
// checks messages, files and exit statuses.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

// The probe's clock runs this much faster than real time.
const double kSpeedup = 25;

// Real time from a monotonic clock, used for the test's own deadlines so that they don't shrink
// with the probe's faster clock.
double real_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void real_sleep(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The number after the last blank of a probe answer ("wait x 1 ok 31.2").
double trailing_number(const std::string& line) {
    return atof(line.substr(line.rfind(' ') + 1).c_str());
}

// The hexadecimal mask after "<field>:" in /proc/<pid>/task/<tid>/status.
unsigned long long signal_mask(pid_t pid, const std::string& tid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + tid + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon is part of the comparison, so a field whose name merely begins the same is
        // passed over.
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            return strtoull(line.c_str() + field.size() + 1, nullptr, 16);
        }
    }
    // All bits are set when the file or the field is gone, so a worker that ended between the
    // listing and this read counts as blocking the signal.
    return ~0ull;
}

// Plays the client for a probe process run in the slot. A test writes the init data, starts the
// probe and then drives it: ask sends a step and waits for its answer line, while send does not
// wait and is used for steps that end the process, followed by wait_exit. Naming the segment's key
// in the init data is what connects the probe to it; without that the segment goes unused.
class RuntimeProcessTest : public testing::Test {
  protected:
    // Writes init data naming our segment (and any extra elements).
    void write_attached_init_data(const std::string& extra = "") {
        write_text_file(
            slot.file("init_data.xml"),
            init_data_xml("<shm_key>" + std::to_string(segment.key()) + "</shm_key>\n" + extra));
    }
    std::unique_ptr<ProbeProcess> probe(const std::vector<std::string>& args = {},
                                        double speedup = kSpeedup) {
        return std::make_unique<ProbeProcess>(slot.path(), speedup, args);
    }
    std::string log() { return read_text_file(slot.file("stderr.txt")); }
    bool log_has(const std::string& text) { return log().find(text) != std::string::npos; }
    // Waits (real time) until the client-side box is full; false on timeout.
    bool wait_box(int box, double real_timeout = 20) {
        double until = real_seconds() + real_timeout;
        while (!client_box_full(segment.memory(), box)) {
            if (real_seconds() > until) return false;
            real_sleep(0.005);
        }
        return true;
    }
    bool wait_box_empty(int box, double real_timeout = 20) {
        double until = real_seconds() + real_timeout;
        while (client_box_full(segment.memory(), box)) {
            if (real_seconds() > until) return false;
            real_sleep(0.005);
        }
        return true;
    }
    std::string take(int box) {
        std::string text;
        return client_take(segment.memory(), box, text) ? text : "<empty>";
    }

    TempSlot slot;
    SysvSegment segment;
};

TEST_F(RuntimeProcessTest, StandaloneWithoutInitDataFinishesCleanly) {
    auto p = probe();
    EXPECT_EQ(p->ask("start"), "start 0 standalone=1");
    // No init data means no client is expected, so running standalone is not a setup failure here;
    // the unusable segments further down are one.
    EXPECT_EQ(p->ask("setup"), "setup 0");
    EXPECT_TRUE(path_exists(slot.file("tavro_lockfile")));
    EXPECT_EQ(p->ask("progress 1 1 0.5"), "progress 0");
    EXPECT_EQ(p->ask("due"), "due 0");
    p->send("finish 0");
    EXPECT_EQ(p->wait_exit(), 0);
    EXPECT_TRUE(log_has(" Can't open init data file - running in standalone mode\n"));
    EXPECT_TRUE(log_has(" called tavro_finish(0)\n"));
    EXPECT_FALSE(path_exists(slot.file("tavro_lockfile")));
    EXPECT_EQ(read_text_file(slot.file("tavro_finish_called")), "");
}

TEST_F(RuntimeProcessTest, DiagnosticsThatCannotStartLeaveTheRuntimeStandalone) {
    // A directory in place of stderr.txt can't be opened for writing, which makes the diagnostics
    // fail. The init data names a usable segment, so nothing else explains the standalone result.
    ASSERT_EQ(mkdir(slot.file("stderr.txt").c_str(), 0700), 0);
    write_text_file(slot.file("init_data.xml"),
                    init_data_xml("<shm_key>" + std::to_string(segment.key()) + "</shm_key>\n"));
    auto p = probe();
    EXPECT_EQ(p->ask("start"), "start -108 standalone=1");
    EXPECT_EQ(p->ask("progress 1 1 0.5"), "progress 0");
    EXPECT_FALSE(path_exists(slot.file("tavro_lockfile")));
    p->send("temp 60 0");
    EXPECT_EQ(p->wait_exit(), 0);
    EXPECT_FALSE(client_box_full(segment.memory(), REPORT_BOX));
}

TEST_F(RuntimeProcessTest, TimerSignalGoesToTheMainThreadWhoseSleepsStillLast) {
    // Speedup 1, so that half a second of probe sleep can be compared with half a real second.
    auto p = probe({}, 1);
    ASSERT_EQ(p->ask("start"), "start 0 standalone=1");
    // Signal n is bit n-1 of the masks in /proc: SIGALRM is 14, so the bit is 0x2000.
    const unsigned long long alarm_bit = 1ull << (SIGALRM - 1);
    std::string main_tid = std::to_string(p->pid());
    // The timer signal has a handler and is not blocked on the main thread. The loop below checks
    // that the other threads do block it, which leaves the main thread as the one place where the
    // kernel can deliver it.
    EXPECT_NE(signal_mask(p->pid(), main_tid, "SigCgt") & alarm_bit, 0u);
    EXPECT_EQ(signal_mask(p->pid(), main_tid, "SigBlk") & alarm_bit, 0u);
    int workers = 0;
    DIR* tasks = opendir(("/proc/" + main_tid + "/task").c_str());
    ASSERT_NE(tasks, nullptr);
    while (dirent* e = readdir(tasks)) {
        std::string tid = e->d_name;
        if (tid == "." || tid == ".." || tid == main_tid) continue;
        ++workers;
        EXPECT_NE(signal_mask(p->pid(), tid, "SigBlk") & alarm_bit, 0u) << tid;
    }
    closedir(tasks);
    EXPECT_GE(workers, 1);
    // Interrupted five times a half second, the sleep still runs its course.
    double before = real_seconds();
    std::string slept = p->ask("sleep 0.5");
    // A sleep that returned at its first interruption would end after about 0.1 s.
    EXPECT_GE(real_seconds() - before, 0.49);
    EXPECT_EQ(slept.find("slept "), 0u);
    p->send("finish 194");
    EXPECT_EQ(p->wait_exit(), 194);
}

TEST_F(RuntimeProcessTest, BadInitDataRunsStandalone) {
    // The root element is never closed, so the file does not parse although its slot line is well
    // formed.
    write_text_file(slot.file("init_data.xml"), "<app_init_data>\n<slot>2</slot>\n");
    auto p = probe();
    EXPECT_EQ(p->ask("start"), "start 0 standalone=1");
    p->send("finish 0");
    EXPECT_EQ(p->wait_exit(), 0);
    EXPECT_TRUE(log_has(" Can't parse init data file - running in standalone mode\n"));
    EXPECT_FALSE(log_has("Can't set up shared mem"));
}

// The marker is written for status 0 from a run that holds the slot lock; status 194, or a run
// started without the lock, leaves none. The exit status itself is passed on unchanged.
TEST_F(RuntimeProcessTest, FinishStatusDecidesTheMarker) {
    struct Case {
        int status;
        bool lock;
        bool marker;
    } cases[] = {{0, true, true}, {194, true, false}, {0, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // The cases share one slot, so the marker of the first would otherwise be found by the
        // second.
        unlink(slot.file("tavro_finish_called").c_str());
        auto p = probe({"--lock", c.lock ? "1" : "0"});
        ASSERT_EQ(p->ask("start"), "start 0 standalone=1");
        p->send("finish " + std::to_string(c.status));
        EXPECT_EQ(p->wait_exit(), c.status);
        EXPECT_EQ(path_exists(slot.file("tavro_finish_called")), c.marker);
        EXPECT_FALSE(path_exists(slot.file("tavro_lockfile")));
    }
}

// The file holds the delay, then the reason, then the word notice. The notice line depends on a
// reason: the first case asks for a notice without one and gets the delay alone. The comparison is
// exact, so each case must replace the file of the one before rather than add to it.
TEST_F(RuntimeProcessTest, TemporaryExitWritesItsLinesAndLeavesWithZero) {
    struct Case {
        std::string step;
        std::string file;
    } cases[] = {
        {"temp 86400 1", "86400\n"},
        {"temp 600 0 Waiting to acquire lock", "600\nWaiting to acquire lock\n"},
        {"temp 3600 1 VM job unmanageable, restarting later.",
         "3600\nVM job unmanageable, restarting later.\nnotice\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        auto p = probe();
        ASSERT_EQ(p->ask("start"), "start 0 standalone=1");
        p->send(c.step);
        EXPECT_EQ(p->wait_exit(), 0);
        EXPECT_EQ(read_text_file(slot.file("tavro_temporary_exit")), c.file);
        EXPECT_FALSE(path_exists(slot.file("tavro_lockfile")));
        EXPECT_FALSE(path_exists(slot.file("tavro_finish_called")));
    }
}

TEST_F(RuntimeProcessTest, UnwritableTemporaryExitMarkerReturnsToTheCaller) {
    // A directory that is not empty can be neither opened for writing, nor removed by a plain
    // unlink or rmdir, nor replaced by a rename, so writing the marker has to fail.
    ASSERT_EQ(mkdir(slot.file("tavro_temporary_exit").c_str(), 0700), 0);
    write_text_file(slot.file("tavro_temporary_exit/keep"), "x");
    auto p = probe();
    ASSERT_EQ(p->ask("start"), "start 0 standalone=1");
    EXPECT_EQ(p->ask("temp 600 0 reason"), "temp -108");
    EXPECT_TRUE(path_exists(slot.file("tavro_lockfile")));
    p->send("finish 0");
    EXPECT_EQ(p->wait_exit(), 0);
}

TEST_F(RuntimeProcessTest, UnusableSegmentsMeanStandalone) {
    SysvSegment small(4096);
    // Looks for a key with no segment. -1 is skipped because as a shm_key it selects the mapped
    // file instead.
    int gone_key = small.key() + 1;
    while (shmget(gone_key, 0, 0) >= 0 || gone_key == -1) ++gone_key;
    struct Case {
        const char* what;
        std::string init;
        size_t mapped_file_size;  // 0: no file
    } cases[] = {
        {"small System V segment", "<shm_key>" + std::to_string(small.key()) + "</shm_key>\n", 0},
        {"no segment at the key", "<shm_key>" + std::to_string(gone_key) + "</shm_key>\n", 0},
        {"no key given", "<slot>1</slot>\n", 0},
        {"no mapped file", "<shm_key>-1</shm_key>\n", 0},
        {"small mapped file", "<shm_key>-1</shm_key>\n", 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the file of an earlier case, so that each case sees a file of its own size or
        // none.
        unlink(slot.file("tavro_mmap_file").c_str());
        if (c.mapped_file_size) {
            write_text_file(slot.file("tavro_mmap_file"), std::string(c.mapped_file_size, '\0'));
        }
        write_text_file(slot.file("init_data.xml"), init_data_xml(c.init));
        // Empties the log, or the message of an earlier case could satisfy the check at the end.
        write_text_file(slot.file("stderr.txt"), "");
        auto p = probe();
        EXPECT_EQ(p->ask("start"), "start 0 standalone=1");
        // The client wrote the init data: the caller is told that its run
        // went wrong, so that it does not go on as a standalone run.
        EXPECT_NE(p->ask("setup"), "setup 0");
        EXPECT_EQ(p->ask("progress 1 1 1"), "progress 0");
        p->send("finish 0");
        EXPECT_EQ(p->wait_exit(), 0);
        EXPECT_TRUE(log_has(" Can't set up shared mem: -1. Will run in standalone mode.\n"))
            << log();
    }
    // The refused segment was never written.
    EXPECT_EQ(std::string(small.memory(), 4096), std::string(4096, '\0'));
}

TEST_F(RuntimeProcessTest, MappedFileCarriesTheMailboxes) {
    // The mapped file is used when shm_key is -1 and the file has the full 8192 bytes. Its zeros
    // make the boxes start out empty.
    write_text_file(slot.file("tavro_mmap_file"), std::string(8192, '\0'));
    write_text_file(slot.file("init_data.xml"), init_data_xml("<shm_key>-1</shm_key>\n"));
    auto p = probe({"--heartbeat", "0"});
    EXPECT_EQ(p->ask("start"), "start 0 standalone=0");
    EXPECT_EQ(p->ask("progress 2 1 0.5 0 0 12"), "progress 0");
    std::string file = read_text_file(slot.file("tavro_mmap_file"));
    ASSERT_EQ(file.size(), 8192u);
    // 5120 is the presence byte of the report box, and its text starts at 5121. The text is read
    // up to its terminator; the pid and the sent bytes were 0 and so have no lines.
    EXPECT_EQ(file[5120], 1);
    EXPECT_EQ(std::string(file.c_str() + 5121),
              "<current_cpu_time>2.000000e+00</current_cpu_time>\n"
              "<checkpoint_cpu_time>1.000000e+00</checkpoint_cpu_time>\n"
              "<fraction_done>5.000000e-01</fraction_done>\n"
              "<bytes_received>12.000000</bytes_received>\n");
    p->send("finish 0");
    EXPECT_EQ(p->wait_exit(), 0);
}

TEST_F(RuntimeProcessTest, ControlCommandsSetAndClearFlags) {
    // The test's own pid, so that the client being watched is a living process.
    write_attached_init_data("<client_pid>" + std::to_string(getpid()) + "</client_pid>\n");
    auto p = probe();
    ASSERT_EQ(p->ask("start"), "start 0 standalone=0");
    struct Step {
        const char* command;
        const char* wait;
    } steps[] = {
        {"<suspend/>", "wait is_suspended 1 10"},
        {"<resume/>", "wait is_suspended 0 10"},
        {"<reread_app_info/>", "wait reload_init_data 1 10"},
        {"<quit/>", "wait quit_requested 1 10"},
        {"<abort/>", "wait abort_requested 1 10"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.command);
        // The box takes one command at a time; waiting until the runtime has emptied it keeps the
        // post from being refused.
        ASSERT_TRUE(wait_box_empty(COMMAND_BOX));
        ASSERT_TRUE(client_post(segment.memory(), COMMAND_BOX, s.command));
        std::string answer = p->ask(s.wait);
        // Cuts the timeout off the wait step to build the expected start of the answer: "wait
        // is_suspended 1 10" loses its last 3 characters and becomes "wait is_suspended 1 ok".
        // What follows is a time, so it is not compared.
        EXPECT_EQ(
            answer.find(std::string(s.wait).substr(0, std::string(s.wait).size() - 3) + " ok"), 0u)
            << answer;
    }
    ASSERT_TRUE(wait_box_empty(COMMAND_BOX));
    ASSERT_TRUE(
        client_post(segment.memory(), PULSE_BOX, "<heartbeat/><wss>1.5e9</wss><suspend_network/>"));
    ASSERT_EQ(p->ask("wait network_paused 1 10").find("wait network_paused 1 ok"), 0u);
    std::string status = p->ask("status");
    EXPECT_NE(status.find(" working_set=1500000000 "), std::string::npos) << status;
    // With no checkpoint to finish, quit and abort have raised their flags and nothing more; the
    // process goes on until the finish step.
    EXPECT_NE(status.find(" is_suspended=0 quit_requested=1 "), std::string::npos) << status;
    p->send("finish 0");
    EXPECT_EQ(p->wait_exit(), 0);
}

// SIGTERM, SIGHUP and SIGINT ask for the quit, each noted once; one that the
// task was started with ignored (nohup) stays ignored.
TEST_F(RuntimeProcessTest, StopSignalsAskForTheQuitUnlessIgnoredAtTheStart) {
    struct sigaction ignore, previous;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // An ignored signal stays ignored across fork and exec, unlike one with a handler, so setting
    // it here before the probe starts is how the probe gets it. The old setting is restored right
    // after, as it would otherwise last for the rest of the test program.
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &previous), 0);
    auto p = probe();  // inherits the ignored SIGHUP
    sigaction(SIGHUP, &previous, nullptr);
    ASSERT_EQ(p->ask("start"), "start 0 standalone=1");

    // The probe reads its next step only after a pending signal's handler.
    ASSERT_EQ(kill(p->pid(), SIGHUP), 0);
    std::string status = p->ask("status");
    EXPECT_NE(status.find(" quit_requested=0 "), std::string::npos) << status;
    ASSERT_EQ(kill(p->pid(), SIGTERM), 0);
    ASSERT_EQ(p->ask("wait quit_requested 1 10").find("wait quit_requested 1 ok"), 0u);
    // The quit has already been requested by now, so SIGINT changes nothing and adds no line to
    // the log, as the last check shows.
    ASSERT_EQ(kill(p->pid(), SIGINT), 0);
    status = p->ask("status");
    EXPECT_NE(status.find(" quit_requested=1 "), std::string::npos) << status;
    p->send("finish 0");
    EXPECT_EQ(p->wait_exit(), 0);
    EXPECT_TRUE(log_has("SIGTERM: termination requested - taken as a quit request\n")) << log();
    EXPECT_FALSE(log_has("SIGHUP")) << log();
    EXPECT_FALSE(log_has("SIGINT")) << log();
}

// A request that arrives while a checkpoint is open has to wait: the flag goes up, but the process
// ends inside the done call that closes the checkpoint, with 0 for a quit and 194 for an abort.
TEST_F(RuntimeProcessTest, RequestDuringACheckpointEndsTheProcessWhenItIsDone) {
    struct Case {
        const char* command;
        const char* flag;
        int status;
    } cases[] = {{"<quit/>", "quit_requested", 0}, {"<abort/>", "abort_requested", 194}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        write_attached_init_data("<client_pid>" + std::to_string(getpid()) +
                                 "</client_pid>\n<checkpoint_period>2</checkpoint_period>\n");
        take(COMMAND_BOX);
        auto p = probe();
        ASSERT_EQ(p->ask("start"), "start 0 standalone=0");
        std::string due = p->ask("wait_due 20");
        ASSERT_EQ(due.find("due 1 "), 0u) << due;
        EXPECT_GE(trailing_number(due), 2.0);
        ASSERT_TRUE(client_post(segment.memory(), COMMAND_BOX, c.command));
        // The position of " ok " in the answer: for quit_requested, 5 for "wait ", 14 for the name
        // and 2 for " 1" give 21. A timeout answer has no ok, so find gives npos and the check
        // fails.
        ASSERT_EQ(p->ask(std::string("wait ") + c.flag + " 1 10").find(" ok "),
                  std::string("wait ").size() + strlen(c.flag) + 2);
        p->send("done");
        EXPECT_EQ(p->wait_exit(), c.status);
        EXPECT_EQ(p->read_line(1), "<eof>");
        EXPECT_FALSE(path_exists(slot.file("tavro_lockfile")));
    }
}

TEST_F(RuntimeProcessTest, NestedCheckpointKeepsTheTaskUntilTheLastIsDone) {
    write_attached_init_data("<client_pid>" + std::to_string(getpid()) +
                             "</client_pid>\n<checkpoint_period>1</checkpoint_period>\n");
    auto p = probe();
    ASSERT_EQ(p->ask("start"), "start 0 standalone=0");
    ASSERT_EQ(p->ask("wait_due 20").find("due 1 "), 0u);
    // Inside an open checkpoint this answers 1 at once and goes one level deeper, so two done
    // steps are now owed; the first leaves depth 1 and the pending quit held back.
    EXPECT_EQ(p->ask("due"), "due 1");
    ASSERT_TRUE(client_post(segment.memory(), COMMAND_BOX, "<quit/>"));
    ASSERT_EQ(p->ask("wait quit_requested 1 10").find("wait quit_requested 1 ok"), 0u);
    EXPECT_EQ(p->ask("done"), "done 0");
    EXPECT_EQ(p->ask("depth"), "depth 1");
    p->send("done");
    EXPECT_EQ(p->wait_exit(), 0);
}

TEST_F(RuntimeProcessTest, StandaloneCheckpointCountdown) {
    const double speedup = 200;
    auto p = probe({}, speedup);
    ASSERT_EQ(p->ask("start"), "start 0 standalone=1");
    EXPECT_EQ(p->ask("due"), "due 0");
    // The countdown counts worker ticks, and on a loaded machine a tick takes
    // longer than its sleep: the wait bound leaves room for that, and ends as
    // soon as the checkpoint is due.
    std::string first = p->ask("wait_due 4000");
    ASSERT_EQ(first.find("due 1 "), 0u) << first;
    EXPECT_GE(trailing_number(first), 300.0);
    EXPECT_EQ(p->ask("done"), "done 0");
    // The done step starts the countdown afresh, so nothing is due right after it.
    EXPECT_EQ(p->ask("due"), "due 0");
    std::string second = p->ask("wait_due 4000");
    ASSERT_EQ(second.find("due 1 "), 0u) << second;
    // Both times count from the start, so their difference covers the second countdown: if the
    // first is 301, the second must be at least 601.
    EXPECT_GE(trailing_number(second) - trailing_number(first), 300.0);
    p->send("finish 0");
    EXPECT_EQ(p->wait_exit(), 0);
}

TEST_F(RuntimeProcessTest, ReportsWaitForTheClientToEmptyTheBox) {
    write_attached_init_data("<client_pid>" + std::to_string(getpid()) + "</client_pid>\n");
    auto p = probe();
    ASSERT_EQ(p->ask("start"), "start 0 standalone=0");
    EXPECT_EQ(p->ask("progress 12.5 10 0.25"), "progress 0");
    // The box still holds the first report. The second is refused with -103 and does not overwrite
    // the first, as the next take shows; the same step succeeds once the box is empty.
    EXPECT_EQ(p->ask("progress 20 10 0.5 77 0 0"), "progress -103");
    EXPECT_EQ(take(REPORT_BOX),
              "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
              "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
              "<fraction_done>2.500000e-01</fraction_done>\n");
    EXPECT_EQ(p->ask("progress 20 10 0.5 77 0 0"), "progress 0");
    EXPECT_NE(take(REPORT_BOX).find("<other_pid>77</other_pid>\n"), std::string::npos);
    p->send("finish 0");
    EXPECT_EQ(p->wait_exit(), 0);
}

TEST_F(RuntimeProcessTest, TrickleUpIsAnnouncedAfterItsFileIsWritten) {
    write_attached_init_data("<client_pid>" + std::to_string(getpid()) + "</client_pid>\n");
    auto p = probe();
    ASSERT_EQ(p->ask("start"), "start 0 standalone=0");
    EXPECT_EQ(p->ask("trickle cpu_time <cpu_time>60.000000</cpu_time>"), "trickle 0");
    // The announcement may come after the step's answer; once it is seen, the file must be
    // complete.
    ASSERT_TRUE(wait_box(TRICKLE_OUT_BOX));
    EXPECT_EQ(read_text_file(slot.file("trickle_up.xml")),
              "<variety>cpu_time</variety>\n<cpu_time>60.000000</cpu_time>");
    EXPECT_EQ(take(TRICKLE_OUT_BOX), "<have_new_trickle_up/>\n");
    // An empty body is not announced.
    EXPECT_EQ(p->ask("trickle cpu_time"), "trickle -103");
    p->ask("sleep 3");
    EXPECT_EQ(take(TRICKLE_OUT_BOX), "<empty>");
    p->send("finish 0");
    EXPECT_EQ(p->wait_exit(), 0);

    auto off = probe({"--trickle", "0"});
    // The first run left its file in the slot; with that gone, a file found below could come from
    // the second run alone.
    unlink(slot.file("trickle_up.xml").c_str());
    ASSERT_EQ(off->ask("start"), "start 0 standalone=0");
    EXPECT_EQ(off->ask("trickle cpu_time <a/>"), "trickle -191");
    EXPECT_FALSE(path_exists(slot.file("trickle_up.xml")));
    off->send("finish 0");
    EXPECT_EQ(off->wait_exit(), 0);
}

TEST_F(RuntimeProcessTest, PublishedAddressesArriveOneAtATime) {
    write_attached_init_data("<client_pid>" + std::to_string(getpid()) + "</client_pid>\n");
    auto p = probe();
    ASSERT_EQ(p->ask("start"), "start 0 standalone=0");
    EXPECT_EQ(p->ask("url http://localhost:8080"), "url ok");
    EXPECT_EQ(p->ask("desktop localhost:5901"), "desktop ok");
    // One text in the box at a time, the URL first whether or not a tick
    // fell between the two calls; the second arrives once the first has
    // been taken. (Their pacing is the worker test's to check.)
    std::vector<std::string> shown;
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(wait_box(DISPLAY_BOX)) << i;
        shown.push_back(take(DISPLAY_BOX));
    }
    EXPECT_EQ(shown, (std::vector<std::string>{
                         "<web_graphics_url>http://localhost:8080</web_graphics_url>",
                         "<remote_desktop_addr>localhost:5901</remote_desktop_addr>"}));
    p->send("finish 0");
    EXPECT_EQ(p->wait_exit(), 0);
}

TEST_F(RuntimeProcessTest, SecondTaskInTheSlotWaitsThenLeavesForLater) {
    auto first = probe();
    ASSERT_EQ(first->ask("start"), "start 0 standalone=1");
    double started = real_seconds();
    auto second = probe();
    // Sent without waiting for an answer, because this start does not return: when the lock is
    // still held after the wait, it makes a temporary exit of 600 s with status 0.
    second->send("start");
    EXPECT_EQ(second->wait_exit(), 0);
    // The loser waits 35 probe seconds before it gives up: 35 / 25 is 1.4 s of real time.
    EXPECT_GE(real_seconds() - started, 35.0 / kSpeedup);
    EXPECT_EQ(read_text_file(slot.file("tavro_temporary_exit")), "600\nWaiting to acquire lock\n");
    EXPECT_TRUE(log_has(" Can't acquire lockfile (-154) - waiting 35s\n"));
    EXPECT_TRUE(log_has(" Can't acquire lockfile (-154) - exiting\n"));
    // The loser must not have taken the winner's lock file away.
    EXPECT_TRUE(path_exists(slot.file("tavro_lockfile")));
    first->send("finish 0");
    EXPECT_EQ(first->wait_exit(), 0);
    EXPECT_FALSE(path_exists(slot.file("tavro_lockfile")));
}

}  // namespace
