// The runtime (through the probe) served by the substitute client: what the
// client's transcript records must match what the runtime is meant to send.

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Passed to the started program in KELVORN_TEST_SPEEDUP, where std::to_string writes it as
// 25.000000.
const double kSpeedup = 25;

// One line of the client's transcript, split by run() into time, tag and text, with the escapes in
// the text already undone.
struct Record {
    double time = 0;
    std::string tag;
    std::string text;
};

// Transcript records take one line each, so line breaks and other special characters inside a text
// arrive as backslash escapes. This restores them, letting the tests compare against the real
// multi-line content.
std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        if (c == 'n') {
            out += '\n';
        } else if (c == 'r') {
            out += '\r';
        } else if (c == 't') {
            out += '\t';
        } else if (c == 'x' && i + 2 < text.size() + 1) {
            out += static_cast<char>(strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            // The index stands on the x. Two more put it on the last hex digit, and the loop's own
            // increment then moves past it.
            i += 2;
        } else {
            // Any other escaped character stands for itself, which is how a doubled backslash
            // becomes a single one.
            out += c;
        }
    }
    return out;
}

// Everything one run leaves to be checked: exit status, what the probe printed and what the client
// recorded. The status starts at -1, so a result that was not filled in does not pass for success.
struct ClientRun {
    int status = -1;
    std::string output;  // the probe's answers
    std::vector<Record> records;

    // Keeps transcript order and repeats, so a test can check how often something was sent as well
    // as what.
    std::vector<std::string> texts(const std::string& tag) const {
        std::vector<std::string> found;
        for (const Record& r : records) {
            if (r.tag == tag) found.push_back(r.text);
        }
        return found;
    }
    std::string last(const std::string& tag) const {
        std::vector<std::string> found = texts(tag);
        // The marker separates a tag that was not recorded at all from one recorded with an empty
        // text.
        return found.empty() ? "<none>" : found.back();
    }
    // The probe's answer that starts with the prefix, or "".
    std::string answer(const std::string& prefix) const {
        std::istringstream in(output);
        std::string line;
        while (std::getline(in, line)) {
            // The first match wins. When a step is used twice, callers must extend the prefix, as
            // with "wait is_suspended 1" and "wait is_suspended 0".
            if (line.compare(0, prefix.size(), prefix) == 0) return line;
        }
        return "";
    }
};

// Reads what follows the last space. Without a space rfind gives npos, which wraps to 0 when 1 is
// added, so the whole line is converted. Text that is not a number gives 0.
double trailing_number(const std::string& line) {
    return atof(line.substr(line.rfind(' ') + 1).c_str());
}

// googletest builds a new fixture object for each test, so every test has its own slot directory,
// while several run() calls within one test share it.
class RuntimeClientTest : public testing::Test {
  protected:
    // Builds the command line in three parts: the client's options, the separator with the probe's
    // path, then one --step pair for each step in order. The transcript is read only after
    // run_program has returned, when the client has nothing more to add.
    ClientRun run(const std::vector<std::string>& client_args,
                  const std::vector<std::string>& steps) {
        std::vector<std::string> argv = {TAVROCLIENT_PATH, "--slot", slot.path(), "--timeout",
                                         "600"};
        argv.insert(argv.end(), client_args.begin(), client_args.end());
        argv.push_back("--");
        argv.push_back(probe_path());
        for (const std::string& s : steps) {
            argv.push_back("--step");
            argv.push_back(s);
        }
        ProgramRun program =
            run_program(argv, {"KELVORN_TEST_SPEEDUP=" + std::to_string(kSpeedup)}, 90);
        ClientRun result;
        result.status = program.status;
        result.output = program.output;
        std::istringstream in(read_text_file(slot.file("tavroclient_transcript.txt")));
        std::string line;
        while (std::getline(in, line)) {
            Record r;
            size_t first = line.find(' ');
            size_t second = line.find(' ', first + 1);
            // Skips lines without a space before any of the positions is used. The search for a
            // second space has by then restarted at index 0, because npos plus one wraps, but its
            // result is not needed.
            if (first == std::string::npos) continue;
            r.time = atof(line.substr(0, first).c_str());
            // Only the first two spaces split the line, so the text may contain spaces itself.
            // With no second space the rest of the line is the tag and the text stays empty.
            r.tag = line.substr(
                first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
            if (second != std::string::npos) r.text = unescape(line.substr(second + 1));
            result.records.push_back(r);
        }
        return result;
    }
    // Reads the log again on each call, so it reflects the file as it is now, not as it was when
    // run() returned.
    bool log_has(const std::string& text) {
        return read_text_file(slot.file("stderr.txt")).find(text) != std::string::npos;
    }

    TempSlot slot;
    const std::string fixture = INIT_DATA_FIXTURE;
};

// The client's liveness as the runtime judges it: a client that sends no
// heartbeat is dead after 30 s, one whose process has gone after the next
// test of its id (every 10 s), whatever its heartbeats; a client that lives
// and sends them keeps the task going.
struct LivenessCase {
    const char* name;
    std::vector<std::string> client_args;
    const char* wait;       // the probe's wait for the flag
    const char* last_step;  // how the task then ends
    double lost_after;      // test-clock seconds; 0: never lost
    // Looked for only when lost_after is above zero, which is why the row for a kept client can
    // leave it empty.
    const char* logged;     // the runtime's lines about it ("" when kept)
    // Must not be empty: an empty text is found in any log, and the check for its absence would
    // then fail.
    const char* not_logged;
    const char* temporary_exit;
    const char* finish_called;
};

// googletest finds this overload by argument lookup and prints the case's name; without it,
// failure messages would show the struct as raw bytes.
void PrintTo(const LivenessCase& c, std::ostream* os) {
    *os << c.name;
}

// Joins the shared run() helper with googletest's parameter access, so the test body can use both.
class LivenessTest : public RuntimeClientTest,
                     public ::testing::WithParamInterface<LivenessCase> {};

TEST_P(LivenessTest, HeartbeatAndClientProcess) {
    const LivenessCase& c = GetParam();
    std::vector<std::string> args = {"--init-fixture", fixture};
    args.insert(args.end(), c.client_args.begin(), c.client_args.end());
    // The status step comes before the wait, so it shows the flag still clear at the start; a flag
    // that was set from the beginning could not pass as a detected loss.
    ClientRun r = run(args, {"start", "status", c.wait, c.last_step});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.answer("start"), "start 0 standalone=0");
    EXPECT_EQ(r.answer("status").find("status heartbeat_lost=0 "), 0u) << r.output;
    // The prefix leaves out the wanted value, because the answer on a timeout does not contain it.
    std::string lost = r.answer("wait heartbeat_lost");
    if (c.lost_after > 0) {
        // Fatal, because the last word of a timeout answer is not a number and would be read as 0
        // in the next check.
        ASSERT_EQ(lost.find("wait heartbeat_lost 1 ok"), 0u) << r.output;
        // A lower bound only. A slow machine may notice the loss later, and the limit given in the
        // wait step keeps that from going on forever.
        EXPECT_GE(trailing_number(lost), c.lost_after);
        EXPECT_TRUE(log_has(c.logged)) << c.logged;
        EXPECT_TRUE(log_has(" timer handler: client dead, exiting\n"));
    } else {
        // Here the timeout is the wanted outcome: the wait of 45 outlasts the 30 s heartbeat limit
        // and several tests of the process id.
        EXPECT_EQ(lost, "wait heartbeat_lost timeout") << r.output;
        EXPECT_FALSE(log_has("client dead"));
    }
    EXPECT_FALSE(log_has(c.not_logged)) << c.not_logged;
    // A task that ends through the temp step leaves its delay here and does not call finish; one
    // that ends through the finish step does the reverse. In both cases the lock file must be
    // gone.
    EXPECT_EQ(r.last("temporary_exit"), c.temporary_exit);
    EXPECT_EQ(r.last("lockfile"), "absent");
    EXPECT_EQ(r.last("finish_called"), c.finish_called);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, LivenessTest,
    ::testing::Values(LivenessCase{"silent",
                                   {"--client-pid", "0", "--no-heartbeat"},
                                   "wait heartbeat_lost 1 60",
                                   "temp 600 0",
                                   30,
                                   " No heartbeat from client for 30 sec - exiting\n",
                                   "TAVRO client no longer exists",
                                   "600\n",
                                   "no"},
                      // The client dies after the task has attached (a slow start, as
                      // under a sanitizer, must not find it gone already) but before the
                      // first test of its id at 10 s.
                      LivenessCase{"process_gone",
                                   {"--die-at", "8"},
                                   "wait heartbeat_lost 1 60",
                                   "finish 0",
                                   10,
                                   " TAVRO client no longer exists - exiting\n",
                                   "No heartbeat",
                                   "none",
                                   "yes"},
                      LivenessCase{"alive",
                                   {},
                                   "wait heartbeat_lost 1 45",
                                   "finish 0",
                                   0,
                                   "",
                                   "No heartbeat",
                                   "none",
                                   "yes"}),
    [](const ::testing::TestParamInfo<LivenessCase>& info) { return info.param.name; });

// The third message carries quit and abort together, and both flags must come out of it. Waiting
// for the abort flag before asking for the status makes sure that message has been handled.
TEST_F(RuntimeClientTest, ScriptedCommandsBecomeFlags) {
    ClientRun r = run({"--init-fixture", fixture, "--at", "1:suspend", "--at", "3:resume", "--at",
                       "5:command:<quit/><abort/>"},
                      {"start", "wait is_suspended 1 20", "wait is_suspended 0 20",
                       "wait abort_requested 1 20", "status", "temp 600 0"});
    EXPECT_EQ(r.status, 0) << r.output;
    // The wanted value is part of the prefix, because two waits on the same flag are in the
    // output.
    EXPECT_EQ(r.answer("wait is_suspended 1").find("wait is_suspended 1 ok"), 0u) << r.output;
    EXPECT_EQ(r.answer("wait is_suspended 0").find("wait is_suspended 0 ok"), 0u) << r.output;
    EXPECT_NE(r.answer("status").find(" quit_requested=1 reload_init_data=0 abort_requested=1 "),
              std::string::npos)
        << r.output;
    std::vector<std::string> commands = r.texts("command_box");
    // Fatal, because the entries are indexed next. One record per scripted command also shows that
    // none was lost or sent twice.
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0], "<suspend/>");
    EXPECT_EQ(commands[2], "<quit/><abort/>");
}

TEST_F(RuntimeClientTest, PulseItemsReachTheStatus) {
    ClientRun r = run(
        {"--init-fixture", fixture, "--wss", "1.5e9", "--max-wss", "inf", "--suspend-network",
         "--at", "60:resume_network"},
        {"start", "wait network_paused 1 50", "status", "wait network_paused 0 120", "finish 0"});
    EXPECT_EQ(r.status, 0) << r.output;
    std::string status = r.answer("status");
    // 1.5e9 comes out as a plain integer, and an infinite maximum is reported as a limit of 0.
    EXPECT_NE(status.find(" working_set=1500000000 working_set_limit=0 network_paused=1"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.answer("wait network_paused 0").find("wait network_paused 0 ok"), 0u) << r.output;
}

// The sleep before the finish gives the queued report, trickle and addresses time to reach the
// client while the task is still running.
TEST_F(RuntimeClientTest, ReportsTrickleUpsAndAddressesReachTheClient) {
    ClientRun r =
        run({"--init-fixture", fixture},
            {"start", "progress 12.5 10 0.25", "trickle cpu_time <cpu_time>60.000000</cpu_time>",
             "url http://localhost:8080", "desktop localhost:5901", "sleep 4", "finish 0"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.answer("progress"), "progress 0");
    EXPECT_EQ(r.answer("trickle"), "trickle 0");
    // The three progress arguments, 12.5, 10 and 0.25, appear in that order in exponent form with
    // six decimals, so 12.5 becomes 1.250000e+01.
    EXPECT_EQ(r.last("report_box"),
              "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
              "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
              "<fraction_done>2.500000e-01</fraction_done>\n");
    // Comparing the whole list demands exactly one notice for the one trickle, not merely that one
    // was seen.
    EXPECT_EQ(r.texts("trickle_out_box"), std::vector<std::string>{"<have_new_trickle_up/>\n"});
    EXPECT_EQ(r.last("trickle_up"), "<variety>cpu_time</variety>\n<cpu_time>60.000000</cpu_time>");

    // Collected as whole records rather than through texts(), because the times are compared as
    // well.
    std::vector<Record> display;
    for (const Record& rec : r.records) {
        if (rec.tag == "display_box") display.push_back(rec);
    }
    ASSERT_EQ(display.size(), 2u);
    EXPECT_EQ(display[0].text, "<web_graphics_url>http://localhost:8080</web_graphics_url>");
    EXPECT_EQ(display[1].text, "<remote_desktop_addr>localhost:5901</remote_desktop_addr>");
    // Both addresses travel through the same box, and the second must be recorded at least 0.8
    // later in transcript time than the first.
    EXPECT_GE(display[1].time - display[0].time, 0.8);

    EXPECT_EQ(r.last("finish_called"), "yes");
    EXPECT_EQ(r.last("exit"), "status=0");
    EXPECT_EQ(r.last("lockfile"), "absent");
    EXPECT_EQ(r.last("temporary_exit"), "none");
}

// The period of 2 makes a checkpoint due before the abort is sent at 4. The probe then sees the
// abort flag while the checkpoint is still open, and the task ends only when it reports the
// checkpoint done.
TEST_F(RuntimeClientTest, AbortDuringACheckpointEndsTheTaskWith194) {
    ClientRun r = run({"--init-fixture", fixture, "--checkpoint-period", "2", "--at", "4:abort"},
                      {"start", "wait_due 20", "wait abort_requested 1 20", "done"});
    EXPECT_EQ(r.status, 194) << r.output;
    EXPECT_EQ(r.answer("due 1").find("due 1 "), 0u) << r.output;
    // No answer to the done step: the process ends inside that call, before the probe can print
    // anything.
    EXPECT_EQ(r.answer("done"), "");
    EXPECT_EQ(r.last("exit"), "status=194");
    EXPECT_EQ(r.last("finish_called"), "no");
    EXPECT_EQ(r.last("lockfile"), "absent");
}

// The new period is set before the reread is sent at the same moment, so the file already holds
// 59.9 when the runtime is told to read it again. The copy taken first shows the old 600 for
// contrast.
TEST_F(RuntimeClientTest, RereadPicksUpTheRewrittenInitData) {
    ClientRun r =
        run({"--init-fixture", fixture, "--at", "2:set:checkpoint_period=59.9", "--at", "2:reread"},
            {"start", "copy", "wait reload_init_data 1 20", "reload", "finish 0"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.answer("copy").find(" period=600"), std::string::npos) << r.output;
    EXPECT_EQ(r.answer("reload"), "reload 0 period=59.9");
}

// Only the mmap segment in this table leads to an attached start. With the 4096 size or with no
// segment the task runs standalone: its calls still succeed, but no report reaches the client.
TEST_F(RuntimeClientTest, SegmentKindsDecideAttachOrStandalone) {
    struct Case {
        std::vector<std::string> args;
        const char* start;
        bool report_expected;
    } cases[] = {
        {{"--init-fixture", fixture, "--shm", "mmap"}, "start 0 standalone=0", true},
        {{"--init-fixture", fixture, "--shm-size", "4096"}, "start 0 standalone=1", false},
        {{"--shm", "none"}, "start 0 standalone=1", false},
    };
    for (const Case& c : cases) {
        // The last argument differs in each row, so it is enough to name the failing one.
        SCOPED_TRACE(c.args.back());
        ClientRun r = run(c.args, {"start", "progress 1 2 0.5 0 0 12", "sleep 2", "finish 0"});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.answer("start"), c.start);
        EXPECT_EQ(r.answer("progress"), "progress 0");
        if (c.report_expected) {
            // The last progress argument, 12, must arrive as the received byte count, written with
            // six decimals.
            EXPECT_NE(r.last("report_box").find("<bytes_received>12.000000</bytes_received>\n"),
                      std::string::npos);
        } else {
            EXPECT_EQ(r.last("report_box"), "<none>");
        }
        EXPECT_EQ(r.last("finish_called"), "yes");
    }
}

}  // namespace
