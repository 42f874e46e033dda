/*
 * Drives the stream over anonymous temporary files and checks what the calls return and where they
 * leave the file position. End of input and a detached stream both show as a negative result, and
 * TestFile, not the stream, closes the file.
 */
#include "xml/mio_stream.h"

#include <gtest/gtest.h>

#include "test_file.h"

namespace {

TEST(MioStream, ReadsCharactersThenEndAndTakesOneBack) {
    TestFile f("ab");
    MIO_STREAM s;
    EXPECT_EQ(s.file, nullptr);
    s.attach_file(f.get());
    EXPECT_EQ(s.read_char(), 'a');
    EXPECT_EQ(s.read_char(), 'b');
    EXPECT_EQ(s.unread_char('b'), 'b');
    EXPECT_EQ(s.read_char(), 'b');
    EXPECT_LT(s.read_char(), 0);
}

TEST(MioStream, BytesAboveAsciiAreNotNegative) {
    TestFile f(std::string("\xff\x80", 2));
    MIO_STREAM s(f.get());
    // Returned as a signed char, 0xff would become -1 and look like the end of input.
    EXPECT_EQ(s.read_char(), 0xff);
    EXPECT_EQ(s.read_char(), 0x80);
    EXPECT_LT(s.read_char(), 0);
}

TEST(MioStream, WritesFormattedAtTheCurrentPosition) {
    TestFile f("head:");
    // TestFile rewinds after filling, so without this seek the writes would land on top of
    // "head:".
    fseek(f.get(), 0, SEEK_END);
    MIO_STREAM s;
    s.attach_file(f.get());
    EXPECT_EQ(s.write_formatted("<%s>", "x"), 3);
    EXPECT_EQ(s.write_formatted("%d/%s\n", 42, "y"), 5);
    EXPECT_EQ(f.contents(), "head:<x>42/y\n");
}

TEST(MioStream, DetachedStreamReadsNothing) {
    MIO_STREAM s;
    EXPECT_LT(s.read_char(), 0);
    EXPECT_LT(s.unread_char('a'), 0);
}

TEST(MioStream, DestructionLeavesTheFileOpen) {
    TestFile f("xy");
    {
        MIO_STREAM s(f.get());
        EXPECT_EQ(s.read_char(), 'x');
    }
    EXPECT_EQ(fgetc(f.get()), 'y');
}

}  // namespace
