/*
 * Pins down the shared memory protocol between a task and its client: where the boxes lie, how a
 * message is posted and taken, how pulse items are parsed, how a status report is written, and
 * which segments or files are accepted for attaching. The mailbox tests work on a zeroed struct in
 * ordinary memory, often with one side using the mailbox calls and the other the client helpers on
 * raw bytes, so the two must agree on the layout. The attach tests then use real System V segments
 * and files.
 */
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/shmem.h"
#include "test_support.h"
#include "xml/error_codes.h"

namespace {

std::unique_ptr<SHMEM_CHANNELS> empty_segment() {
    auto segment = std::make_unique<SHMEM_CHANNELS>();
    memset(segment.get(), 0, sizeof(SHMEM_CHANNELS));
    return segment;
}

char* raw(SHMEM_CHANNELS* segment) {
    return reinterpret_cast<char*>(segment);
}

// The client addresses the segment as raw bytes, so these offsets are a contract: a new field or a
// changed box size would shift what it reads. Box n starts at n * 1024, so report_box, number 5,
// lies at 5120, and its text begins one byte later, after the presence byte.
TEST(SegmentLayout, BoxesSitAtTheirWireOffsets) {
    struct Case {
        size_t offset;
        size_t expected;
    } cases[] = {
        {offsetof(SHMEM_CHANNELS, command_box), 0},
        {offsetof(SHMEM_CHANNELS, spare_box_1), 1024},
        {offsetof(SHMEM_CHANNELS, spare_box_2), 2048},
        {offsetof(SHMEM_CHANNELS, display_box), 3072},
        {offsetof(SHMEM_CHANNELS, pulse_box), 4096},
        {offsetof(SHMEM_CHANNELS, report_box), 5120},
        {offsetof(SHMEM_CHANNELS, trickle_out_box), 6144},
        {offsetof(SHMEM_CHANNELS, trickle_in_box), 7168},
        {offsetof(MAILBOX, text), 1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.offset, c.expected);
}

TEST(Mailbox, PostedTextReachesTheClientAndTakeEmptiesTheBox) {
    auto segment = empty_segment();
    ASSERT_TRUE(mailbox_post(segment->report_box, "<fraction_done>1</fraction_done>\n"));
    EXPECT_TRUE(client_box_full(raw(segment.get()), REPORT_BOX));
    std::string seen;
    ASSERT_TRUE(client_take(raw(segment.get()), REPORT_BOX, seen));
    EXPECT_EQ(seen, "<fraction_done>1</fraction_done>\n");
    EXPECT_FALSE(mailbox_has_message(segment->report_box));

    ASSERT_TRUE(client_post(raw(segment.get()), COMMAND_BOX, "<quit/>"));
    char buffer[MAILBOX_SIZE];
    ASSERT_TRUE(mailbox_take(segment->command_box, buffer));
    EXPECT_STREQ(buffer, "<quit/>");
    EXPECT_EQ(segment->command_box.presence, 0);
}

TEST(Mailbox, LongTextIsCutToTheBoxCapacity) {
    auto segment = empty_segment();
    std::string text(2000, 'x');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(mailbox_post(segment->display_box, text.c_str()));
    std::string seen;
    ASSERT_TRUE(client_take(raw(segment.get()), DISPLAY_BOX, seen));
    // A box is 1024 bytes, less one for presence and one for the terminator: 1022 characters
    // arrive and 978 are dropped, yet the post still reports success.
    EXPECT_EQ(seen, text.substr(0, 1022));
}

TEST(Mailbox, FullBoxKeepsTheEarlierMessage) {
    auto segment = empty_segment();
    ASSERT_TRUE(mailbox_post(segment->report_box, "first"));
    // A refused post must leave the box as it was; the writer learns of it from the return value
    // and can try again after a take.
    EXPECT_FALSE(mailbox_post(segment->report_box, "second"));
    std::string seen;
    ASSERT_TRUE(client_take(raw(segment.get()), REPORT_BOX, seen));
    EXPECT_EQ(seen, "first");
    EXPECT_TRUE(mailbox_post(segment->report_box, "third"));
}

TEST(Mailbox, TakingFromAnEmptyBoxLeavesTheBufferAlone) {
    auto segment = empty_segment();
    // The presence byte stays 0, so this text must count for nothing: presence alone says whether
    // a box holds a message.
    strcpy(segment->pulse_box.text, "stale text of an earlier message");
    char buffer[MAILBOX_SIZE];
    strcpy(buffer, "untouched");
    EXPECT_FALSE(mailbox_take(segment->pulse_box, buffer));
    EXPECT_STREQ(buffer, "untouched");
}

TEST(Mailbox, UnterminatedClientTextIsReadWithinTheBox) {
    auto segment = empty_segment();
    memset(segment->command_box.text, 'q', sizeof(segment->command_box.text));
    segment->command_box.presence = 1;
    // Non-zero, so a read that runs past the box finds no terminator here either.
    segment->spare_box_1.presence = 'Z';  // the byte right after the box
    char buffer[MAILBOX_SIZE];
    // With no zero in the buffer beforehand, the one that strlen finds must have been written by
    // mailbox_take.
    memset(buffer, '#', sizeof(buffer));
    ASSERT_TRUE(mailbox_take(segment->command_box, buffer));
    EXPECT_EQ(strlen(buffer), 1022u);
    EXPECT_EQ(buffer[1021], 'q');
}

// The tag is passed with its brackets, so a max_wss element does not match a search for wss.
// Leading blanks are skipped and trailing text is ignored, so 12kB gives 12; text with no number
// gives 0 but still counts as found. Infinity, not-a-number and an overflow such as 1e999 count as
// not found, and the caller's variable then keeps its old value, here -7.
TEST(PulseItems, NumbersAfterTheTag) {
    struct Case {
        const char* message;
        const char* tag;
        bool found;
        double value;
    } cases[] = {
        {"<wss>1.5e9</wss>", "<wss>", true, 1.5e9},
        {"<heartbeat/><wss>  42</wss>", "<wss>", true, 42},
        {"<wss>abc</wss>", "<wss>", true, 0},
        {"<wss>12kB</wss>", "<wss>", true, 12},
        {"<max_wss>inf</max_wss>", "<max_wss>", false, 0},
        {"<max_wss>nan</max_wss>", "<max_wss>", false, 0},
        {"<wss>1e999</wss>", "<wss>", false, 0},
        {"<max_wss>5</max_wss>", "<wss>", false, 0},
        {"<heartbeat/>", "<wss>", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        double value = -7;
        EXPECT_EQ(parse_double_item(c.message, c.tag, value), c.found);
        EXPECT_EQ(value, c.found ? c.value : -7);
    }
}

// Here the name comes without brackets. An empty element means true; otherwise the content is read
// as an integer, and a non-zero one is true. 0x10 shows that hexadecimal is understood, since a
// decimal reading would stop after the 0 and give false. A number too large to hold makes the item
// absent rather than true or false.
TEST(PulseItems, BooleanItemForms) {
    enum Outcome { ABSENT, IS_FALSE, IS_TRUE };
    struct Case {
        const char* message;
        Outcome outcome;
    } cases[] = {
        {"<suspend_network/>", IS_TRUE},
        {"<heartbeat/><suspend_network />", IS_TRUE},
        {"<suspend_network>1</suspend_network>", IS_TRUE},
        {"<suspend_network>0x10</suspend_network>", IS_TRUE},
        {"<suspend_network>-3</suspend_network>", IS_TRUE},
        {"<suspend_network>0</suspend_network>", IS_FALSE},
        {"<suspend_network>no</suspend_network>", IS_FALSE},
        {"<suspend_network>99999999999999999999999</suspend_network>", ABSENT},
        {"suspend_network", ABSENT},
        {"<heartbeat/>", ABSENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        bool value = false;
        bool found = parse_bool_item(c.message, "suspend_network", value);
        EXPECT_EQ(found, c.outcome != ABSENT);
        if (found) {
            EXPECT_EQ(value, c.outcome == IS_TRUE);
        }
    }
}

// The two CPU time lines appear even when their values are zero, while the pid and the byte counts
// get a line only when they are non-zero.
TEST(StatusReport, LinesFollowTheGivenValues) {
    struct Case {
        double cpu, checkpoint, fraction;
        int pid;
        double sent, received;
        const char* expected;
    } cases[] = {
        {12.5, 10, 0.25, 0, 0, 0,
         "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
         "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
         "<fraction_done>2.500000e-01</fraction_done>\n"},
        {0, 0, 1, 4242, 0, 12,
         "<current_cpu_time>0.000000e+00</current_cpu_time>\n"
         "<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time>\n"
         "<fraction_done>1.000000e+00</fraction_done>\n"
         "<other_pid>4242</other_pid>\n"
         "<bytes_received>12.000000</bytes_received>\n"},
        {3600, 1800, 0.5, 0, 1536.25, 0,
         "<current_cpu_time>3.600000e+03</current_cpu_time>\n"
         "<checkpoint_cpu_time>1.800000e+03</checkpoint_cpu_time>\n"
         "<fraction_done>5.000000e-01</fraction_done>\n"
         "<bytes_sent>1536.250000</bytes_sent>\n"},
    };
    for (const Case& c : cases) {
        char buffer[MAILBOX_SIZE];
        int length = compose_status_report(buffer, sizeof(buffer), c.cpu, c.checkpoint, c.fraction,
                                           c.pid, c.sent, c.received);
        EXPECT_STREQ(buffer, c.expected);
        EXPECT_EQ(length, static_cast<int>(strlen(c.expected)));
    }
}

// NaN is unequal to zero but would fail a test for greater than zero, so this pins which kind of
// comparison decides about the line.
TEST(StatusReport, NotANumberCountsAsSomethingToReport) {
    char buffer[MAILBOX_SIZE];
    compose_status_report(buffer, sizeof(buffer), 1, 1, 0.1, 0, std::nan(""), 0);
    EXPECT_NE(strstr(buffer, "<bytes_sent>"), nullptr);
    EXPECT_EQ(strstr(buffer, "<bytes_received>"), nullptr);
}

TEST(StatusReport, SmallBufferIsCutAndTerminated) {
    char buffer[40];
    int length = compose_status_report(buffer, sizeof(buffer), 1, 2, 0.5, 77, 5, 6);
    // The return value is the length stored, 39 characters plus the terminator in 40 bytes, not
    // the length of the full report. The cut falls inside the closing tag of the first line.
    EXPECT_EQ(length, 39);
    EXPECT_EQ(strlen(buffer), 39u);
    EXPECT_EQ(std::string(buffer),
              std::string("<current_cpu_time>1.000000e+00</current_cpu_time>\n").substr(0, 39));
}

TEST(AttachSystemV, SegmentOfFullSizeIsShared) {
    SysvSegment client(8192);
    SHMEM_CHANNELS* mine = nullptr;
    ASSERT_EQ(attach_shmem(client.key(), mine), 0);
    ASSERT_NE(mine, nullptr);
    ASSERT_TRUE(mailbox_post(mine->report_box, "hello"));
    std::string seen;
    EXPECT_TRUE(client_take(client.memory(), REPORT_BOX, seen));
    EXPECT_EQ(seen, "hello");
    shmdt(mine);
}

TEST(AttachSystemV, UnusableSegmentsAreRefused) {
    SysvSegment small(4096);
    SysvSegment unused(8192);
    // Derived from a key in use just to get a number that is probably free; the check in the loop
    // skips the case if it is not.
    int missing_key = unused.key() ^ 0x5a5a5a;
    struct Case {
        const char* what;
        int key;
    } cases[] = {
        {"smaller than the layout", small.key()},
        {"no key given", 0},
        {"no such segment", missing_key},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.key == missing_key && shmget(c.key, 0, 0) >= 0) continue;  // taken by chance
        SHMEM_CHANNELS* mine = nullptr;
        EXPECT_EQ(attach_shmem(c.key, mine), RC_SHMGET_FAILED);
        EXPECT_EQ(mine, nullptr);
    }
}

TEST(AttachMappedFile, OnlyAFileOfFullSizeIsMapped) {
    TempSlot slot;
    write_text_file(slot.file("empty"), "");
    write_text_file(slot.file("small"), std::string(4096, '\0'));
    // Full-sized files the task must not write through: outside the slot
    // behind a link or a second hard link, and a FIFO (which must not hold
    // the open either).
    write_text_file(slot.file("outside"), std::string(8192, '\0'));
    ASSERT_EQ(symlink(slot.file("outside").c_str(), slot.file("link").c_str()), 0);
    ASSERT_EQ(link(slot.file("outside").c_str(), slot.file("hard_link").c_str()), 0);
    ASSERT_EQ(mkfifo(slot.file("fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(slot.file("directory").c_str(), 0755), 0);
    struct Case {
        const char* name;
    } refused[] = {{"missing"},   {"empty"}, {"small"},    {"link"},
                   {"hard_link"}, {"fifo"},  {"directory"}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // Starts out non-null and is not dereferenced here, so the check below shows that a
        // refusal sets the pointer to null.
        SHMEM_CHANNELS* mine = reinterpret_cast<SHMEM_CHANNELS*>(&slot);
        EXPECT_EQ(attach_mapped_file(slot.file(c.name).c_str(), mine), RC_SHMGET_FAILED);
        EXPECT_EQ(mine, nullptr);
    }

    write_text_file(slot.file("full"), std::string(8192, '\0'));
    SHMEM_CHANNELS* mine = nullptr;
    ASSERT_EQ(attach_mapped_file(slot.file("full").c_str(), mine), 0);
    ASSERT_TRUE(mailbox_post(mine->trickle_out_box, "<have_new_trickle_up/>\n"));
    // Read through the file system while the mapping is still in place, which shows that posts
    // reach the file and not a private copy.
    std::string file = read_text_file(slot.file("full"));
    ASSERT_EQ(file.size(), 8192u);
    EXPECT_EQ(file[6144], 1);
    EXPECT_EQ(file.substr(6145, 23), "<have_new_trickle_up/>\n");
    EXPECT_EQ(read_text_file(slot.file("outside")), std::string(8192, '\0'));
}

}  // namespace
