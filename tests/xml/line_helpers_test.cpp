/*
 * Tests the small text helpers used to read XML line by line: decoding and trimming in place,
 * finding a value, flag or attribute in a text, growing a heap string and copying a whole element
 * from a file. Most tests run a table of cases through one helper. Where a helper takes a buffer
 * length, the buffer is filled with 'Z' first, so a write past that length is seen. The last tests
 * read from a file and check where reading stops, since the scanner and the block reader take
 * turns on the same one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "test_file.h"
#include "xml/error_codes.h"
#include "xml/xml_scanner.h"

namespace {

TEST(UnescapeXmlText, DecodesEntitiesInPlace) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A numeric entity is reduced to one byte: 321 - 256 = 65, 'A'. If a semicolon follows later,
    // all text up to it is dropped, as in "&#65 junk; tail"; without one, only the digits are
    // taken. Unknown or unfinished names stay as they are.
    const Case cases[] = {
        {"&lt;b&gt; &amp; &quot;c&quot; &#65;", "<b> & \"c\" A"},
        {"&apos;q&apos;", "'q'"},
        {"&#65", "A"},
        {"&#65x", "Ax"},
        {"&#321;", "A"},  // modulo 256
        {"&#65 junk; tail", "A tail"},
        {"&#104;&#105;!", "hi!"},
        {"&amp;lt;", "&lt;"},  // one pass only
        {"&foo; & a&", "&foo; & a&"},
        {"&lt", "&lt"},
        {"plain", "plain"},
        {"", ""},
        {"\xc3\xa9&amp;", "\xc3\xa9&"},
    };
    for (const Case& c : cases) {
        // The helper writes into its argument, so each literal is copied first; a new case must
        // fit 64 bytes with its terminator.
        char buf[64];
        strcpy(buf, c.in);
        unescape_xml_text(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

TEST(TrimWhitespace, RemovesAsciiWhiteSpaceOnly) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Bytes 0x85 and 0xa0 are spaces in Latin-1 but can also be part of a UTF-8 character, so they
    // must survive at the ends.
    const Case cases[] = {
        {"  a b  ", "a b"},
        {"\t\n\v\f\r x \r\n", "x"},
        {"x", "x"},
        {"   ", ""},
        {"", ""},
        {"\xa0x\xa0", "\xa0x\xa0"},
        {" \x85 y \x85 ", "\x85 y \x85"},
    };
    for (const Case& c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        trim_whitespace(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

TEST(FindTextValue, TakesTheTextAfterTheStartTag) {
    struct Case {
        const char* text;
        const char* tag;
        size_t len;
        bool found;
        const char* out;
    };
    // The length includes the terminator, so 4 leaves three characters: "  abcdef" is cut to "  a"
    // and then trimmed to "a". Without an end tag nothing is found and the output keeps its old
    // text.
    const Case cases[] = {
        {"<soft_link>../../projects/x/job.xml</soft_link>\n", "<soft_link>", 256, true,
         "../../projects/x/job.xml"},
        {"x <tavro_dir> /a/b&amp;c </tavro_dir>", "<tavro_dir>", 256, true, "/a/b&c"},
        {"<t>abcdef</t>", "<t>", 4, true, "abc"},
        {"<t>  abcdef</t>", "<t>", 4, true, "a"},  // cut before the trim
        {"<t></t>", "<t>", 8, true, ""},
        {"<t>abc", "<t>", 8, false, "keep"},
        {"<u>abc</u>", "<t>", 8, false, "keep"},
        {"", "<t>", 8, false, "keep"},
    };
    for (const Case& c : cases) {
        char arena[32];
        memset(arena, 'Z', sizeof arena);
        strcpy(arena, "keep");
        EXPECT_EQ(find_text_value(c.text, c.tag, arena, c.len), c.found) << c.text;
        EXPECT_STREQ(arena, c.out) << c.text;
        if (c.found) {
            // Starts at 5 at the least because "keep" and its terminator already replaced the
            // first five 'Z' bytes. With a length of 256 the loop does not run, so those results
            // must fit the arena.
            for (size_t i = c.len < 5 ? 5 : c.len; i < sizeof arena; i++) {
                ASSERT_EQ(arena[i], 'Z') << c.text;
            }
        }
    }
}

TEST(FindBoolValue, ReadsFlagsFromMessageText) {
    struct Case {
        const char* text;
        bool found;
        bool value;
    };
    // Any nonzero number is true, and 0x10 has to be read as hex, since a decimal read would stop
    // at the leading 0. A number out of range or a tag with attributes counts as not found.
    const Case cases[] = {
        {"<quit/>", true, true},
        {"<suspend/><quit />", true, true},
        {"<quit>1</quit>", true, true},
        {"<quit>0</quit>", true, false},
        {"<quit>0x10</quit>", true, true},
        {"<quit>\n 2</quit>", true, true},
        {"<quit>99999999999999999999</quit>", false, false},
        {"<abort>1</abort>", false, false},
        {"quit was mentioned", false, false},
        {"<quit attr='1'>1</quit>", false, false},
    };
    for (const Case& c : cases) {
        // Both starting values are tried, so a flag that is wrongly written when nothing is found
        // cannot pass by luck.
        for (bool initial : {false, true}) {
            bool out = initial;
            EXPECT_EQ(find_bool_value(c.text, "quit", out), c.found) << c.text;
            EXPECT_EQ(out, c.found ? c.value : initial) << c.text;
        }
    }
}

TEST(FindAttributeValue, TakesTheFirstQuotedTextAfterTheName) {
    struct Case {
        const char* text;
        size_t len;
        const char* out;
    };
    // Only double quotes delimit a value. A missing name or an unclosed quote gives an empty
    // string, where find_text_value would leave the output alone.
    const Case cases[] = {
        {"name=\"home\" other=\"x\"", 256, "home"},
        {"rename=\"x\" name=\"work\"", 256, "x"},  // the first occurrence of the name counts
        {"id='1' name=\"school\"", 256, "school"},
        {"name=\"abcdefghij\"", 4, "abc"},
        {"name=\"\"", 8, ""},
        {"name='single'", 8, ""},
        {"name=\"open", 8, ""},
        {"nothing here", 8, ""},
    };
    for (const Case& c : cases) {
        char arena[32];
        // Leaves the arena without a terminator, so even the empty results show that the helper
        // wrote one.
        memset(arena, 'Z', sizeof arena);
        find_attribute_value(c.text, "name", arena, c.len);
        EXPECT_STREQ(arena, c.out) << c.text;
        for (size_t i = c.len; i < sizeof arena; i++) ASSERT_EQ(arena[i], 'Z') << c.text;
    }
}

// Starts from a null pointer and passes the pointer's address, as the text may move when it grows.
// The caller frees the result.
TEST(AppendAlloc, GrowsAHeapText) {
    char* text = nullptr;
    ASSERT_EQ(append_alloc(&text, "abc"), 0);
    ASSERT_EQ(append_alloc(&text, ""), 0);
    ASSERT_EQ(append_alloc(&text, "def"), 0);
    EXPECT_STREQ(text, "abcdef");
    std::string big(100000, 'b');
    ASSERT_EQ(append_alloc(&text, big.c_str()), 0);
    EXPECT_EQ(std::string(text), "abcdef" + big);
    free(text);
}

TEST(ReadElementBlock, CopiesLinesUpToTheEndTag) {
    const std::string long_line(300, 'L');
    // The start tag is absent because the caller has already read it; the helper puts it back in
    // its output. The blanks around the end tag are dropped, and the 300-character line must come
    // through whole.
    TestFile f(" <a>1</a>\n<b/>\n" + long_line + "\n  </project_preferences>  \nrest\n");
    char* out = nullptr;
    ASSERT_EQ(read_element_block(f.get(), "project_preferences", &out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), "<project_preferences>\n <a>1</a>\n<b/>\n" + long_line +
                                    "\n</project_preferences>\n");
    free(out);
    EXPECT_EQ(f.rest(), "rest\n");
}

TEST(ReadElementBlock, EndOfInputIsBadXml) {
    // The last text ends in a tag that is only a prefix of the wanted name, which must not close
    // the block.
    const char* docs[] = {"", "<a>1</a>\n", "</project_pref>\n"};
    for (const char* doc : docs) {
        TestFile f(doc);
        char* out = nullptr;
        EXPECT_EQ(read_element_block(f.get(), "project_preferences", &out), RC_BAD_XML) << doc;
        EXPECT_EQ(out, nullptr);
    }
}

TEST(ReadElementBlock, FollowsTheScannerOnTheSameFile) {
    TestFile f(
        "<app_init_data>\n<project_preferences><x>1</x>\n</project_preferences>\n"
        "<slot>3</slot>\n</app_init_data>\n");
    // The scanner reads from the same FILE as the block reader, so it must not consume anything
    // beyond the tag it has just returned.
    MIO_STREAM stream(f.get());
    XML_SCANNER xp(stream);
    ASSERT_TRUE(xp.expect_root("app_init_data"));
    ASSERT_FALSE(xp.next_tag());
    ASSERT_STREQ(xp.current_tag, "project_preferences");
    char* prefs = nullptr;
    ASSERT_EQ(read_element_block(f.get(), "project_preferences", &prefs), 0);
    EXPECT_STREQ(prefs, "<project_preferences>\n<x>1</x>\n</project_preferences>\n");
    free(prefs);
    // The scanner carries on right after the block; false means another tag was read, not the end
    // of input.
    ASSERT_FALSE(xp.next_tag());
    int slot = 0;
    EXPECT_TRUE(xp.match_int("slot", slot));
    EXPECT_EQ(slot, 3);
}

}  // namespace
