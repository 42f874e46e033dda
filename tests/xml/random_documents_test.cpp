/*
 * Feeds generated inputs to exercise_scanner and expects an empty error string each time. One test
 * joins markup fragments into near-XML, the other fills strings with random bytes. The seeds are
 * fixed, so a run with the same standard library repeats the same documents and a failing index
 * can be reached again.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "scanner_exercise.h"

namespace {

// Documents stitched together from the fragments the scanner reacts to, so
// that random inputs reach every state: comments, CDATA, attributes, entities,
// nesting, end tags, NUL bytes and long runs.
std::string random_document(std::mt19937& rng) {
    static const std::vector<std::string> fragments = {
        "<",
        ">",
        "/",
        " ",
        "\n",
        "<!--",
        "-->",
        "-",
        "<![CDATA[",
        "]]>",
        "]",
        "<?xml v='1'?>",
        "<r>",
        "</r>",
        "<i>",
        "</i>",
        "<u>",
        "</u>",
        "<d>",
        "</d>",
        "<b>",
        "</b>",
        "<b/>",
        "<t>",
        "</t>",
        "<s>",
        "</s>",
        "<t />",
        "name=\"",
        "\"",
        "&amp;",
        "&#",
        ";",
        "&",
        "0x1f",
        "-12",
        "1e9",
        "nan",
        "abc",
        std::string(1, '\0'),
        "\xff",
        std::string(300, 'x'),
        std::string(40, '-'),
        "<x a='1' b=\"p://q\">",
        "</x>",
    };
    // Both bounds are inclusive, hence the minus one; size() itself would index past the last
    // fragment.
    std::uniform_int_distribution<size_t> pick(0, fragments.size() - 1);
    // Zero picks are allowed, so the empty document is tried too.
    std::uniform_int_distribution<int> count(0, 60);
    std::string doc;
    for (int n = count(rng); n > 0; n--) doc += fragments[pick(rng)];
    return doc;
}

TEST(RandomDocuments, EveryReaderKeepsItsInvariants) {
    std::mt19937 rng(20261222);
    for (int i = 0; i < 3000; i++) {
        std::string doc = random_document(rng);
        // The size goes along with the pointer because a document may hold NUL bytes, at which a C
        // string would end.
        std::string error =
            exercise_scanner(reinterpret_cast<const uint8_t*>(doc.data()), doc.size());
        ASSERT_EQ(error, "") << "document " << i << ": " << doc;
    }
}

TEST(RandomDocuments, RandomBytesKeepTheInvariants) {
    std::mt19937 rng(7);
    // The type is int because the standard does not permit a character type as this distribution's
    // parameter.
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 2000);
    for (int i = 0; i < 300; i++) {
        std::string doc(static_cast<size_t>(length(rng)), ' ');
        for (char& c : doc) c = static_cast<char>(byte(rng));
        std::string error =
            exercise_scanner(reinterpret_cast<const uint8_t*>(doc.data()), doc.size());
        ASSERT_EQ(error, "") << "document " << i;
    }
}

}  // namespace
