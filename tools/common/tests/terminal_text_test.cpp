// What the tools print of logs and VirtualBox's answers: no control byte of
// any kind reaches the terminal; characters, and bytes that are none, stay.

#include "terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EscapeControlBytes, EscapesEveryControlAndKeepsCharacters) {
    struct {
        std::string text;
        std::string shown;
    } const cases[] = {
        {"plain text", "plain text"},
        {"tab\tcr\rnl\nesc\x1b[2J del\x7f", "tab\\x09cr\\x0dnl\\x0aesc\\x1b[2J del\\x7f"},
        // Raw 8-bit C1: CSI, NEL, and a continuation byte without a lead.
        {"csi \x9b"
         "2J nel \x85 lone \x80",
         "csi \\x9b2J nel \\x85 lone \\x80"},
        // C1 in UTF-8 (U+0080-U+009F); U+00A0 is no control.
        {"u+9b \xc2\x9b"
         "2J u+80 \xc2\x80 nbsp \xc2\xa0",
         "u+9b \\xc2\\x9b2J u+80 \\xc2\\x80 nbsp \xc2\xa0"},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        // A cut character: its C1-range bytes are raw controls to an 8-bit
        // terminal; the others are left.
        {"cut \xe2\x82 end \xf0\x9f\x98", "cut \xe2\\x82 end \xf0\\x9f\\x98"},
        {"latin-1 \xe9t\xe9 \xa9", "latin-1 \xe9t\xe9 \xa9"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_control_bytes(c.text), c.shown) << c.shown;
}

}  // namespace
