/*
 * Checks the mailbox layout and handshake, the two ways of making a shared segment, and the text
 * of a pulse. The box tests run on ordinary zeroed memory, since the box functions need only a
 * base address. The segment tests use real kernel objects and files, and go through their whole
 * life from creation to removal. Raw offsets are written out as numbers here, so a change of
 * layout shows up as a failure.
 */
#include "mailboxes.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "server.h"

namespace {

TEST(Mailbox, PostThenTakeRoundTripsAtTheBoxOffset) {
    std::vector<char> segment(kSegmentSize, 0);
    ASSERT_TRUE(box_post(segment.data(), Box::report, "<fraction_done>1</fraction_done>\n"));
    // The report box is number 5, so its flag is byte 5120 and its text starts at 5121.
    EXPECT_EQ(segment[5 * 1024], 1);
    EXPECT_STREQ(&segment[5 * 1024 + 1], "<fraction_done>1</fraction_done>\n");
    EXPECT_TRUE(box_full(segment.data(), Box::report));
    EXPECT_FALSE(box_full(segment.data(), Box::pulse));

    std::string text;
    ASSERT_TRUE(box_take(segment.data(), Box::report, &text));
    EXPECT_EQ(text, "<fraction_done>1</fraction_done>\n");
    // Taking a message clears the flag, which frees the box for the next post.
    EXPECT_EQ(segment[5 * 1024], 0);
}

TEST(Mailbox, FullBoxKeepsTheFirstMessage) {
    std::vector<char> segment(kSegmentSize, 0);
    ASSERT_TRUE(box_post(segment.data(), Box::command, "<suspend/>"));
    // A post to a full box is refused rather than queued or overwritten, so the sender has to try
    // again later.
    EXPECT_FALSE(box_post(segment.data(), Box::command, "<resume/>"));
    std::string text = "untouched";
    ASSERT_TRUE(box_take(segment.data(), Box::command, &text));
    EXPECT_EQ(text, "<suspend/>");
    // The marker text shows that a failed take leaves the caller's string as it was.
    text = "untouched";
    EXPECT_FALSE(box_take(segment.data(), Box::command, &text));
    EXPECT_EQ(text, "untouched");
}

TEST(Mailbox, LongTextIsCutAndTakeNeverReadsPastTheBox) {
    std::vector<char> segment(kSegmentSize, 0);
    ASSERT_TRUE(box_post(segment.data(), Box::pulse, std::string(2000, 'h')));
    // The last byte of box 4 has to stay NUL, so the cut text cannot spill into the report box
    // that follows.
    EXPECT_EQ(segment[4 * 1024 + 1023], '\0');
    std::string text;
    ASSERT_TRUE(box_take(segment.data(), Box::pulse, &text));
    EXPECT_EQ(text, std::string(kMailboxTextMax, 'h'));

    // A task that leaves no NUL: the text stops at the box's end.
    std::fill(segment.begin() + 3 * 1024, segment.begin() + 4 * 1024, 'x');
    // The flag is set by hand, as another process would do it. The x bytes then fill the box to
    // its end, with no NUL inside it.
    segment[3 * 1024] = 1;
    // This is the next box's flag. A read that stopped only at a NUL would end here with 1023
    // characters, more than kMailboxTextMax.
    segment[4 * 1024] = 0;
    ASSERT_TRUE(box_take(segment.data(), Box::display, &text));
    EXPECT_EQ(text.size(), kMailboxTextMax);
}

TEST(Mailbox, BoxNamesFollowTheLayout) {
    EXPECT_STREQ(box_name(Box::command), "command_box");
    EXPECT_STREQ(box_name(Box::display), "display_box");
    EXPECT_STREQ(box_name(Box::pulse), "pulse_box");
    EXPECT_STREQ(box_name(Box::report), "report_box");
    EXPECT_STREQ(box_name(Box::trickle_out), "trickle_out_box");
}

TEST(SysvSegment, CreatedAttachedCountedAndRemoved) {
    SysvSegment segment;
    // Key 0 asks for a key to be chosen. The result must be neither 0, which is IPC_PRIVATE and
    // can't be looked up, nor -1.
    ASSERT_EQ(create_sysv_segment(0, kSegmentSize, &segment), 0);
    EXPECT_NE(segment.key, 0);
    EXPECT_NE(segment.key, -1);
    // Looking the key up again, as a separate process would, must lead to the same segment.
    EXPECT_EQ(shmget(segment.key, 0, 0), segment.id);
    // The same key cannot be created twice.
    SysvSegment again;
    EXPECT_EQ(create_sysv_segment(segment.key, kSegmentSize, &again), -1);

    EXPECT_EQ(sysv_attach_count(segment.id), 0);
    char* address = attach_sysv_segment(segment.id);
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(sysv_attach_count(segment.id), 1);
    EXPECT_TRUE(remove_sysv_segment(segment.id));
    // Marked for removal: the key is free at once, the memory stays usable.
    EXPECT_LT(shmget(segment.key, 0, 0), 0);
    EXPECT_TRUE(box_post(address, Box::command, "<quit/>"));
    shmdt(address);
    // The last detach destroys a segment marked for removal, so its id is no longer valid and the
    // count is reported as -1.
    EXPECT_EQ(sysv_attach_count(segment.id), -1);
}

TEST(MappedFile, CreatedZeroedAtTheRequestedSize) {
    std::string pattern = ::testing::TempDir() + "tavroclient_mmap_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    char* dir = buffer.data();
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/tavro_mmap_file";
    // A stale file from an earlier run, larger and holding a message.
    std::string stale(3 * kSegmentSize, 'x');
    stale[0] = 1;
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(stale.data(), 1, stale.size(), f);
    fclose(f);

    ASSERT_EQ(create_mapped_file(path, kSegmentSize), 0);
    size_t size = 0;
    char* segment = map_file(path, &size);
    ASSERT_NE(segment, nullptr);
    EXPECT_EQ(size, kSegmentSize);
    // Each byte must be 0: eight empty boxes and nothing left of the old x bytes.
    EXPECT_EQ(std::count(segment, segment + size, 0), static_cast<long>(kSegmentSize));
    munmap(segment, size);
    unlink(path.c_str());
    // Mapping must fail with null once the file is gone, rather than create it again.
    EXPECT_EQ(map_file(path, &size), nullptr);
    rmdir(dir);
}

TEST(ComposePulse, CarriesTheItemsThatAreSet) {
    // The items keep a fixed order: heartbeat, wss, max_wss, suspend_network. Values are passed
    // through as text, so 1.5e9 and inf appear exactly as given.
    struct Case {
        const char* wss;
        const char* max_wss;
        bool suspended;
        const char* expected;
    } cases[] = {
        {"", "", false, "<heartbeat/>"},
        {"1.5e9", "", false, "<heartbeat/><wss>1.5e9</wss>"},
        {"", "inf", true, "<heartbeat/><max_wss>inf</max_wss><suspend_network/>"},
        {"2", "3", false, "<heartbeat/><wss>2</wss><max_wss>3</max_wss>"},
    };
    for (const Case& c : cases) EXPECT_EQ(compose_pulse(c.wss, c.max_wss, c.suspended), c.expected);
}

}  // namespace
