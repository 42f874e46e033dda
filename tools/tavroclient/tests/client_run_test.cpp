// Runs the client binary against the fake task and reads what it leaves.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell_word.h"

namespace {

// Gives "" both for an empty file and for one that cannot be opened; exists() tells the two apart.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A file that does not exist yet gives no lines, which lets wait_for_event() poll before the
// client has created its transcript.
std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

bool exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// Deadlines use the monotonic clock so that a change of the system time can neither shorten nor
// stretch a wait.
double monotonic() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Pauses 10 ms between polls. A signal may cut the pause short, which only makes the calling loop
// check its condition sooner.
void nap() {
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
}

// One transcript record: "<t> <tag> <text>".
struct Record {
    double t = 0;
    std::string tag;
    std::string text;
};

// Gives each test a temporary directory and the means to run the client in it. start() forks the
// client with the fake task as its command, finish() waits for it and loads the transcript into
// records_, and the query helpers read records_. They therefore see nothing before finish() or
// wait_for_event() has run, and afterwards only what was loaded last.
class ClientRun : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "tavroclient_run_XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable buffer with a
        // terminating zero.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        char* dir = buffer.data();
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        // Only the name is set here. The fixture does not create the directory, so files a test
        // prepares beforehand go into root_.
        slot_ = root_ + "/slot";
    }
    void TearDown() override {
        // Set only by the test that kills the client outright and may leave its task running. The
        // check for a positive value matters, because kill() with 0 or a negative number would
        // signal a process group, for 0 the test's own.
        if (task_pid_ > 0) kill(task_pid_, SIGKILL);
        std::string command = "rm -rf " + shell_word(root_);
        if (system(command.c_str()) != 0) ADD_FAILURE() << "cleanup failed";
    }

    // Starts the client: its options, then the fake task with its steps.
    pid_t start(const std::vector<std::string>& options, const std::vector<std::string>& steps,
                const char* speedup = "1") {
        std::vector<std::string> args = {TAVROCLIENT_PATH, "--slot", slot_, "--init-fixture",
                                         INIT_FIXTURE_PATH};
        args.insert(args.end(), options.begin(), options.end());
        // The bare "--" ends the client's options, so the steps reach the fake task even if they
        // look like options.
        args.push_back("--");
        args.push_back(FAKE_TASK_PATH);
        args.insert(args.end(), steps.begin(), steps.end());
        pid_t pid = fork();
        if (pid == 0) {
            // Both variables change in the child only. The epoch is cleared so that a value
            // inherited from the test's environment cannot pass for one set by the client.
            setenv("KELVORN_TEST_SPEEDUP", speedup, 1);
            unsetenv("KELVORN_TEST_EPOCH");
            std::vector<char*> argv;
            // These pointers refer to the strings in args, which must not change before execv
            // replaces the process.
            for (std::string& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // The child is a copy of the test process, so it must not run that process's exit
            // handlers or flush its buffers, as exit() would. No test expects 99, so a failed exec
            // shows up as a wrong status.
            _exit(99);
        }
        return pid;
    }

    // Waits (at most 30 s) and returns the client's exit status, or -1.
    int finish(pid_t pid) {
        // The limit is in real seconds, whatever speedup the client was given.
        double deadline = monotonic() + 30;
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (monotonic() > deadline) {
                // The blocking waitpid after the kill collects the child so that no zombie stays
                // behind. This path leaves records_ as it was.
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "client did not end";
                return -1;
            }
            nap();
        }
        load_transcript();
        // A death by signal is reported as a shell does it, so SIGTERM (15) gives 143. The client
        // may also exit with such a number itself, so the status alone does not tell the two
        // apart.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Blocks until the client has ended; a test that must act during the run calls start() and
    // finish() itself.
    int run(const std::vector<std::string>& options, const std::vector<std::string>& steps,
            const char* speedup = "1") {
        return finish(start(options, steps, speedup));
    }

    // Rebuilds records_ from the whole file, so it can be repeated while the client is still
    // writing. Only the first two spaces split a line: "0.2 event task started pid=77" gives the
    // time 0.2, the tag "event" and the text "task started pid=77".
    void load_transcript() {
        records_.clear();
        for (const std::string& line : read_lines(slot_ + "/tavroclient_transcript.txt")) {
            Record r;
            size_t space = line.find(' ');
            r.t = atof(line.substr(0, space).c_str());
            // In a line without a space, space + 1 wraps round to 0, so the whole line becomes the
            // tag and substr does not throw.
            size_t tag_end = line.find(' ', space + 1);
            r.tag = line.substr(
                space + 1, tag_end == std::string::npos ? std::string::npos : tag_end - space - 1);
            if (tag_end != std::string::npos) r.text = line.substr(tag_end + 1);
            records_.push_back(r);
        }
    }

    std::vector<Record> with_tag(const std::string& tag) const {
        std::vector<Record> out;
        for (const Record& r : records_)
            if (r.tag == tag) out.push_back(r);
        return out;
    }

    // The text of the only record with this tag ("" and a failure otherwise).
    std::string only(const std::string& tag) const {
        std::vector<Record> found = with_tag(tag);
        // A non-fatal check, because ASSERT macros need a function that returns void. With several
        // records the test fails, but the text of the first is still returned.
        EXPECT_EQ(found.size(), 1u) << tag;
        return found.empty() ? "" : found[0].text;
    }

    // Compares only the start of the text, since events carry changing values such as ids after
    // their fixed words.
    bool has_event(const std::string& prefix) const {
        for (const Record& r : with_tag("event"))
            if (r.text.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    }

    // A number that follows "name=" in a record text.
    static long long field(const std::string& text, const std::string& name) {
        // Takes the first match anywhere in the text, so the name must not be the tail of an
        // earlier one: looking for id in "pid=77 id=5" would give 77. A missing field gives
        // -12345, the same marker segment_ids() uses.
        size_t at = text.find(name + "=");
        if (at == std::string::npos) return -12345;
        return atoll(text.c_str() + at + name.size() + 1);
    }

    // The key and id of the run's System V segment.
    void segment_ids(long long* key, long long* id) const {
        *key = *id = -12345;
        for (const Record& r : with_tag("event")) {
            if (r.text.compare(0, 12, "segment sysv") == 0) {
                *key = field(r.text, "key");
                *id = field(r.text, "id");
            }
        }
    }

    // Looks the segment up by key and by id, because on Linux a segment that is marked for removal
    // but still attached loses its key while its id stays valid. Without IPC_CREAT, shmget only
    // searches and creates nothing.
    void expect_segment_gone() const {
        long long key, id;
        segment_ids(&key, &id);
        ASSERT_NE(key, -12345) << "no segment record";
        EXPECT_LT(shmget(static_cast<key_t>(key), 0, 0), 0);
        struct shmid_ds info;
        EXPECT_NE(shmctl(static_cast<int>(id), IPC_STAT, &info), 0);
    }

    // Relies on the client writing its records out as they happen. On a timeout the assertion
    // leaves only this helper, and the calling test goes on.
    void wait_for_event(const std::string& prefix) {
        double deadline = monotonic() + 20;
        for (;;) {
            load_transcript();
            if (has_event(prefix)) return;
            ASSERT_LT(monotonic(), deadline) << "no event " << prefix;
            nap();
        }
    }

    std::string root_, slot_;
    std::vector<Record> records_;
    pid_t task_pid_ = 0;
};

// The "\\n" in the expected texts is a backslash and an n, the form in which escape_text writes a
// newline.
TEST_F(ClientRun, RecordsTaskMessagesAndEndAndRemovesSegment) {
    int status = run({"--client-pid", "4242"},
                     {"attach",
                      "post:report_box:<current_cpu_time>1.250000e+01</current_cpu_time>\\n"
                      "<fraction_done>2.500000e-01</fraction_done>\\n",
                      "post:display_box:<web_graphics_url>http://localhost:8080</web_graphics_url>",
                      "trickle:status:<n>1</n>", "finish:0"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(only("report_box"),
              "<current_cpu_time>1.250000e+01</current_cpu_time>\\n"
              "<fraction_done>2.500000e-01</fraction_done>\\n");
    EXPECT_EQ(only("display_box"), "<web_graphics_url>http://localhost:8080</web_graphics_url>");
    EXPECT_EQ(only("trickle_out_box"), "<have_new_trickle_up/>\\n");
    EXPECT_EQ(only("trickle_up"), "<variety>status</variety>\\n<n>1</n>");
    // The client takes the file as it takes a message: its content is in the transcript and the
    // file itself must be gone from the slot.
    EXPECT_FALSE(exists(slot_ + "/trickle_up.xml"));
    EXPECT_EQ(only("exit"), "status=0");
    EXPECT_EQ(only("finish_called"), "yes");
    EXPECT_EQ(only("temporary_exit"), "none");
    EXPECT_EQ(only("end"), "status=0");
    // Guards the call to back(), which is undefined on an empty vector.
    ASSERT_FALSE(records_.empty());
    EXPECT_EQ(records_.back().tag, "end");
    expect_segment_gone();

    // The init data names the segment and the chosen client id; the rest of
    // the fixture is kept.
    long long key, id;
    segment_ids(&key, &id);
    std::string init = read_file(slot_ + "/init_data.xml");
    EXPECT_NE(init.find("<shm_key>" + std::to_string(key) + "</shm_key>"), std::string::npos);
    EXPECT_NE(init.find("<client_pid>4242</client_pid>"), std::string::npos);
    EXPECT_NE(init.find("<slot>3</slot>"), std::string::npos);
    EXPECT_NE(init.find("</global_preferences>"), std::string::npos);
}

// Runs at speedup 10, yet the transcript times are compared with the plain --at numbers, so both
// must be on the same clock. Two commands share time 2, and the second must not overwrite the
// first before the task has read it.
TEST_F(ClientRun, CommandsArriveInScheduledOrderOnTheTaskClock) {
    int status =
        run({"--at", "2:suspend", "--at", "2:resume", "--at", "4:command:<quit/><abort/>", "--env",
             "EXTRA=yes"},
            {"attach", "env:KELVORN_TEST_EPOCH", "env:EXTRA", "expect:command_box:<suspend/>",
             "expect:command_box:<resume/>", "expect:command_box:<abort/>", "exit:7"},
            "10");
    EXPECT_EQ(status, 7);
    EXPECT_EQ(only("exit"), "status=7");
    EXPECT_EQ(only("finish_called"), "no");

    std::vector<Record> sent = with_tag("command_box");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].text, "<suspend/>");
    EXPECT_EQ(sent[1].text, "<resume/>");
    EXPECT_EQ(sent[2].text, "<quit/><abort/>");
    // Only lower bounds are checked, because a busy machine may deliver a command late but it must
    // not arrive early.
    EXPECT_GE(sent[0].t, 2.0);
    EXPECT_GE(sent[1].t, sent[0].t);
    EXPECT_GE(sent[2].t, 4.0);

    std::vector<std::string> log = read_lines(slot_ + "/fake_task.log");
    std::vector<std::string> commands;
    bool epoch_set = false;
    for (const std::string& line : log) {
        // 12 is the length of "command_box " and 23 that of "env KELVORN_TEST_EPOCH="; both must
        // follow any change to those texts. The log holds each command in full, while the last
        // expect step names just a part of its text.
        if (line.compare(0, 12, "command_box ") == 0) commands.push_back(line.substr(12));
        if (line.compare(0, 23, "env KELVORN_TEST_EPOCH=") == 0)
            epoch_set = line != "env KELVORN_TEST_EPOCH=(unset)";
    }
    EXPECT_EQ(commands, (std::vector<std::string>{"<suspend/>", "<resume/>", "<quit/><abort/>"}));
    EXPECT_TRUE(epoch_set);
    EXPECT_NE(std::find(log.begin(), log.end(), "env EXTRA=yes"), log.end());
}

TEST_F(ClientRun, PulsesCarryHeartbeatWorkingSetAndNetworkSuspension) {
    int status = run({"--heartbeat-every", "0.5", "--wss", "1.5e9", "--at", "1:max_wss:inf", "--at",
                      "1:suspend_network"},
                     {"attach", "expect:pulse_box:<suspend_network/>", "exit:0"}, "4");
    EXPECT_EQ(status, 0);
    std::vector<Record> pulses = with_tag("pulse_box");
    ASSERT_GE(pulses.size(), 2u);
    // The first pulse is expected before the actions at time 1, so it carries only the value from
    // --wss. Later pulses repeat that value and add what has been set since.
    EXPECT_EQ(pulses.front().text, "<heartbeat/><wss>1.5e9</wss>");
    EXPECT_EQ(pulses.back().text,
              "<heartbeat/><wss>1.5e9</wss><max_wss>inf</max_wss><suspend_network/>");
    EXPECT_GE(pulses.back().t, 1.0);
}

TEST_F(ClientRun, WithoutHeartbeatOnlyScriptedPulsesAreSent) {
    int status = run({"--no-heartbeat", "--at", "0.5:pulse:<wss>3</wss>"},
                     {"attach", "expect:pulse_box:<wss>3</wss>", "exit:0"});
    EXPECT_EQ(status, 0);
    // only() also proves that this was the single pulse of the run, and the text shows that no
    // heartbeat was added to it.
    EXPECT_EQ(only("pulse_box"), "<wss>3</wss>");
}

// The file has to be replaced before the task is told to read it again; otherwise the task could
// still read the old period of 600.
TEST_F(ClientRun, RereadRewritesInitDataBeforeAnnouncingIt) {
    int status = run({"--checkpoint-period", "600", "--at", "0.3:set:checkpoint_period=20", "--at",
                      "0.3:reread"},
                     {"attach", "expect:command_box:<reread_app_info/>", "exit:0"});
    EXPECT_EQ(status, 0);
    std::string init = read_file(slot_ + "/init_data.xml");
    EXPECT_NE(init.find("<checkpoint_period>20</checkpoint_period>"), std::string::npos);
    EXPECT_EQ(init.find("<checkpoint_period>600"), std::string::npos);
    // The record count stands for "not found". Once announced is known to be a real index,
    // rewritten being smaller proves that it was found too.
    size_t rewritten = records_.size(), announced = records_.size();
    for (size_t i = 0; i < records_.size(); ++i) {
        if (records_[i].tag == "init_data" && records_[i].text == "rewritten") rewritten = i;
        if (records_[i].tag == "command_box" && records_[i].text == "<reread_app_info/>")
            announced = i;
    }
    ASSERT_LT(announced, records_.size());
    EXPECT_LT(rewritten, announced);

    // A new fixture keeps the edits made so far.
    std::string other = root_ + "/other.xml";
    FILE* f = fopen(other.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("<app_init_data>\n<slot>12</slot>\n</app_init_data>\n", f);
    fclose(f);
    status = run({"--client-pid", "5", "--shm", "none", "--at", "0.2:fixture:" + other, "--at",
                  "0.2:set:checkpoint_period=30", "--at", "0.2:reread"},
                 {"sleep:1", "exit:0"}, "10");
    EXPECT_EQ(status, 0);
    // The new fixture has neither client_pid nor checkpoint_period, so both are added before its
    // closing tag, the automatic value ahead of the scheduled edit. With --shm none there is no
    // shm_key line.
    EXPECT_EQ(read_file(slot_ + "/init_data.xml"),
              "<app_init_data>\n<slot>12</slot>\n<client_pid>5</client_pid>\n"
              "<checkpoint_period>30</checkpoint_period>\n</app_init_data>\n");
}

TEST_F(ClientRun, InitDataCarriesChosenValuesAndBlocks) {
    std::string prefs = root_ + "/prefs.xml";
    FILE* f = fopen(prefs.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("<global_preferences>\n<cpu_usage_limit>40</cpu_usage_limit>\n</global_preferences>\n",
          f);
    fclose(f);
    ASSERT_EQ(run({"--shm", "none", "--slot-number", "7", "--remove", "user_name", "--set",
                   "vbox_window=1", "--global-prefs", prefs, "--set", "client_pid=0"},
                  {"exit:0"}),
              0);
    std::string init = read_file(slot_ + "/init_data.xml");
    EXPECT_NE(init.find("<slot>7</slot>"), std::string::npos);
    EXPECT_EQ(init.find("<slot>3</slot>"), std::string::npos);
    EXPECT_EQ(init.find("<user_name>"), std::string::npos);
    EXPECT_NE(init.find("<vbox_window>1</vbox_window>"), std::string::npos);
    // The client fills in client_pid by itself, but the user's edits are applied after the
    // automatic values, so the 0 from --set wins.
    EXPECT_NE(init.find("<client_pid>0</client_pid>"), std::string::npos);
    EXPECT_NE(init.find("<global_preferences>\n<cpu_usage_limit>40</cpu_usage_limit>\n"
                        "</global_preferences>\n"),
              std::string::npos);
    // The venue belonged to the fixture's own preferences, so its absence shows that the whole
    // block was replaced and not merged, while host_info outside it stays.
    EXPECT_EQ(init.find("<venue name=\"work\">"), std::string::npos);
    EXPECT_NE(init.find("<host_info>"), std::string::npos);

    // --raw-init writes the fixture byte for byte.
    ASSERT_EQ(run({"--raw-init", "--slot-number", "7"}, {"exit:0"}), 0);
    // --slot-number 7 must have no effect here, and the automatic shm_key and client_pid must not
    // be added either.
    EXPECT_EQ(read_file(slot_ + "/init_data.xml"), read_file(INIT_FIXTURE_PATH));
}

TEST_F(ClientRun, HeldBoxIsTakenOnlyAfterReleaseOrAtTheEnd) {
    int status = run({"--hold", "report_box", "--hold", "display", "--at", "2:release:report_box"},
                     {"attach", "post:report_box:first", "post:report_box:second",
                      "post:display_box:<web_graphics_url>u</web_graphics_url>", "exit:0"},
                     "10");
    EXPECT_EQ(status, 0);
    std::vector<Record> reports = with_tag("report_box");
    // Two separate records show that the second message did not overwrite the first while the box
    // was held.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].text, "first");
    EXPECT_EQ(reports[1].text, "second");
    EXPECT_GE(reports[0].t, 2.0);
    EXPECT_TRUE(has_event("taking report_box"));
    // Still held when the task ended: taken in the final sweep.
    EXPECT_EQ(only("display_box"), "<web_graphics_url>u</web_graphics_url>");
}

// The two nines are unrelated: the task chooses exit status 9, while signal=9 is how the serving
// process ended. A result of 9 shows that the parent went on waiting and passed on the task's
// status. The segment must go even though the process serving it died abruptly.
TEST_F(ClientRun, AbruptDeathLeavesTaskRunningAndNoSegment) {
    int status = run({"--die-at", "0.5"}, {"attach", "wait-client-death", "exit:9"});
    EXPECT_EQ(status, 9);
    EXPECT_TRUE(has_event("client dies"));
    EXPECT_TRUE(has_event("client process ended signal=9"));
    EXPECT_EQ(only("exit"), "status=9");
    expect_segment_gone();
}

// The wait-empty step keeps the task alive until the message has been taken, so the box is served
// during the run and not just in the final sweep.
TEST_F(ClientRun, MappedFileSegmentIsServedAndRemoved) {
    int status = run({"--shm", "mmap"},
                     {"attach", "post:report_box:<fraction_done>5.000000e-01</fraction_done>\\n",
                      "wait-empty:report_box", "finish:0"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(only("report_box"), "<fraction_done>5.000000e-01</fraction_done>\\n");
    // A mapped file is announced with the key -1, the value that the option tests refuse for
    // --shm-key as reserved.
    EXPECT_NE(read_file(slot_ + "/init_data.xml").find("<shm_key>-1</shm_key>"), std::string::npos);
    EXPECT_FALSE(exists(slot_ + "/tavro_mmap_file"));
}

// A temporary exit also ends with status 0, so only the temporary_exit record sets it apart from a
// plain exit. The record holds the delay and the reason on separate lines.
TEST_F(ClientRun, StandaloneHasNoSegmentAndNoKey) {
    int status = run({"--shm", "none"}, {"temp-exit:600:Waiting to acquire lock"});
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(has_event("segment none"));
    EXPECT_EQ(read_file(slot_ + "/init_data.xml").find("<shm_key>"), std::string::npos);
    EXPECT_EQ(only("temporary_exit"), "600\\nWaiting to acquire lock\\n");
    EXPECT_EQ(only("finish_called"), "no");
}

// The client normally passes on the task's status, or 128 plus the signal number. A timeout gives
// 124 even though the task's own record says signal=9, a command that cannot be run gives 127, and
// a bad command line gives 125.
TEST_F(ClientRun, ClientEndsWithDistinctStatuses) {
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> steps;
        int status;
        const char* exit_record;
    } cases[] = {
        {{"--timeout", "0.5"}, {"sleep:30"}, 124, "signal=9"},
        {{}, {"bad-step"}, 2, "status=2"},
        {{"--shm", "sysv", "--shm-size", "4096"}, {"exit:0"}, 0, "status=0"},
        {{"--at", "0.3:signal:15"}, {"sleep:30"}, 128 + SIGTERM, "signal=15"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.options, c.steps), c.status);
        // All runs share one slot, so each must start its transcript afresh; leftover records
        // would make only() fail from the second case on.
        EXPECT_EQ(only("exit"), c.exit_record);
    }
    // A command that cannot be run.
    pid_t pid = fork();
    // Forks by hand because start() always puts the fake task in the command.
    if (pid == 0) {
        execl(TAVROCLIENT_PATH, TAVROCLIENT_PATH, "--slot", slot_.c_str(), "--",
              (root_ + "/no-such-task").c_str(), static_cast<char*>(nullptr));
        _exit(99);
    }
    EXPECT_EQ(finish(pid), 127);
    EXPECT_EQ(only("exit"), "status=127");
    // A bad command line.
    std::string command =
        shell_word(TAVROCLIENT_PATH) + " --slot x --at 1:dance -- true 2>/dev/null";
    // system() returns a wait status with the exit code in its second byte, so 125 appears as
    // 32000.
    EXPECT_EQ(system(command.c_str()), 125 << 8);
}

TEST_F(ClientRun, TerminationSignalStopsTaskAndRemovesSegment) {
    pid_t client = start({}, {"attach", "sleep:60"});
    // The key may already be unusable by now, which makes the lookup by id in
    // expect_segment_gone() the check that counts.
    wait_for_event("segment key released");
    kill(client, SIGTERM);
    EXPECT_EQ(finish(client), 128 + SIGTERM);
    // The status would be the same if SIGTERM had simply killed the client; this record shows that
    // it handled the signal.
    EXPECT_TRUE(has_event("client got signal 15"));
    EXPECT_EQ(only("exit"), "signal=15");
    expect_segment_gone();
}

TEST_F(ClientRun, ReaperRemovesSegmentWhenClientIsKilled) {
    // The task never attaches, so only the reaper can remove the segment.
    pid_t client = start({}, {"sleep:60"});
    wait_for_event("task started");
    for (const Record& r : with_tag("event"))
        if (r.text.compare(0, 12, "task started") == 0) task_pid_ = field(r.text, "pid");
    ASSERT_GT(task_pid_, 0);
    // SIGKILL cannot be caught, so the client gets no chance to stop the task or clean up. That is
    // why the task's pid is saved first, for TearDown() to use.
    kill(client, SIGKILL);
    int status;
    waitpid(client, &status, 0);
    long long key, id;
    // This reads the records loaded by wait_for_event(), so the segment record must come before
    // "task started" in the transcript.
    segment_ids(&key, &id);
    // The reaper works on its own time after the client's death, so the lookup is repeated for up
    // to 10 seconds and the check after the loop decides.
    double deadline = monotonic() + 10;
    while (shmget(static_cast<key_t>(key), 0, 0) >= 0 && monotonic() < deadline) nap();
    EXPECT_LT(shmget(static_cast<key_t>(key), 0, 0), 0);
}

}  // namespace
