/*
 * Runs the scanner over documents held in temporary files and compares items, return values and
 * buffer contents with expected ones. Doc ties file, stream and scanner together, and Matched also
 * reads the first tag, since the matchers work on the item next_tag read last. Mind the results:
 * next_tag and next_token return true when the document ended, while the matchers and expect_root
 * return true on success. Many tests read one more item afterwards to check where the scanner
 * stopped.
 */
#include "xml/xml_scanner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test_file.h"

namespace {

using Items = std::vector<std::pair<bool, std::string>>;  // (is tag, text)

// One document: its file, the stream over it and the scanner.
struct Doc {
    explicit Doc(const std::string& text) : file(text), stream(file.get()), scanner(stream) {}
    // Members are built in declaration order, which the constructor relies on: the stream needs
    // the open file and the scanner needs the stream. Destruction runs in reverse, so the file
    // closes last.
    TestFile file;
    MIO_STREAM stream;
    XML_SCANNER scanner;

    // Every item next_tag gives until the document ends.
    Items items() {
        Items out;
        while (!scanner.next_tag()) out.emplace_back(scanner.current_is_tag, scanner.current_tag);
        return out;
    }

    // The next item's text, "<end>" when the document ended.
    std::string next() { return scanner.next_tag() ? "<end>" : scanner.current_tag; }
};

TEST(ScannerItems, TagTextConventions) {
    struct Case {
        const char* doc;
        Items expected;
    };
    const Case cases[] = {
        {"<name>", {{true, "name"}}},
        {"<name attr='v'>", {{true, "name"}}},
        {"<name\tattr='v'\n other=\"w\">", {{true, "name"}}},
        {"</name>", {{true, "/name"}}},
        {"<name/>", {{true, "name/"}}},
        {"<name />", {{true, "name/"}}},
        {"<?xml version='1.0'?>", {{true, "?xml"}}},
        {"<a href='p://x/y'>", {{true, "a///"}}},
        {"<a>5</a>", {{true, "a"}, {false, "5"}, {true, "/a"}}},
        {"  <a>\n  two words \n</a>  ", {{true, "a"}, {false, "two words"}, {true, "/a"}}},
        {"<a><!-- c --></a>", {{true, "a"}, {true, "/a"}}},
        {"<!----><a/>", {{true, "a/"}}},
        {"<!-- <b>x</b> - -> -- > --><a/>", {{true, "a/"}}},
        {"<a><![CDATA[ x<y>&amp; ]]></a>", {{true, "a"}, {false, "x<y>&amp;"}, {true, "/a"}}},
        {"<![CDATA[]]]]><b/>", {{false, "]]"}, {true, "b/"}}},
        {"<![CDATA[a]]b]]>", {{false, "a]]b"}}},
        {"text&amp;<x/>", {{false, "text&amp;"}, {true, "x/"}}},
        {"\xc2\xa0x\xc2\xa0<x/>", {{false, "\xc2\xa0x\xc2\xa0"}, {true, "x/"}}},
        {"", {}},
        {" \n\t ", {}},
    };
    for (const Case& c : cases) {
        Doc d(c.doc);
        EXPECT_EQ(d.items(), c.expected) << "document: " << c.doc;
    }
}

TEST(ScannerItems, InputEndingInsideAnItemEndsTheDocument) {
    const char* docs[] = {"<a><abc", "<a>text", "<a><!-- open", "<a><![CDATA[ open ]]",
                          "<a><b x='1'"};
    for (const char* doc : docs) {
        Doc d(doc);
        EXPECT_EQ(d.next(), "a") << doc;
        EXPECT_EQ(d.next(), "<end>") << doc;
        EXPECT_EQ(d.next(), "<end>") << doc;
    }
    Doc d("<abc");
    EXPECT_EQ(d.next(), "<end>");
}

TEST(ScannerItems, NulByteEndsTheInput) {
    // Explicit lengths keep the bytes behind the embedded NUL; without them the string would end
    // at it.
    const std::string docs[] = {
        std::string("<a>1</a>\0<b/>", 13),
        std::string("<a>1</a><b\0/>", 13),
        std::string("<a>1</a>\0", 9),
    };
    for (const std::string& doc : docs) {
        Doc d(doc);
        EXPECT_EQ(d.items(), (Items{{true, "a"}, {false, "1"}, {true, "/a"}}));
        EXPECT_EQ(d.next(), "<end>") << "input stays ended after the NUL";
    }
    // The literal is split after \0 because "\034" would be read as one octal escape. The "12"
    // before the NUL is not reported, as no '<' completes it.
    Doc text_cut(
        std::string("<a>12\0"
                    "34</a>",
                    12));
    EXPECT_EQ(text_cut.next(), "a");
    EXPECT_EQ(text_cut.next(), "<end>");
}

TEST(ScannerItems, CommentsOfEveryLengthAreSkipped) {
    // The closing "-->" falls at every position relative to the window's shifts.
    for (size_t n = 0; n < 200; n++) {
        // The fillers imitate parts of the closing mark without forming it. The dashes of the
        // opening mark must not count toward the close either: with one '>' as body the text
        // begins "<!-->", and the comment still runs on to the real "-->".
        for (const char* filler : {"x", "-", ">", "->", "--"}) {
            std::string body;
            while (body.size() < n) body += filler;
            body.resize(n);
            Doc d("<a><!--" + body + "-->7</a>");
            EXPECT_EQ(d.next(), "a");
            EXPECT_EQ(d.next(), "7") << "comment body of " << n << " '" << filler << "'";
        }
    }
    std::string body;
    // These 150,000 characters are far more than a tag may have, so a comment must be skipped
    // without counting against that limit.
    for (int i = 0; i < 50000; i++) body += "-x>";
    Doc huge("<a><!--" + body + " --><b/>");
    EXPECT_EQ(huge.next(), "a");
    EXPECT_EQ(huge.next(), "b/");
}

TEST(ScannerItems, AttributesOnlyWhenAsked) {
    struct Case {
        const char* doc;
        const char* tag;
        const char* attrs;
    };
    const Case cases[] = {
        {"<venue name=\"home\" x='1'>", "venue", "name=\"home\" x='1'"},
        {"<venue>", "venue", ""},
        {"<a  b='1'>", "a", " b='1'"},
        {"<a b='p://x/y'>", "a///", "b='p:xy'"},
        {"<a b='1' />", "a/", "b='1' "},
        {"<?xml version='1.0'?>", "?xml", "version='1.0'?"},
    };
    for (const Case& c : cases) {
        Doc d(std::string(c.doc) + "<next>");
        char attrs[256];
        memset(attrs, 'Z', sizeof attrs);
        ASSERT_FALSE(d.scanner.next_tag(attrs, sizeof attrs)) << c.doc;
        EXPECT_STREQ(d.scanner.current_tag, c.tag) << c.doc;
        EXPECT_STREQ(attrs, c.attrs) << c.doc;
        // A later tag without attributes clears them.
        ASSERT_FALSE(d.scanner.next_tag(attrs, sizeof attrs));
        EXPECT_STREQ(attrs, "");
    }
    // Without a buffer the tag text is the same.
    Doc d("<venue name=\"home\">");
    EXPECT_EQ(d.next(), "venue");
}

TEST(ScannerItems, AttributeTextIsCutToItsBuffer) {
    Doc d("<a name=\"0123456789\"><b/>");
    char arena[16];
    memset(arena, 'Z', sizeof arena);
    // Eight bytes hold the seven characters name="0 and the terminator. The rest of the attribute
    // is still consumed, as the next item shows.
    ASSERT_FALSE(d.scanner.next_tag(arena, 8));
    EXPECT_STREQ(arena, "name=\"0");
    for (size_t i = 8; i < sizeof arena; i++) EXPECT_EQ(arena[i], 'Z');
    EXPECT_EQ(d.next(), "b/");
}

TEST(ScannerCapacity, CurrentTagLimits) {
    struct Case {
        std::string doc;
        bool ended;
        size_t kept;  // length of current_tag when an item was read
    };
    // Tags and texts of up to 4095 characters are read and cut to the 246 that current_tag keeps;
    // at 4096 the scanner reports the end instead. CDATA is not refused for its length: 5000
    // characters also come back as 246.
    const Case cases[] = {
        {"<" + std::string(246, 't') + ">", false, 246},
        {"<" + std::string(300, 't') + ">", false, 246},
        {"<" + std::string(4095, 't') + ">", false, 246},
        {"<" + std::string(4096, 't') + ">", true, 0},
        {std::string(4095, 'x') + "<", false, 246},
        {std::string(4096, 'x') + "<", true, 0},
        {"<![CDATA[" + std::string(5000, 'c') + "]]>", false, 246},
    };
    for (const Case& c : cases) {
        Doc d(c.doc + "/a>");
        bool ended = d.scanner.next_tag();
        EXPECT_EQ(ended, c.ended) << c.doc.size();
        if (!ended) {
            EXPECT_EQ(strlen(d.scanner.current_tag), c.kept);
            // Picks the character the item should begin with: index 0 for text, 1 after "<" and 9
            // after "<![CDATA[".
            EXPECT_EQ(d.scanner.current_tag[0],
                      c.doc[c.doc[0] == '<' ? (c.doc[1] == '!' ? 9 : 1) : 0]);
        }
    }
}

TEST(ScannerCapacity, NextTokenNeverWritesPastItsBuffer) {
    const std::string docs[] = {
        "abcdefg<x>",
        "abcdefgh<x>",
        "<abcdefg>",
        "<abcdefgh>",
        "<a b='1234567'>",
        "<a/b/c/d/e/f/g/h>",
        "<![CDATA[0123456789abcdef]]>",
        "<!-- comment -->",
        "<![CDATA[]]>",
        "x",
    };
    for (size_t len : {1u, 2u, 8u, 9u, 10u}) {
        for (const std::string& doc : docs) {
            Doc d(doc);
            char arena[64];
            memset(arena, 'Z', sizeof arena);
            bool is_tag = false;
            // Either result is acceptable here. What counts is that the buffer is terminated
            // within len and unchanged beyond it, even when the item did not fit.
            d.scanner.next_token(arena, len, is_tag);
            for (size_t i = len; i < sizeof arena; i++) {
                ASSERT_EQ(arena[i], 'Z') << doc << " len " << len << " byte " << i;
            }
            ASSERT_NE(memchr(arena, '\0', len), nullptr) << doc << " len " << len;
        }
    }
}

TEST(ScannerCapacity, TextAndTagOverflowAtLenMinusOne) {
    struct Case {
        const char* doc;
        size_t len;
        bool ended;
        const char* item;
    };
    // With a length of 8, seven characters fit beside the terminator and an eighth ends the
    // document. Attributes take no room, so "ab" fits into 3 bytes in spite of the long text
    // behind it.
    const Case cases[] = {
        {"abcdefg<x>", 8, false, "abcdefg"}, {"abcdefgh<x>", 8, true, nullptr},
        {"<abcdefg>", 8, false, "abcdefg"},  {"<abcdefgh>", 8, true, nullptr},
        {"<ab cdefghijk>", 3, false, "ab"},  {"<a/b/c/d>", 5, true, nullptr},
    };
    for (const Case& c : cases) {
        Doc d(c.doc);
        char buf[16];
        bool is_tag = false;
        EXPECT_EQ(d.scanner.next_token(buf, c.len, is_tag), c.ended) << c.doc;
        if (!c.ended) {
            EXPECT_STREQ(buf, c.item) << c.doc;
        }
    }
}

TEST(ScannerCapacity, CdataLongerThanTheRoomKeepsWhatFitsAndEndsAtItsClose) {
    struct Case {
        const char* section;
        const char* kept;
    };
    // Buffer of 16: "![CDATA[" takes 8, leaving room for 7 characters.
    const Case cases[] = {
        {"<![CDATA[0123456789abcdef]]>", "0123456"},
        {"<![CDATA[0123456]]>", "0123456"},
        {"<![CDATA[01234]]>", "01234"},
        {"<![CDATA[012345]]>", "012345"},
        {"<![CDATA[0123456789]]]]>", "0123456"},
        {"<![CDATA[]]>", ""},
    };
    for (const Case& c : cases) {
        Doc d(std::string(c.section) + "<b/>");
        char buf[16];
        bool is_tag = true;
        ASSERT_FALSE(d.scanner.next_token(buf, sizeof buf, is_tag)) << c.section;
        EXPECT_FALSE(is_tag);
        EXPECT_STREQ(buf, c.kept) << c.section;
        // The cut section is still read up to its "]]>"; otherwise the leftover characters would
        // come up as the next item.
        EXPECT_EQ(d.next(), "b/") << c.section;
    }
}

TEST(ExpectRoot, AcceptsDeclarationAndCommentsOnly) {
    struct Case {
        const char* doc;
        bool ok;
    };
    const Case cases[] = {
        {"<?xml version='1.0'?>\n<r>", true},
        {"<!-- c --><r x='1'>", true},
        {"<?xml version='1.0'?><!-- c -->\n<r>", true},
        {"<r>", true},
        {"  \n<r>", true},
        {"text<r>", false},
        {"<!DOCTYPE r><r>", false},
        {"<?xml version='1.0'?>text<r>", false},
        {"<?xml version='1.0'?>", false},
        {"<s>", false},
        {"<r/>", false},
        {"", false},
    };
    for (const Case& c : cases) {
        Doc d(c.doc);
        // The marker shows that expect_root leaves current_tag alone, whether it accepts or
        // refuses.
        strcpy(d.scanner.current_tag, "before");
        EXPECT_EQ(d.scanner.expect_root("r"), c.ok) << c.doc;
        EXPECT_STREQ(d.scanner.current_tag, "before");
    }
}

TEST(ExpectRoot, RootTagFitsIn255Characters) {
    // This is longer than the 246 characters current_tag keeps, so comparing the root through
    // current_tag could not succeed.
    const std::string fits(255, 'r');
    Doc ok("<" + fits + ">");
    EXPECT_TRUE(ok.scanner.expect_root(fits.c_str()));
    const std::string too_long(256, 'r');
    Doc refused("<" + too_long + ">");
    EXPECT_FALSE(refused.scanner.expect_root(too_long.c_str()));
}

// A document whose first tag is read; the matcher under test works on it.
struct Matched : Doc {
    // The appended tag lets a test check that a successful match consumed exactly its element.
    // Behind a cut document such as "<a>5" it stands where the end tag is missing.
    explicit Matched(const std::string& text) : Doc(text + "<after/>") { scanner.next_tag(); }
};

TEST(MatchInt, ConvertsOrRefuses) {
    struct Case {
        const char* doc;
        bool ok;
        int value;
    };
    // Numbers follow the C prefixes, so 0x1f is 31 and 010 is 8. A value outside the range of int
    // is refused, not clamped. An element without content gives 0, but the empty-element form <a/>
    // is refused.
    const Case cases[] = {
        {"<a>5</a>", true, 5},
        {"<a>  0x1f </a>", true, 31},
        {"<a>010</a>", true, 8},
        {"<a>-7</a>", true, -7},
        {"<a>2147483647</a>", true, 2147483647},
        {"<a>-2147483648</a>", true, -2147483647 - 1},
        {"<a></a>", true, 0},
        {"<a> \n </a>", true, 0},
        {"<a><!-- c -->5<!-- d --></a>", true, 5},
        {"<a>5x</a>", false, 0},
        {"<a>99999999999999999999</a>", false, 0},
        {"<a>2147483648</a>", false, 0},
        {"<a>-2147483649</a>", false, 0},
        {"<a>5</b>", false, 0},
        {"<a>5", false, 0},
        {"<a>5<c/></a>", false, 0},
        {"<a><b>5</b></a>", false, 0},
        {"<a/>", false, 0},
        {"<a />", false, 0},
        {"<a>1 2</a>", false, 0},
    };
    for (const Case& c : cases) {
        Matched d(c.doc);
        int out = 77;
        EXPECT_EQ(d.scanner.match_int("a", out), c.ok) << c.doc;
        EXPECT_EQ(out, c.ok ? c.value : 77) << c.doc;
        if (c.ok) {
            EXPECT_EQ(d.next(), "after/") << c.doc;
        }
    }
}

TEST(MatchInt, ValueOf256CharactersOrMoreIsRefused) {
    // Trailing white space is stored before the trim, so it counts.
    const std::string value = "9" + std::string(254, ' ');
    int out = 0;
    Matched fits("<a>" + value + "</a>");
    EXPECT_TRUE(fits.scanner.match_int("a", out));
    EXPECT_EQ(out, 9);
    Matched too_long("<a>" + value + " </a>");
    EXPECT_FALSE(too_long.scanner.match_int("a", out));
}

TEST(Matchers, OtherElementIsLeftUnread) {
    Matched d("<b>5</b>");
    int i = 0;
    unsigned long long u = 0;
    double x = 0;
    bool flag = false;
    char text[16];
    std::string s;
    // None of these refusals may advance the scanner, otherwise the final match_int for "b" could
    // not find its value.
    EXPECT_FALSE(d.scanner.match_int("a", i));
    EXPECT_FALSE(d.scanner.match_ulonglong("a", u));
    EXPECT_FALSE(d.scanner.match_double("a", x));
    EXPECT_FALSE(d.scanner.match_bool("a", flag));
    EXPECT_FALSE(d.scanner.match_text("a", text, sizeof text));
    EXPECT_FALSE(d.scanner.match_string("a", s));
    EXPECT_FALSE(d.scanner.match_int("b/", i));
    EXPECT_FALSE(d.scanner.match_int("", i));
    EXPECT_TRUE(d.scanner.match_int("b", i));
    EXPECT_EQ(i, 5);
}

TEST(MatchUlonglong, ConvertsOrRefuses) {
    struct Case {
        const char* doc;
        bool ok;
        unsigned long long value;
    };
    const Case cases[] = {
        {"<a>18446744073709551615</a>", true, 18446744073709551615ull},
        {"<a>4294967296</a>", true, 4294967296ull},
        {"<a>0x10</a>", true, 16},
        {"<a></a>", true, 0},
        {"<a>18446744073709551616</a>", false, 0},
        {"<a>12k</a>", false, 0},
        {"<a/>", false, 0},
    };
    for (const Case& c : cases) {
        Matched d(c.doc);
        unsigned long long out = 77;
        EXPECT_EQ(d.scanner.match_ulonglong("a", out), c.ok) << c.doc;
        EXPECT_EQ(out, c.ok ? c.value : 77) << c.doc;
    }
}

TEST(MatchDouble, ConvertsOrRefuses) {
    struct Case {
        const char* doc;
        bool ok;
        double value;
    };
    // Overflow such as 1e999 is refused, while the text inf is accepted as infinity, so an
    // infinite result alone is no ground for refusal.
    const Case cases[] = {
        {"<a>1.5</a>", true, 1.5},  {"<a> 1e3 </a>", true, 1000},   {"<a>-0.25</a>", true, -0.25},
        {"<a></a>", true, 0},       {"<a>inf</a>", true, INFINITY}, {"<a>1.5x</a>", false, 0},
        {"<a>1e999</a>", false, 0}, {"<a>.</a>", false, 0},         {"<a />", false, 0},
    };
    for (const Case& c : cases) {
        Matched d(c.doc);
        double out = 77;
        EXPECT_EQ(d.scanner.match_double("a", out), c.ok) << c.doc;
        EXPECT_EQ(out, c.ok ? c.value : 77) << c.doc;
    }
    Matched nan_doc("<a>nan</a>");
    double out = 0;
    EXPECT_TRUE(nan_doc.scanner.match_double("a", out));
    EXPECT_TRUE(std::isnan(out));
}

TEST(MatchBool, FlagsAndRefusals) {
    struct Case {
        const char* doc;
        bool ok;
        bool value;
    };
    // The empty-element form means true, but a start and end tag with nothing between them is
    // refused, unlike in match_int, where that gives 0. Nonzero integers count as true, including
    // -1.
    const Case cases[] = {
        {"<a/>", true, true},          {"<a />", true, true},
        {"<a>1</a>", true, true},      {"<a>2</a>", true, true},
        {"<a>0</a>", true, false},     {"<a> 0x0 </a>", true, false},
        {"<a>-1</a>", true, true},     {"<a></a>", false, false},
        {"<a>yes</a>", false, false},  {"<a><!-- c -->1<!-- d --></a>", true, true},
        {"<a>1</b>", false, false},    {"<a>1", false, false},
        {"<a><b/></a>", false, false},
    };
    for (const Case& c : cases) {
        // Both start values are needed: with just one, a refused match that stored that same value
        // would go unnoticed.
        for (bool initial : {false, true}) {
            Matched d(c.doc);
            bool out = initial;
            EXPECT_EQ(d.scanner.match_bool("a", out), c.ok) << c.doc;
            EXPECT_EQ(out, c.ok ? c.value : initial) << c.doc;
            if (c.ok) {
                EXPECT_EQ(d.next(), "after/") << c.doc;
            }
        }
    }
}

TEST(MatchText, DecodesTrimsAndRefuses) {
    struct Case {
        const char* doc;
        size_t len;
        bool ok;
        const char* text;  // what buf holds afterwards
    };
    // Room is needed for the text before entities are decoded: four "&amp;" are refused with a
    // length of 8, although they decode to four characters. A CDATA section also needs room for
    // its 8-character mark, so with 12 bytes three characters remain and "xyzw" is accepted as
    // "xyz". Plain text that does not fit is refused instead of being cut silently.
    const Case cases[] = {
        {"<a>&lt;b&gt; &amp; &quot;c&quot; &#65;</a>", 40, true, "<b> & \"c\" A"},
        {"<a><![CDATA[ &lt;x ]]></a>", 32, true, "&lt;x"},
        {"<a>  spaced\n out  </a>", 32, true, "spaced\n out"},
        {"<a>x<!-- </a> --></a>", 8, true, "x"},
        {"<a/>", 8, true, ""},
        {"<a />", 8, true, ""},
        {"<a></a>", 8, true, ""},
        {"<a>abcdefg</a>", 8, true, "abcdefg"},
        {"<a>abcdefgh</a>", 8, false, "abcdefg"},
        {"<a>abcdefghij</a>", 8, false, "abcdefg"},
        {"<a> &amp;&amp;&amp;&amp;</a>", 8, false, "&amp;&a"},
        {"<a><![CDATA[xy]]></a>", 8, false, "![CDATA"},
        {"<a><![CDATA[xy]]></a>", 12, true, "xy"},
        {"<a><![CDATA[xyzw]]></a>", 12, true, "xyz"},
        {"<a><b>x</b></a>", 8, false, "b"},
        {"<a>x</b>", 8, false, "x"},
        {"<a>x<![CDATA[y]]></a>", 8, false, "x"},
        {"<a>x", 8, false, "x"},
    };
    for (const Case& c : cases) {
        Matched d(c.doc);
        char arena[40];
        memset(arena, 'Z', sizeof arena);
        EXPECT_EQ(d.scanner.match_text("a", arena, c.len), c.ok) << c.doc;
        EXPECT_STREQ(arena, c.text) << c.doc;
        for (size_t i = c.len; i < sizeof arena; i++) ASSERT_EQ(arena[i], 'Z') << c.doc;
        if (c.ok) {
            EXPECT_EQ(d.next(), "after/") << c.doc;
        }
    }
}

TEST(MatchText, FailedMatchIsFinishedBySkipElement) {
    Matched d("<a>abcdefghij</a><b>1</b>");
    char buf[8];
    ASSERT_FALSE(d.scanner.match_text("a", buf, sizeof buf));
    EXPECT_STREQ(buf, "abcdefg");
    // The refused match stopped inside the element. Skipping from there reads the remaining
    // characters and </a>, so reading can go on with <b>.
    d.scanner.skip_element("a", false, "test");
    EXPECT_EQ(d.next(), "b");
}

TEST(MatchString, ReadsUpToItsCapacity) {
    const std::string longest(XML_STRING_SIZE - 1, 's');
    struct Case {
        std::string doc;
        bool ok;
        std::string value;
    };
    // The longest text is one character short of XML_STRING_SIZE. A refusal leaves the string as
    // it was, whereas match_text leaves partial text in its buffer.
    const Case cases[] = {
        {"<a> x &amp; y </a>", true, "x & y"},
        {"<a/>", true, ""},
        {"<a></a>", true, ""},
        {"<a>" + longest + "</a>", true, longest},
        {"<a>" + longest + "s</a>", false, "unchanged"},
        {"<a>x</b>", false, "unchanged"},
    };
    for (const Case& c : cases) {
        Matched d(c.doc);
        std::string out = "unchanged";
        EXPECT_EQ(d.scanner.match_string("a", out), c.ok) << c.doc.substr(0, 20);
        EXPECT_EQ(out, c.value) << c.doc.substr(0, 20);
    }
}

TEST(SkipElement, ConsumesTheElementWithItsNestedElements) {
    struct Case {
        const char* tag;
        const char* rest;  // after the start tag
        const char* next;  // the item after the skip
    };
    // An </x> inside an open <y> does not end the skip, and an unmatched </y> at the outer level
    // is passed over. End tags in comments and CDATA do not count. If the end tag is missing, the
    // skip runs to the end of input. The tags "x/" and "/x" have no content to consume, so <z/> is
    // still there.
    const Case cases[] = {
        {"x", "<y>1</y><x>2</x></x><z/>", "z/"},
        {"x", "text</y></x><z/>", "z/"},
        {"x", "<!-- </x> --></x><z/>", "z/"},
        {"x", "<![CDATA[</x>]]></x><z/>", "z/"},
        {"x", "<x a='1'><x/></x></x><z/>", "z/"},
        {"x", "<y/><y />1 &lt; 2</x><z/>", "z/"},
        {"x", "</x ><z/>", "z/"},
        {"x", "<y></x></y></x><z/>", "z/"},
        {"a", "5</b><c>1</c></a><d/>", "d/"},
        {"a", "5</b><c>1</c>", "<end>"},
        {"x/", "<z/>", "z/"},
        {"/x", "<z/>", "z/"},
    };
    for (const Case& c : cases) {
        Doc d(c.rest);
        d.scanner.skip_element(c.tag, false, "here");
        EXPECT_EQ(d.next(), c.next) << c.tag << " " << c.rest;
    }
}

TEST(SkipElement, VerboseSaysWhatItSkips) {
    Doc d("<y>1</y><x>2</x></x><z/>");
    testing::internal::CaptureStderr();
    d.scanner.skip_element("x", true, "here");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unrecognized XML tag '<x>' in here; skipping\n");
    EXPECT_EQ(d.next(), "z/");

    Doc quiet("</x><z/>");
    testing::internal::CaptureStderr();
    quiet.scanner.skip_element("x", false, "here");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(SkipElement, OverlongTagsAreReadAsCharacters) {
    Doc d("<" + std::string(300, 'q') + "></x><z/>");
    d.scanner.skip_element("x", false, "here");
    EXPECT_EQ(d.next(), "z/");
    // The rest of a cut tag is plain characters again, so an end tag in it counts.
    Doc tail("<" + std::string(260, 'q') + " </x> ><z/></x><w/>");
    tail.scanner.skip_element("x", false, "here");
    // The "</x>" behind the cut tag ended the skip, so the ">" after it is the next item, rather
    // than something behind the later </x>.
    EXPECT_EQ(tail.next(), ">");
}

TEST(SkipElement, DeepNestingNeitherCrashesNorLosesCount) {
    // A reader that made one recursive call per level would be likely to exhaust the stack at this
    // depth.
    const int depth = 200000;
    std::string open, close;
    for (int i = 0; i < depth; i++) open += "<n>";
    for (int i = 0; i < depth; i++) close += "</n>";
    Doc balanced(open + close + "</x><z/>");
    balanced.scanner.skip_element("x", false, "here");
    EXPECT_EQ(balanced.next(), "z/");
    // The <n> elements are never closed, so the single </x> cannot end the skip and it runs to the
    // end of input. A lost level count could stop it there and give "z/".
    Doc unclosed(open + "</x><z/>");
    unclosed.scanner.skip_element("x", false, "here");
    EXPECT_EQ(unclosed.next(), "<end>");
}

TEST(RecordReader, TypicalLoopOverADocument) {
    Doc d(
        "<?xml version='1.0'?>\n<!-- job -->\n<job>\n"
        "  <memory_size_mb>2048</memory_size_mb>\n"
        "  <unknown attr='1'><deep><er>x</er></deep></unknown>\n"
        "  <enable_network/>\n"
        "  <os_name> Linux26_64 </os_name>\n"
        "  <job_duration>86400.5</job_duration>\n"
        "  stray\n"
        "  <copy_to_shared>a.txt</copy_to_shared><copy_to_shared>b&amp;c</copy_to_shared>\n"
        "</job>\n");
    ASSERT_TRUE(d.scanner.expect_root("job"));
    std::string memory, os_name;
    std::vector<std::string> copies;
    bool network = false;
    double duration = 0;
    int stray = 0, skipped = 0;
    bool complete = false;
    XML_SCANNER& xp = d.scanner;
    while (!xp.next_tag()) {
        // Text is sorted out first, since the strcmp below could not tell text reading "/job" from
        // the end tag.
        if (!xp.current_is_tag) {
            stray++;
            continue;
        }
        // Only the end tag makes the record complete. If next_tag ends the loop instead, the
        // document was cut short and the flag stays false.
        if (!strcmp(xp.current_tag, "/job")) {
            complete = true;
            break;
        }
        std::string s;
        if (xp.match_string("memory_size_mb", memory)) continue;
        if (xp.match_bool("enable_network", network)) continue;
        if (xp.match_string("os_name", os_name)) continue;
        if (xp.match_double("job_duration", duration)) continue;
        // This element may repeat, so its value goes into a local string and is appended; a single
        // target would keep just the last one.
        if (xp.match_string("copy_to_shared", s)) {
            copies.push_back(s);
            continue;
        }
        skipped++;
        // Without this skip the nested <deep> and <er> would come up as items of their own and
        // raise the count above 1.
        xp.skip_element(xp.current_tag, false, "job");
    }
    EXPECT_TRUE(complete);
    EXPECT_EQ(memory, "2048");
    EXPECT_TRUE(network);
    EXPECT_EQ(os_name, "Linux26_64");
    EXPECT_DOUBLE_EQ(duration, 86400.5);
    EXPECT_EQ(copies, (std::vector<std::string>{"a.txt", "b&c"}));
    EXPECT_EQ(stray, 1);
    EXPECT_EQ(skipped, 1);
}

}  // namespace
