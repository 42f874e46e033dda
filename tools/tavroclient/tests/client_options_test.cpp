/*
 * Checks the command-line parser and the transcript escaping inside the test process, without
 * starting a client or a task. A table of action strings drives one parameterized test, which
 * compares the parsed time, verb, text and number; actions that edit the init data have their own
 * test, because the table has no columns for a name and value. The other parser tests pass whole
 * argument lists and read an empty returned string as success and anything else as an error. Every
 * argument list is parsed into a fresh options object, so nothing carries over between them.
 */
#include "client_options.h"

#include <gtest/gtest.h>

#include <cmath>

#include "transcript.h"

namespace {

// When ok is false only the presence of an error is checked, so the columns after it are fillers.
// In a good row all of them are compared: a verb without text or number needs "" and 0 there.
struct ActionCase {
    const char* text_form;
    bool ok;
    double at;
    ScheduledAction::Verb verb;
    const char* text;
    double number;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// ActionCase. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const ActionCase& c, std::ostream* os) {
    *os << c.text_form;
}

class ParseAction : public ::testing::TestWithParam<ActionCase> {};

TEST_P(ParseAction, ReadsTimeVerbAndArgument) {
    const ActionCase& c = GetParam();
    ScheduledAction action;
    std::string error = parse_action(c.text_form, &action);
    // An empty error means success, so its emptiness must equal ok. The assertion ends the case on
    // a mismatch, since the fields of a failed parse mean nothing.
    ASSERT_EQ(error.empty(), c.ok) << c.text_form << ": " << error;
    if (!c.ok) return;
    EXPECT_DOUBLE_EQ(action.at, c.at);
    EXPECT_EQ(action.verb, c.verb);
    EXPECT_EQ(action.text, c.text);
    EXPECT_DOUBLE_EQ(action.number, c.number);
}

// The good rows fix where splitting stops: the time ends at the first colon and the verb at the
// second, and the rest is kept as it is, so the pulse row keeps its trailing ":x". Box names turn
// into numbers (report_box gives 5, display gives 3) and heartbeat:off turns into an interval of
// 0. The bad rows cover missing, negative and non-numeric times, unknown verbs, missing or surplus
// arguments, numbers out of range and files that cannot be read.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseAction,
    ::testing::Values(
        ActionCase{"1.5:suspend", true, 1.5, ScheduledAction::command, "<suspend/>", 0},
        ActionCase{"0:resume", true, 0, ScheduledAction::command, "<resume/>", 0},
        ActionCase{"2:quit", true, 2, ScheduledAction::command, "<quit/>", 0},
        ActionCase{"2:abort", true, 2, ScheduledAction::command, "<abort/>", 0},
        ActionCase{"3:network-available", true, 3, ScheduledAction::command, "<network_available/>",
                   0},
        ActionCase{"4:reread", true, 4, ScheduledAction::reread, "", 0},
        ActionCase{"5:command:<quit/><abort/>", true, 5, ScheduledAction::command,
                   "<quit/><abort/>", 0},
        ActionCase{"5:pulse:<wss>1.5e9</wss>:x", true, 5, ScheduledAction::pulse,
                   "<wss>1.5e9</wss>:x", 0},
        ActionCase{"6:heartbeat:0.5", true, 6, ScheduledAction::heartbeat_every, "", 0.5},
        ActionCase{"6:heartbeat:off", true, 6, ScheduledAction::heartbeat_every, "", 0},
        ActionCase{"7:wss:", true, 7, ScheduledAction::wss, "", 0},
        ActionCase{"7:max_wss:inf", true, 7, ScheduledAction::max_wss, "inf", 0},
        ActionCase{"8:suspend_network", true, 8, ScheduledAction::suspend_network, "", 0},
        ActionCase{"9:signal:15", true, 9, ScheduledAction::signal_task, "", 15},
        ActionCase{"10:die", true, 10, ScheduledAction::die, "", 0},
        ActionCase{"11:hold:report_box", true, 11, ScheduledAction::hold_box, "", 5},
        ActionCase{"11:release:display", true, 11, ScheduledAction::release_box, "", 3},
        ActionCase{"1:hold:pulse_box", false, 0, ScheduledAction::command, "", 0},
        ActionCase{"suspend", false, 0, ScheduledAction::command, "", 0},
        ActionCase{"-1:suspend", false, 0, ScheduledAction::command, "", 0},
        ActionCase{"x:suspend", false, 0, ScheduledAction::command, "", 0},
        ActionCase{"1:suspend:now", false, 0, ScheduledAction::command, "", 0},
        ActionCase{"1:dance", false, 0, ScheduledAction::command, "", 0},
        ActionCase{"1:command:", false, 0, ScheduledAction::command, "", 0},
        ActionCase{"1:heartbeat:-2", false, 0, ScheduledAction::command, "", 0},
        ActionCase{"1:signal:0", false, 0, ScheduledAction::command, "", 0},
        ActionCase{"1:set:noequals", false, 0, ScheduledAction::command, "", 0},
        ActionCase{"1:set:bad name=1", false, 0, ScheduledAction::command, "", 0},
        ActionCase{"1:block:g=/nonexistent/file", false, 0, ScheduledAction::command, "", 0},
        ActionCase{"1:fixture:/nonexistent/file", false, 0, ScheduledAction::command, "", 0},
        ActionCase{"1:fixture", false, 0, ScheduledAction::command, "", 0}));

// The same action object serves both parses, so the second one has to overwrite the kind and name
// left by the first.
TEST(ParseAction, InitDataEditsCarryNameAndValue) {
    ScheduledAction action;
    ASSERT_EQ(parse_action("3:set:checkpoint_period=20", &action), "");
    EXPECT_EQ(action.verb, ScheduledAction::edit_init_data);
    EXPECT_EQ(action.edit.kind, InitDataEdit::set_value);
    EXPECT_EQ(action.edit.name, "checkpoint_period");
    EXPECT_EQ(action.edit.text, "20");
    ASSERT_EQ(parse_action("3:remove:shm_key", &action), "");
    EXPECT_EQ(action.edit.kind, InitDataEdit::remove);
    EXPECT_EQ(action.edit.name, "shm_key");
}

// Drops the help flag, for tests where only the error string and the options matter.
std::string parse(std::vector<std::string> args, ClientOptions* options) {
    bool help = false;
    return parse_client_options(args, options, &help);
}

// Everything after the bare "--" belongs to the task, so the second "--slot x" must end up in
// command and leave slot_dir at "s".
TEST(ParseClientOptions, FullCommandLine) {
    ClientOptions o;
    ASSERT_EQ(parse({"--slot",
                     "s",
                     "--shm",
                     "mmap",
                     "--no-heartbeat",
                     "--at",
                     "3:quit",
                     "--at",
                     "1:suspend",
                     "--at",
                     "1:resume",
                     "--die-at",
                     "2",
                     "--client-pid",
                     "0",
                     "--checkpoint-period",
                     "59.9",
                     "--env",
                     "A=b=c",
                     "--timeout",
                     "30",
                     "--",
                     "task",
                     "--slot",
                     "x"},
                    &o),
              "");
    EXPECT_EQ(o.slot_dir, "s");
    // No transcript path is given here, so it is derived from the slot directory.
    EXPECT_EQ(o.transcript_path, "s/tavroclient_transcript.txt");
    EXPECT_EQ(o.shm_mode, ShmMode::mmap);
    // --no-heartbeat is stored as an interval of 0, a value that --heartbeat-every itself refuses.
    EXPECT_EQ(o.heartbeat_every, 0);
    // An id of 0 must count as given, so the flag and the value are checked separately.
    EXPECT_TRUE(o.client_pid_given);
    EXPECT_EQ(o.client_pid, 0);
    // --checkpoint-period becomes an init data edit, and its value stays the text that was typed.
    ASSERT_EQ(o.init_edits.size(), 1u);
    EXPECT_EQ(o.init_edits[0].name, "checkpoint_period");
    EXPECT_EQ(o.init_edits[0].text, "59.9");
    EXPECT_EQ(o.task_env, std::vector<std::string>{"A=b=c"});
    EXPECT_EQ(o.timeout, 30);
    EXPECT_EQ(o.command, (std::vector<std::string>{"task", "--slot", "x"}));
    // Sorted by time; same-time actions keep their command-line order.
    ASSERT_EQ(o.schedule.size(), 4u);
    EXPECT_EQ(o.schedule[0].text, "<suspend/>");
    EXPECT_EQ(o.schedule[1].text, "<resume/>");
    // --die-at 2 joins the same schedule as the --at actions, so it lands between resume at 1 and
    // quit at 3.
    EXPECT_EQ(o.schedule[2].verb, ScheduledAction::die);
    EXPECT_EQ(o.schedule[3].text, "<quit/>");
}

// The wording of the error is not checked, so a new list should hold a single mistake; a second
// one could let it pass for the wrong reason.
TEST(ParseClientOptions, RejectsBadCommandLines) {
    const std::vector<std::vector<std::string>> bad = {
        {"--", "task"},                                 // no slot
        {"--slot", "s"},                                // no command
        {"--slot", "s", "--shm", "tcp", "--", "t"},     // unknown mode
        {"--slot", "s", "--shm-key", "-1", "--", "t"},  // reserved key
        {"--slot", "s", "--shm", "none", "--shm-key", "5", "--", "t"},
        {"--slot", "s", "--heartbeat-every", "0", "--", "t"},
        {"--slot", "s", "--env", "=x", "--", "t"},
        {"--slot", "s", "--bogus", "1", "--", "t"},
        {"--slot", "s", "stray", "--", "t"},
        {"--slot"},
        {"--slot", "s", "--init-fixture", "/nonexistent/init_data.xml", "--", "t"},
    };
    for (const auto& args : bad) {
        ClientOptions o;
        EXPECT_NE(parse(args, &o), "") << ::testing::PrintToString(args);
    }
}

// --help alone lacks both the slot and the command, which are errors elsewhere. Here the call
// succeeds, so a caller has to look at the flag before using the options.
TEST(ParseClientOptions, HelpWinsOverMissingArguments) {
    ClientOptions o;
    bool help = false;
    EXPECT_EQ(parse_client_options({"--help"}, &o, &help), "");
    EXPECT_TRUE(help);
}

// Doubling the backslash keeps the escaping unambiguous: a newline becomes backslash and n, while
// a backslash followed by n in the input becomes two backslashes and n.
TEST(EscapeText, KeepsEveryRecordOnOneLine) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain <x/>", "plain <x/>"},
        {"a\nb\n", "a\\nb\\n"},
        {"back\\slash", "back\\\\slash"},
        {"\t\r", "\\t\\r"},
        {std::string("\x01\x7f\xff", 3), "\\x01\\x7f\\xff"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(escape_text(c.in), c.out) << c.in;
}

}  // namespace
