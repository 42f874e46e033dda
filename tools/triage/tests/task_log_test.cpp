/*
 * Checks the log reader and the wording of its verdicts on logs put together in memory. Small
 * helpers make lines with the supervisor's or the runtime's prefix, and read_log pushes a text
 * through a fresh reader in pieces and returns the runs. A table of single-run logs covers the
 * ways of ending; separate tests cover quoted text, whole runs inside a diagnostic block, delivery
 * to a sink, interleaved runs and the marker file. The marker is passed as a string, so nothing
 * here touches the file system.
 */
#include "task_log.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using triage::EndKind;
using triage::LogReader;
using triage::RUN;

// A line of the supervisor and of the runtime, for process 100 (or pid).
std::string S(const std::string& text, int pid = 100) {
    return "2026-12-22 10:00:00 (" + std::to_string(pid) + "): " + text + "\n";
}
// The short form without a date, which makes the reader look for finish, lock and lost-client
// texts.
std::string R(const std::string& text, int pid = 100) {
    return "10:00:05 (" + std::to_string(pid) + "): " + text + "\n";
}
// Not even a blank follows the colon; that makes the prefix bare and lets the unprefixed lines
// after it count as a note.
std::string bare(int pid = 100) {
    return "2026-12-22 10:00:00 (" + std::to_string(pid) + "):\n";
}
std::string start(int pid = 100) {
    return S("kelvorn (7.3.26085): starting", pid);
}

// piece must be above zero or the loop would not move on. The default of 7 is shorter than the
// prefixes used here, so they get split in the ordinary tests too.
std::vector<RUN> read_log(const std::string& text, size_t piece = 7,
                          const std::string* marker = nullptr) {
    LogReader reader;
    for (size_t i = 0; i < text.size(); i += piece) {
        reader.feed(text.data() + i, std::min(piece, text.size() - i));
    }
    // The reader has no sink, so the runs come back from finish.
    return reader.finish(marker);
}

// A log that holds a single run, with the kind, label and exit status expected of its end.
struct EndCase {
    const char* name;
    std::string log;
    EndKind kind;
    std::string label;
    int seen;  // the exit status the client sees
};

// GoogleTest finds this by argument-dependent lookup and prints the name; without it a failure
// would show the struct's raw bytes.
void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class EndCaseTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndCaseTest, TellsTheEnd) {
    const EndCase& c = GetParam();
    // Pieces of every size: a line split anywhere reads the same.
    for (size_t piece : {1u, 7u, 4096u}) {
        // A fresh reader for each size, so nothing carries over from one to the next.
        std::vector<RUN> runs = read_log(c.log, piece);
        // ASSERT and not EXPECT, since the lines below read runs[0].
        ASSERT_EQ(runs.size(), 1u) << piece;
        EXPECT_EQ(runs[0].end.kind, c.kind) << piece;
        EXPECT_EQ(triage::way_label(runs[0].end), c.label) << piece;
        EXPECT_EQ(triage::exit_status_seen(runs[0].end), c.seen);
    }
}

// A run that got as far as a booted guest. It has no end yet, so the lines a case adds decide the
// result. The guest line is there to be skipped.
const std::string kHead = start() + S("Detected: VirtualBox 7.0.14r161095") + S("Starting VM.") +
                          S("Guest Log: vboxsim: guest booted");

// The cases lean on the order in which close weighs the facts. "Premature" and "Aborted" share
// status 194, and only the shutdown message separates them. "HostCheckReason" has two known
// warnings and expects the later one; the vboxdrv warning between them is kept as a note but gives
// no reason. In "MarkerUnwritableAtQuit" error lines follow the power-off text, so the "no reason"
// line must carry the verdict. "JobFileMissing" shows the cut to 8 bits: -108 is seen as 148.
INSTANTIATE_TEST_SUITE_P(
    Ends, EndCaseTest,
    ::testing::Values(
        EndCase{"Finished", kHead + S("Powering off VM.") + R("called tavro_finish(0)"),
                EndKind::finished, "finished (0)", 0},
        EndCase{"JobFileMissing",
                start() + S("can't parse job file: -108") + R("called tavro_finish(-108)"),
                EndKind::final_error, "final error -108 (fopen() failed)", 148},
        EndCase{"Aborted",
                kHead + "\n    Hypervisor System Log:\n\n" + R("called tavro_finish(194)"),
                EndKind::final_error, "final error 194 (aborted)", 194},
        EndCase{"Premature",
                kHead + S("VM Premature Shutdown Detected.") +
                    "\n    Hypervisor System Log:\n\n00:00:01.000 x\n" +
                    R("called tavro_finish(194)"),
                EndKind::premature_shutdown, "premature shutdown (194)", 194},
        EndCase{"GuestOutOfMemory",
                kHead + S("ERROR: VM reports there is not enough memory to finish the task.") +
                    R("called tavro_finish(205)"),
                EndKind::guest_out_of_memory, "guest out of memory (205)", 205},
        EndCase{"HostMemoryInTheLoop",
                kHead + S("NOTE: VirtualBox has failed to allocate enough memory to continue.") +
                    S("  This might be a temporary problem and so this job will be rescheduled "
                      "for another time.") +
                    S("Powering off VM.") + S("Successfully powered off VM."),
                EndKind::temporary_exit,
                "temporary exit: \"VM Hypervisor was unable to allocate enough memory.\"", 0},
        EndCase{"HostCheckReason",
                start() + S("WARNING: Communication with VM Hypervisor failed.") +
                    S("WARNING: The vboxdrv kernel module is not loaded.") +
                    S("WARNING: Please update/recompile VirtualBox kernel drivers.") +
                    S("Could not communicate with VM Hypervisor. Rescheduling execution for a "
                      "later date."),
                EndKind::temporary_exit,
                "temporary exit: \"Please update/recompile VirtualBox kernel drivers.\"", 0},
        EndCase{"LaunchNoteSessionLock",
                kHead + bare() + "   NOTE: VM session lock error encountered.\n" +
                    "    TAVRO will be notified that it needs to clean up the environment.\n",
                EndKind::temporary_exit,
                "temporary exit: \"VM environment needed to be cleaned up.\"", 0},
        EndCase{"LaunchNoteForeignHypervisor",
                kHead + bare() +
                    "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked "
                    "the hardware acceleration\n    for virtual machines feature in exclusive "
                    "mode.\n",
                EndKind::temporary_exit,
                "temporary exit: \"Forign VM Hypervisor locked hardware acceleration "
                "features.\"",
                0},
        EndCase{"HungVm",
                kHead + S("NOTE: VM failed to enter an online state within the timeout period.") +
                    S("Successfully powered off VM."),
                EndKind::hung_vm,
                "hung VM: temporary exit \"VM Hypervisor failed to enter an online state in a "
                "timely fashion.\"",
                0},
        EndCase{"Unmanageable",
                kHead +
                    S("ERROR: Checkpoint maintenance failed, rescheduling task for a later "
                      "time. (-2135228409)") +
                    S("Successfully powered off VM."),
                EndKind::unmanageable_vm,
                "unmanageable VM: temporary exit \"VM job unmanageable, restarting later.\"", 0},
        EndCase{"LockHeld",
                R("Can't acquire lockfile (-108) - waiting 35s") +
                    R("Can't acquire lockfile (-108) - exiting"),
                EndKind::temporary_exit, "temporary exit: \"Waiting to acquire lock\"", 0},
        EndCase{"Quit", kHead + S("Powering off VM.") + S("Successfully powered off VM."),
                EndKind::temporary_exit, "temporary exit, no reason (the client's quit)", 0},
        EndCase{"ClientGone",
                kHead + R("TAVRO client no longer exists - exiting") +
                    R("timer handler: client dead, exiting") + S("Powering off VM."),
                EndKind::temporary_exit, "temporary exit, no reason (the client was gone)", 0},
        EndCase{"ClientSegmentMissing",
                start() + S("ERROR: The client's shared memory could not be attached (-145); the "
                            "VM is left as it is until a later run."),
                EndKind::temporary_exit,
                "temporary exit: \"Client's shared memory could not be attached.\"", 0},
        EndCase{"InitDataUnusable",
                start() + S("ERROR: The slot's init data file could not be used (-108); the VM "
                            "is left as it is until a later run."),
                EndKind::temporary_exit, "temporary exit: \"Init data file could not be read.\"",
                0},
        EndCase{"SlotPathUnreadable",
                start() + S("ERROR: The slot directory's path cannot be read (Permission "
                            "denied); nothing is touched."),
                EndKind::temporary_exit,
                "temporary exit: \"The slot directory's path cannot be read.\"", 0},
        EndCase{"MarkerUnwritable",
                start() +
                    S("WARNING: Communication with VM Hypervisor failed. (Possibly Out of "
                      "Memory).") +
                    S("ERROR: Could not write 'tavro_temporary_exit' (-108); trying again every "
                      "second.") +
                    S("ERROR: Ending without 'tavro_temporary_exit' (Communication with VM "
                      "Hypervisor failed. (Possibly Out of Memory).): it could not be written in "
                      "a minute of tries."),
                EndKind::temporary_exit,
                "temporary exit: \"Communication with VM Hypervisor failed. (Possibly Out of "
                "Memory).\"",
                0},
        EndCase{"MarkerUnwritableAtQuit",
                kHead + S("Powering off VM.") + S("Successfully powered off VM.") +
                    S("ERROR: Could not write 'tavro_temporary_exit' (-108); trying again every "
                      "second.") +
                    S("ERROR: Ending without 'tavro_temporary_exit' (no reason): the client is "
                      "gone."),
                EndKind::temporary_exit, "temporary exit, no reason (the client's quit)", 0},
        EndCase{"Crash",
                kHead + "SIGSEGV: segmentation violation\nStack trace (3 frames):\n"
                        "kelvorn(+0x1234) [0x5655]\n\nExiting...\n",
                EndKind::crash, "crash of the wrapper (SIGSEGV, 193)", 193},
        EndCase{"Killed", kHead + S("Checkpoint completed."), EndKind::no_end,
                "no end recorded (killed, or still running)", 0}));

// The guest and VirtualBox write text the triage must not take for the
// program's own: the guest's log lines, lines quoted in a dump, a line of
// another process inside it, garbage and overlong lines.
TEST(TaskLogTest, QuotedAndGarbageLinesAreNotTheProgramsWords) {
    // The head leaves the run without an end, so the lines below decide the verdict.
    std::string log = kHead;
    // A whole runtime line inside a guest line: the outer prefix is the supervisor's and its text
    // begins with "Guest Log:", so the finish isn't taken.
    log += S("Guest Log: 10:00:00 (100): called tavro_finish(0)");
    log += S("Guest Log: VM Premature Shutdown Detected.");
    const char garbage[] = "\x01\xff garbage \0 with a NUL\n";
    // The length is passed because the text holds a NUL. sizeof less one leaves out the array's
    // own ending NUL but keeps the inner one.
    log += std::string(garbage, sizeof garbage - 1);
    // Far beyond the 2048 bytes kept, so the signal's text at the end is cut off.
    log += std::string(100000, 'x') + "SIGSEGV: segmentation violation\n";
    // The program's own message, which makes the difference between premature_shutdown and
    // final_error for the status below.
    log += S("VM Premature Shutdown Detected.");
    log += "\n    Hypervisor System Log:\n\n";
    // Inside the block a foreign id without a start line is dropped; if it opened a run, the count
    // below would be two.
    log += "10:00:00 (4242): called tavro_finish(0)\n";
    // Outside the block this line would make the run a crash, which outweighs the finish.
    log += "SIGSEGV: segmentation violation\n";
    // The bare line has the run's own id. It must neither end the block nor open a note, or the
    // sentence after it would be read as a launch note.
    log += "    VM Trace Log:\n\n" + bare() + "Command: showvminfo\nOutput:\n" +
           "    TAVRO will be notified that it needs to clean up the environment.\n";
    // The block's run writes again, which ends the block and gives the status.
    log += R("called tavro_finish(194)");
    std::vector<RUN> runs = read_log(log, 13);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].end.kind, EndKind::premature_shutdown);
    EXPECT_EQ(runs[0].end.status, 194);
}

// Whole runs quoted in a diagnostic block (a task log inside a VM log, the
// guest's text in a tool's output) are not runs: the block lasts until its
// own run writes again. Only a run begun in a block whose run never wrote
// again (killed while writing it) is a run.
TEST(TaskLogTest, RunsQuotedInADiagnosticBlockAreNotRuns) {
    // Process 100 with its block just opened, so what a case adds next stands inside it.
    const std::string aborted = kHead + "\n    Hypervisor System Log:\n\n";
    // Complete from start to finish under an id of its own, so outside a block it would pass for a
    // run. Its version differs from the head's, which would show a mix-up.
    const std::string forged_run =
        start(4242) + S("Detected: VirtualBox 1.0.0", 4242) + R("called tavro_finish(0)", 4242);
    // In the first case the start line of 4242 opens a run marked as quoted, and even its finish
    // is recorded; then process 100 writes status 194, end_dump drops 4242 and one label is left.
    // In the third case a start line of 100 itself must not be taken for a reused id and split the
    // run. In the fourth case 100 stays silent, so run 300 lasts until finish and there are two
    // labels.
    struct {
        const char* name;
        std::string log;
        std::vector<std::string> labels;
    } const cases[] = {
        {"a whole run quoted",
         aborted + forged_run + "    VM Trace Log:\n\n" + R("called tavro_finish(194)"),
         {"final error 194 (aborted)"}},
        {"quoted in the trace part, after the exit code",
         aborted + "    VM Trace Log:\n\n" + bare() + "Output:\n" + forged_run +
             "\n    VM Exit Code: 1 (0x1)\n\n" + R("called tavro_finish(194)"),
         {"final error 194 (aborted)"}},
        {"a start line of the block's own process",
         aborted + start() + R("called tavro_finish(0)", 4242) + R("called tavro_finish(194)"),
         {"final error 194 (aborted)"}},
        {"killed in the block, then the next run",
         aborted + "00:00:01.000 cut" + "\n" + start(300) + S("Starting VM.", 300) +
             R("called tavro_finish(0)", 300),
         {"no end recorded (killed, or still running)", "finished (0)"}},
        {"the next run after the block's end",
         aborted + R("called tavro_finish(194)") + start(300) + R("called tavro_finish(0)", 300),
         {"final error 194 (aborted)", "finished (0)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t piece : {5u, 4096u}) {
            std::vector<RUN> runs = read_log(c.log, piece);
            std::vector<std::string> labels;
            for (const RUN& run : runs) labels.push_back(triage::way_label(run.end));
            // Comparing whole lists checks the number and the order of the runs as well.
            EXPECT_EQ(labels, c.labels) << piece;
            // Guards runs[0] below, which would be undefined for an empty list.
            ASSERT_FALSE(runs.empty());
            // The forged run says 1.0.0; the first run must keep the version from its own head.
            EXPECT_EQ(runs[0].version, "7.0.14r161095");
        }
    }
}

// With a sink, each run is handed on as it ends and none is kept: a log of
// any number of runs takes the memory of the few still open.
TEST(TaskLogTest, RunsReachTheSinkAsTheyEnd) {
    // Declared before the reader, because the sink holds a reference to it.
    std::vector<std::string> labels;
    LogReader reader([&labels](RUN&& run) { labels.push_back(triage::way_label(run.end)); });
    const int kRuns = 2000;
    for (int i = 0; i < kRuns; ++i) {
        // A new id for each run, so none is closed by reuse: the first is closed when the ninth
        // needs its place. The statuses go 0, 1, 2 and round again.
        std::string run =
            start(1000 + i) + R("called tavro_finish(" + std::to_string(i % 3) + ")", 1000 + i);
        reader.feed(run.data(), run.size());
    }
    // All but the few that may still be written to have been handed on.
    EXPECT_GE(labels.size(), static_cast<size_t>(kRuns - 8));
    // The list is empty because the runs go to the sink; those still open get there during this
    // call.
    EXPECT_TRUE(reader.finish().empty());
    ASSERT_EQ(labels.size(), static_cast<size_t>(kRuns));
    EXPECT_EQ(labels[0], "finished (0)");
    EXPECT_EQ(labels[1], "final error 1");
    // 1999 % 3 is 1, so "final error 1" is expected. An index divisible by 3 would need "finished
    // (0)" instead.
    EXPECT_EQ(labels[kRuns - 1], "final error " + std::to_string((kRuns - 1) % 3));
}

TEST(TaskLogTest, RunsFollowOneAnotherAndKeepTheirOwnFindings) {
    // This run has no finish line; its last message is the power-off text, which makes it a quit.
    std::string log = start(100) + S("Detected: VirtualBox 6.1.50", 100) +
                      S("Running under Hypervisor. Disabling VirtualBox hardware acceleration "
                        "support.",
                        100) +
                      S("Legacy fallback configuration detected. Disabling VirtualBox hardware "
                        "acceleration support.",
                        100) +
                      S("NOTE: Upgrading to TAVRO 7.2.16 or better may re-enable hardware "
                        "acceleration.",
                        100) +
                      S("Successfully powered off VM.", 100);
    // The second run waits for the lock a first one still holds.
    log += R("Can't acquire lockfile (-108) - waiting 35s", 200);
    // From here the lines of 200 and 300 interleave, so findings have to be filed by process id
    // and not by position.
    log += start(300) + S("Detected: VirtualBox 7.0.14r161095", 300) +
           S("Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
             "acceleration support.",
             300);
    log += R("Can't acquire lockfile (-108) - exiting", 200);
    log += R("called tavro_finish(0)", 300);
    std::vector<RUN> runs = read_log(log);
    // Runs come out in the order of their first lines, 100, 200 and 300, if none has to be closed
    // earlier. Process 200 counts although it has no start line.
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].end.kind, EndKind::temporary_exit);
    EXPECT_EQ(runs[0].version, "6.1.50");
    EXPECT_EQ(runs[0].acceleration,
              (std::vector<std::string>{"Running under Hypervisor", "Legacy fallback"}));
    EXPECT_EQ(
        runs[0].notes,
        (std::vector<std::string>{
            "NOTE: Upgrading to TAVRO 7.2.16 or better may re-enable hardware acceleration."}));
    // The "waiting" line gave this run no cause; the "exiting" line did.
    EXPECT_EQ(triage::way_label(runs[1].end), "temporary exit: \"Waiting to acquire lock\"");
    EXPECT_EQ(runs[2].end.kind, EndKind::finished);
    EXPECT_EQ(runs[2].version, "7.0.14r161095");
    EXPECT_EQ(runs[2].acceleration, (std::vector<std::string>{"not detected"}));
}

// The marker file beside the log is the last run's word when the log has none.
TEST(TaskLogTest, MarkerFileGivesTheLastRunsReason) {
    // Run 100 quits, and run 101 breaks off after "Starting VM.", which without a marker would be
    // no_end.
    std::string log =
        kHead + S("Successfully powered off VM.") + start(101) + S("Starting VM.", 101);
    // The reason is taken from the second line; the first isn't looked at.
    std::string marker = "86400\nVM environment needed to be cleaned up.\n";
    std::vector<RUN> runs = read_log(log, 4096, &marker);
    ASSERT_EQ(runs.size(), 2u);
    // The marker must not reach back to this run, which is judged by its own last message.
    EXPECT_EQ(triage::way_label(runs[0].end), "temporary exit, no reason (the client's quit)");
    EXPECT_EQ(triage::way_label(runs[1].end),
              "temporary exit: \"VM environment needed to be cleaned up.\"");
    // With one line there is no reason to quote, but the marker's presence still makes run 101 a
    // temporary exit, put down to the client's quit.
    std::string no_reason = "86400\n";
    runs = read_log(log, 4096, &no_reason);
    EXPECT_EQ(triage::way_label(runs[1].end), "temporary exit, no reason (the client's quit)");
}

}  // namespace
