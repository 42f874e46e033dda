/*
 * Checks the bounded string helpers, the in-place move and the finite-number test with small
 * cases. The bounded tests fill an arena with '#', run the helper and then look for a changed byte
 * from the given size on, so even a one-byte overrun shows. Both bounded functions return the
 * untruncated length, so a result of size or more means that not everything fit.
 */
#include "xml/string_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

constexpr char kGuard = '#';
constexpr size_t kArena = 32;

// Checks that nothing at or after `size` bytes was written.
void expect_untouched_from(const char* arena, size_t size) {
    for (size_t i = size; i < kArena; i++) {
        EXPECT_EQ(arena[i], kGuard) << "byte " << i << " written past size " << size;
    }
}

TEST(CopyBounded, CopiesTruncatesAndReturnsSourceLength) {
    struct Case {
        const char* src;
        size_t size;
        const char* expected;
    };
    // A size of 4 leaves room for three characters and the terminator, so "abcdef" becomes "abc"
    // while the result is still 6.
    const Case cases[] = {
        {"abcdef", 4, "abc"}, {"abcdef", 7, "abcdef"}, {"abcdef", 6, "abcde"}, {"abcdef", 1, ""},
        {"", 5, ""},          {"abc", 20, "abc"},
    };
    for (const Case& c : cases) {
        char arena[kArena];
        memset(arena, kGuard, sizeof arena);
        EXPECT_EQ(copy_bounded(arena, c.src, c.size), strlen(c.src));
        EXPECT_STREQ(arena, c.expected) << c.src << " size " << c.size;
        expect_untouched_from(arena, c.size);
    }
}

TEST(CopyBounded, SizeZeroWritesNothing) {
    char arena[kArena];
    memset(arena, kGuard, sizeof arena);
    EXPECT_EQ(copy_bounded(arena, "abcdef", 0), 6u);
    expect_untouched_from(arena, 0);
}

TEST(AppendBounded, AppendsWhatFitsAndReturnsBothLengths) {
    struct Case {
        const char* dst;
        const char* src;
        size_t size;
        const char* expected;
        size_t result;
    };
    const Case cases[] = {
        {"abc", "def", 5, "abcd", 6},    {"abc", "def", 7, "abcdef", 6},
        {"abc", "def", 20, "abcdef", 6}, {"abc", "def", 4, "abc", 6},
        {"", "def", 3, "de", 3},         {"abc", "", 4, "abc", 3},
        {"abcd", "xy", 4, "abcd", 6},  // dst already longer than size-1: nothing written
    };
    for (const Case& c : cases) {
        char arena[kArena];
        memset(arena, kGuard, sizeof arena);
        // The plus one copies the terminator, which marks where the appended text has to start.
        memcpy(arena, c.dst, strlen(c.dst) + 1);
        EXPECT_EQ(append_bounded(arena, c.src, c.size), c.result) << c.dst << "+" << c.src;
        EXPECT_STREQ(arena, c.expected) << c.dst << "+" << c.src << " size " << c.size;
        // Left out when dst alone fills the size, because the setup copy has then already written
        // there: "abcd" with size 4 puts its terminator at index 4.
        if (strlen(c.dst) < c.size) expect_untouched_from(arena, c.size);
    }
}

TEST(AppendBounded, UnterminatedOrZeroSizedDestinationIsLeftAlone) {
    char arena[kArena];
    memset(arena, kGuard, sizeof arena);
    memcpy(arena, "abcd", 4);  // no terminator within the first 4 bytes
    // The search for a terminator stops at size, so the destination counts as 4 long and the sum
    // is 7.
    EXPECT_EQ(append_bounded(arena, "xyz", 4), 4u + 3u);
    EXPECT_EQ(std::string(arena, 4), "abcd");
    expect_untouched_from(arena, 4);

    memset(arena, kGuard, sizeof arena);
    EXPECT_EQ(append_bounded(arena, "xyz", 0), 3u);
    expect_untouched_from(arena, 0);
}

TEST(MoveTextDown, RemovesTextFromTheFront) {
    struct Case {
        const char* text;
        size_t drop;
        const char* expected;
    };
    const Case cases[] = {
        {"xxabc", 2, "abc"},
        {"x"
         "abcdefghijklmnopqrstuvwxyz",
         1, "abcdefghijklmnopqrstuvwxyz"},
        {"abc", 3, ""},
        {"abc", 0, "abc"},
    };
    for (const Case& c : cases) {
        char buf[64];
        strcpy(buf, c.text);
        // Source and destination overlap here, so the helper needs a copy that allows it. Dropping
        // 3 from "abc" moves just the terminator.
        move_text_down(buf, buf + c.drop);
        EXPECT_STREQ(buf, c.expected);
    }
}

TEST(IsFiniteNumber, RejectsInfinitiesAndNaN) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double x;
        bool finite;
    };
    const Case cases[] = {
        {0.0, true},           {1e308, true},
        {-1e308, true},        {std::numeric_limits<double>::denorm_min(), true},
        {inf, false},          {-inf, false},
        {std::nan(""), false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_finite_number(c.x), c.finite) << c.x;
}

}  // namespace
