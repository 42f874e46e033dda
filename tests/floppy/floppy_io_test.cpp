/*
 * Checks the floppy image channel from both ends, with a host and a guest FloppyIO opened on one
 * image file in a temporary directory. A message goes into the sender's half of the image and sets
 * the sender's control byte to 0x01; taking it clears that byte again. Most tests read the raw
 * file between the calls, so they pin the layout on disk as well as the returned values. The rest
 * cover the open flags, the waits of the handshake, and how errors build up in the channel or are
 * thrown under F_THROW.
 */
#include "floppy/floppy_io.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "os/clock.h"
#include "test_clock_speedup.h"

namespace {

// The handshake's time-outs run ten times faster.
KELVORN_TEST_CLOCK_SPEEDUP(10);

// The host's messages start at byte 0 and the guest's at AREA, with the two control bytes at the
// very end. For an image of 28672 bytes that gives 28672 / 2 - 1 = 14335 bytes a side and control
// bytes at 28670 and 28671.
constexpr int AREA = FLOPPY_IMAGE_SIZE / 2 - 1;  // 14335
constexpr int HOST_FLAG = FLOPPY_IMAGE_SIZE - 2;
constexpr int GUEST_FLAG = FLOPPY_IMAGE_SIZE - 1;
// The guest joins an image the host has already set up. Without F_KEEP_IMAGE its open would zero
// the file, and with it a message already waiting there.
constexpr int GUEST_OPEN = F_GUEST_SIDE | F_NOCREATE | F_KEEP_IMAGE;
const char* const TIMEOUT_TEXT = "Timed-out while waiting for sync!";
const char* const NOT_READY_TEXT = "Stream is not ready!";
const char* const CREATE_TEXT = "Error while creating floppy I/O file!";

// Gives each test its own directory, so that tests running at the same time never share an image.
// The image itself is not created here; each test decides whether one exists before the channel
// opens.
class FloppyTest : public testing::Test {
  protected:
    void SetUp() override {
        const char* tmp = getenv("TMPDIR");
        // An empty TMPDIR counts as unset; otherwise the directory would be made directly under
        // the root.
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/floppy_test.XXXXXX";
        // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and
        // tmpl holds the real name only afterwards. A failed assertion here keeps the test body
        // from running.
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/floppy.img";
    }
    void TearDown() override {
        // The result is ignored because some tests end without an image. rmdir takes only an empty
        // directory, so a test that adds another file must remove it itself.
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }

    // Reads the file through a stream of its own, so it shows what has reached the file and not
    // what a channel still holds in its buffer. A missing file gives an empty vector, which is why
    // tests assert the size before they index.
    std::vector<unsigned char> image() const {
        std::ifstream in(path_, std::ios::binary);
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>());
    }
    void write_image(const std::vector<unsigned char>& bytes) const {
        // The stream is flushed and closed when the function returns, so a channel opened next
        // sees all the bytes.
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }

    std::string dir_;
    std::string path_;
};

TEST_F(FloppyTest, NewChannelCreatesZeroedImage) {
    for (bool existed : {false, true}) {
        SCOPED_TRACE(existed);
        // The old file is longer than an image and holds no zero byte, so a tail that was not cut
        // off shows in the size and an uncleared byte shows in the count.
        if (existed) write_image(std::vector<unsigned char>(40000, 0xAB));
        FloppyIO host(path_.c_str());
        EXPECT_TRUE(host.is_usable());
        EXPECT_EQ(host.error_code, 0);
        EXPECT_EQ(host.error_text, "");
        std::vector<unsigned char> img = image();
        ASSERT_EQ(img.size(), static_cast<size_t>(FLOPPY_IMAGE_SIZE));
        EXPECT_EQ(std::count(img.begin(), img.end(), 0), FLOPPY_IMAGE_SIZE);
        EXPECT_EQ(host.out_offset, 0);
        EXPECT_EQ(host.in_offset, AREA);
        EXPECT_EQ(host.out_flag_offset, HOST_FLAG);
        EXPECT_EQ(host.in_flag_offset, GUEST_FLAG);
        EXPECT_EQ(host.wait_timeout, 5);
        EXPECT_FALSE(host.handshake);
    }
}

TEST_F(FloppyTest, HostImageIsReadableByTheUserAlone) {
    // The image carries credentials to the guest; it starts out wider open.
    write_image(std::vector<unsigned char>(10, 0));
    // Set explicitly because the mode of a newly created file depends on the umask.
    chmod(path_.c_str(), 0666);
    for (int flags : {0, F_NOCREATE | F_KEEP_IMAGE}) {
        SCOPED_TRACE(flags);
        FloppyIO host(path_.c_str(), flags);
        ASSERT_TRUE(host.is_usable());
        struct stat st;
        ASSERT_EQ(stat(path_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // With the file gone, the next open has to create it, which checks the mode on that path too.
    unlink(path_.c_str());
    FloppyIO fresh(path_.c_str());
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FloppyTest, OpenFlags) {
    std::vector<unsigned char> junk(FLOPPY_IMAGE_SIZE, 0x5A);
    struct Case {
        int flags;
        bool file_exists;
        unsigned char first_byte;  // of the image afterwards
    };
    const Case cases[] = {
        {F_NOCREATE | F_KEEP_IMAGE, true, 0x5A},   // kept as it is
        {F_NOCREATE, true, 0x00},                  // opened, then zeroed
        {F_NOCREATE | F_KEEP_IMAGE, false, 0x00},  // created: zeroed in any case
        {F_KEEP_IMAGE, true, 0x00},                // truncated to nothing, not zeroed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        unlink(path_.c_str());
        if (c.file_exists) write_image(junk);
        FloppyIO f(path_.c_str(), c.flags);
        EXPECT_TRUE(f.is_usable());
        std::vector<unsigned char> img = image();
        // An empty image has no bytes to index, so this case ends before the checks below.
        if (c.flags == F_KEEP_IMAGE) {
            EXPECT_TRUE(img.empty());
            continue;
        }
        ASSERT_EQ(img.size(), static_cast<size_t>(FLOPPY_IMAGE_SIZE));
        EXPECT_EQ(img[0], c.first_byte);
        // The last byte is the guest's control byte, so keeping an image keeps its control bytes
        // as well, whatever they hold.
        EXPECT_EQ(img[FLOPPY_IMAGE_SIZE - 1], c.first_byte);
    }
}

// Without the handshake, put_message returns while its control byte is still 0x01, and a second
// send is accepted although nobody took the first.
TEST_F(FloppyTest, PutMessageLayout) {
    FloppyIO host(path_.c_str());
    EXPECT_EQ(host.put_message("abc"), 3);
    std::vector<unsigned char> img = image();
    ASSERT_EQ(img.size(), static_cast<size_t>(FLOPPY_IMAGE_SIZE));
    EXPECT_EQ(std::string(img.begin(), img.begin() + 3), "abc");
    EXPECT_EQ(std::count(img.begin() + 3, img.begin() + AREA, 0), AREA - 3);
    EXPECT_EQ(img[HOST_FLAG], 0x01);
    EXPECT_EQ(img[GUEST_FLAG], 0x00);

    // A shorter message clears what the longer one left.
    EXPECT_EQ(host.put_message("x"), 1);
    img = image();
    EXPECT_EQ(img[0], 'x');
    EXPECT_EQ(img[1], 0);
    EXPECT_EQ(img[2], 0);
}

TEST_F(FloppyTest, OverlongMessageIsCutAndStaysInItsArea) {
    FloppyIO host(path_.c_str());
    {
        // Something in the guest's area, which a host send must not touch.
        FloppyIO guest(path_.c_str(), GUEST_OPEN);
        ASSERT_EQ(guest.put_message("guest data"), 10);
    }
    std::string big(20000, 'z');
    // A message may fill at most AREA - 1 bytes, so that a zero always ends it inside its own
    // area. Of the 20000 bytes 14334 are sent, byte 14334 stays zero, and the guest's text begins
    // untouched at 14335.
    EXPECT_EQ(host.put_message(big), AREA - 1);
    std::vector<unsigned char> img = image();
    ASSERT_EQ(img.size(), static_cast<size_t>(FLOPPY_IMAGE_SIZE));
    EXPECT_EQ(std::count(img.begin(), img.begin() + AREA - 1, 'z'), AREA - 1);
    EXPECT_EQ(img[AREA - 1], 0);
    EXPECT_EQ(std::string(img.begin() + AREA, img.begin() + AREA + 10), "guest data");
    EXPECT_EQ(img[HOST_FLAG], 0x01);
    EXPECT_EQ(img[GUEST_FLAG], 0x01);
}

TEST_F(FloppyTest, HostAndGuestExchangeMessages) {
    FloppyIO host(path_.c_str());
    FloppyIO guest(path_.c_str(), GUEST_OPEN);
    ASSERT_TRUE(guest.is_usable());
    EXPECT_EQ(guest.in_offset, 0);
    EXPECT_EQ(guest.out_offset, AREA);
    EXPECT_EQ(guest.in_flag_offset, HOST_FLAG);
    EXPECT_EQ(guest.out_flag_offset, GUEST_FLAG);

    // Several rounds, so a side that read stale cached bytes would show.
    const std::string texts[] = {"<init_data>1</init_data>", "second, shorter", "",
                                 std::string(AREA - 1, 'q')};
    for (const std::string& t : texts) {
        SCOPED_TRACE(t.size());
        ASSERT_EQ(host.put_message(t), static_cast<int>(t.size()));
        EXPECT_EQ(image()[HOST_FLAG], 0x01);
        // Starts with other text, so the empty message passes only if take_message clears the
        // string.
        std::string got = "old";
        EXPECT_EQ(guest.take_message(got), static_cast<int>(t.size()));
        EXPECT_EQ(got, t);
        EXPECT_EQ(image()[HOST_FLAG], 0x00);

        // The reply is 3 bytes plus at most 10 of the text: 13 in three rounds, and 3 after the
        // empty message.
        ASSERT_EQ(guest.put_message("re:" + t.substr(0, 10)),
                  static_cast<int>(3 + std::min<size_t>(t.size(), 10)));
        EXPECT_EQ(image()[GUEST_FLAG], 0x01);
        std::string reply;
        host.take_message(reply);
        EXPECT_EQ(reply, "re:" + t.substr(0, 10));
        EXPECT_EQ(image()[GUEST_FLAG], 0x00);
    }
}

TEST_F(FloppyTest, TakeWithoutHandshakeTakesWhateverIsThere) {
    FloppyIO host(path_.c_str());
    FloppyIO guest(path_.c_str(), GUEST_OPEN);
    std::string got = "x";
    EXPECT_EQ(guest.take_message(got), 0);
    EXPECT_EQ(got, "");
    host.put_message("once");
    EXPECT_EQ(guest.take_message(got), 4);
    // Taking clears the control byte but leaves the text in the image, and without the handshake
    // the byte is not consulted, so the same 4 bytes come back.
    EXPECT_EQ(guest.take_message(got), 4);  // nothing new: the same text again
    EXPECT_EQ(got, "once");
    EXPECT_EQ(image()[HOST_FLAG], 0x00);
}

TEST_F(FloppyTest, HandshakeSendWaitsForTheGuest) {
    FloppyIO host(path_.c_str(), F_HANDSHAKE);
    std::string got;
    int taken = 0;
    // The host's send blocks until the guest clears the control byte, so the guest needs a thread
    // of its own. got and taken are written there and may be read only after the join.
    std::thread guest_side([&] {
        FloppyIO guest(path_.c_str(), GUEST_OPEN | F_HANDSHAKE);
        taken = guest.take_message(got);  // waits for the control byte
    });
    int sent = host.put_message("hello guest");
    guest_side.join();
    EXPECT_EQ(sent, 11);
    EXPECT_EQ(taken, 11);
    EXPECT_EQ(got, "hello guest");
    EXPECT_EQ(host.error_code, 0);
    EXPECT_EQ(image()[HOST_FLAG], 0x00);
}

TEST_F(FloppyTest, HandshakeTimesOutAndLeavesTheChannelUnusable) {
    FloppyIO host(path_.c_str(), F_HANDSHAKE);
    double start = wall_clock();
    EXPECT_EQ(host.put_message("nobody reads this"), -2);
    // The bound lies a little below the default wait_timeout of 5, so the check proves that the
    // send really waited without depending on exact timing.
    EXPECT_GE(wall_clock() - start, 4.0);
    EXPECT_EQ(host.error_code, -2);
    EXPECT_EQ(host.error_text, TIMEOUT_TEXT);
    EXPECT_FALSE(host.is_usable());

    // After a time-out the channel refuses each further call with -4. Every refusal wraps the
    // previous error_text in parentheses, so the first cause stays readable innermost, while
    // error_code holds just the latest code.
    EXPECT_EQ(host.put_message("again"), -4);
    EXPECT_EQ(host.error_text, std::string(NOT_READY_TEXT) + " (" + TIMEOUT_TEXT + ")");
    std::string got;
    EXPECT_EQ(host.take_message(got), -4);
    EXPECT_EQ(host.error_text,
              std::string(NOT_READY_TEXT) + " (" + NOT_READY_TEXT + " (" + TIMEOUT_TEXT + "))");
    EXPECT_EQ(host.error_code, -4);
}

TEST_F(FloppyTest, HandshakeReceiveTimesOut) {
    FloppyIO host(path_.c_str());
    FloppyIO guest(path_.c_str(), GUEST_OPEN | F_HANDSHAKE);
    guest.wait_timeout = 1;
    std::string got;
    EXPECT_EQ(guest.take_message(got), -2);
    EXPECT_EQ(guest.error_text, TIMEOUT_TEXT);
}

TEST_F(FloppyTest, AwaitWithoutLimitReturnsWhenTheByteArrives) {
    FloppyIO host(path_.c_str());
    FloppyIO guest(path_.c_str(), GUEST_OPEN);
    std::thread later([&] {
        sleep_seconds(1.0);
        host.put_message("now");
    });
    // A time-out of 0 means no limit. The join below then makes sure the host's put_message has
    // returned before the guest reads the text.
    EXPECT_EQ(guest.await_control_byte(guest.in_flag_offset, 0x01, 0), 0);
    later.join();
    std::string got;
    EXPECT_EQ(guest.take_message(got), 3);
    EXPECT_EQ(got, "now");
}

TEST_F(FloppyTest, CreationFailures) {
    // The parent directory is missing, so neither opening nor creating can succeed, whatever the
    // flags.
    const std::string missing = dir_ + "/no/such/dir/floppy.img";
    struct Case {
        int flags;
        const char* text;
    };
    const Case cases[] = {
        {0, CREATE_TEXT},
        {F_NOCREATE,
         "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE "
         "was specified!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        FloppyIO f(missing.c_str(), c.flags);
        EXPECT_FALSE(f.is_usable());
        EXPECT_EQ(f.error_code, -3);
        EXPECT_EQ(f.error_text, c.text);
        EXPECT_EQ(f.put_message("x"), -4);
        EXPECT_EQ(f.error_text, std::string(NOT_READY_TEXT) + " (" + c.text + ")");
    }
}

// Under F_THROW the stream raises its own failure on a failed open, before
// the channel records anything; with F_NOCREATE no image is created then.
TEST_F(FloppyTest, FailedOpenUnderFThrowRaisesTheStreamsFailure) {
    // The last two cases use a directory that exists, so the image could be created. Without
    // F_THROW, F_NOCREATE | F_KEEP_IMAGE does create it, as OpenFlags shows; here the failed open
    // must end the constructor first.
    const struct {
        std::string path;
        int flags;
    } cases[] = {
        {dir_ + "/no/such/dir/floppy.img", F_THROW},
        {dir_ + "/no/such/dir/floppy.img", F_THROW | F_NOCREATE},
        {path_, F_THROW | F_NOCREATE},
        {path_, F_THROW | F_NOCREATE | F_KEEP_IMAGE | F_GUEST_SIDE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.flags));
        bool stream_failure = false;
        try {
            FloppyIO f(c.path.c_str(), c.flags);
            // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would leave the
            // test.
            ADD_FAILURE() << "no exception";
        } catch (const FloppyIOException& e) {
            ADD_FAILURE() << "the channel's own exception: " << e.what();
        } catch (const std::ios_base::failure&) {
            stream_failure = true;
        }
        EXPECT_TRUE(stream_failure);
        struct stat st;
        EXPECT_NE(stat(c.path.c_str(), &st), 0) << "the image was created";
    }
}

TEST_F(FloppyTest, ThrowsUnderFThrow) {
    // An image that exists opens under F_NOCREATE | F_THROW as it is.
    write_image(std::vector<unsigned char>(FLOPPY_IMAGE_SIZE, 0x5A));
    {
        FloppyIO kept(path_.c_str(), F_THROW | F_NOCREATE | F_KEEP_IMAGE);
        EXPECT_TRUE(kept.is_usable());
    }
    EXPECT_EQ(image(), std::vector<unsigned char>(FLOPPY_IMAGE_SIZE, 0x5A));

    // Opened without F_KEEP_IMAGE, so the 0x5A bytes are zeroed and the handshake starts from
    // clear control bytes.
    FloppyIO host(path_.c_str(), F_THROW | F_HANDSHAKE);
    ASSERT_TRUE(host.is_usable());
    host.wait_timeout = 1;
    try {
        host.put_message("unanswered");
        FAIL() << "no exception";
    } catch (const FloppyIOException& e) {
        EXPECT_EQ(e.error_code, -2);
        EXPECT_EQ(e.error_text, TIMEOUT_TEXT);
    }
    // The exception carries its own error; the channel keeps them all.
    try {
        host.put_message("again");
        FAIL() << "no exception";
    } catch (const FloppyIOException& e) {
        EXPECT_EQ(e.error_code, -4);
        // The exception has the plain text of this one error, while the channel's error_text also
        // wraps the time-out before it.
        EXPECT_EQ(e.error_text, NOT_READY_TEXT);
        EXPECT_EQ(host.error_text, std::string(NOT_READY_TEXT) + " (" + TIMEOUT_TEXT + ")");
    }
}

TEST(FloppyIOExceptionText, WhatIsStableAndOwnedByTheException) {
    FloppyIOException a(-2, TIMEOUT_TEXT);
    FloppyIOException b(-4, NOT_READY_TEXT);
    const std::string expected = std::string(TIMEOUT_TEXT) + ". Error code = -2";
    EXPECT_EQ(std::string(a.what()), expected);
    EXPECT_EQ(std::string(b.what()), std::string(NOT_READY_TEXT) + ". Error code = -4");
    // Asked again after b.what(), so a text buffer shared between exceptions would show b's
    // message here. The call through std::exception below checks that what() is overridden and not
    // merely hidden.
    EXPECT_EQ(std::string(a.what()), expected);
    const std::exception& base = a;
    EXPECT_EQ(std::string(base.what()), expected);
}

}  // namespace
