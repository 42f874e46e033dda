// The tools' bounded reader: a regular file's first bytes, and nothing, at
// once, from whatever else stands under the name.

#include "bounded_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Longer than one piece of the reader's: 100000 bytes whose pattern shows a
// piece lost, doubled or cut in the wrong place.
std::string big_text() {
    std::string text(100000, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
    return text;
}

class BoundedReadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bounded_read_XXXXXX";
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        dir = pattern;
        std::ofstream(dir + "/file", std::ios::binary) << "0123456789";
        std::ofstream(dir + "/empty", std::ios::binary);
        std::ofstream(dir + "/big", std::ios::binary) << big_text();
        ASSERT_EQ(symlink("file", (dir + "/link").c_str()), 0);
        ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
        ASSERT_EQ(mkdir((dir + "/directory").c_str(), 0700), 0);
    }
    void TearDown() override {
        for (const char* name : {"file", "empty", "big", "link", "fifo"})
            unlink((dir + "/" + name).c_str());
        rmdir((dir + "/directory").c_str());
        rmdir(dir.c_str());
    }
    std::string dir;
};

TEST_F(BoundedReadTest, ReadsOnlyTheHeadOfARegularFileNamedDirectly) {
    struct {
        const char* name;
        size_t limit;
        bool read;
        std::string text;
    } const cases[] = {
        {"file", 64, true, "0123456789"},
        {"file", 10, true, "0123456789"},
        {"file", 4, true, "0123"},
        {"empty", 64, true, ""},
        {"big", 70000, true, big_text().substr(0, 70000)},
        {"big", 1 << 20, true, big_text()},
        // A link is not followed, even to a regular file beside it.
        {"link", 64, false, "untouched"},
        // A FIFO without a writer would block a plain open or read.
        {"fifo", 64, false, "untouched"},
        {"directory", 64, false, "untouched"},
        {"absent", 64, false, "untouched"},
    };
    for (const auto& c : cases) {
        std::string text = "untouched";
        EXPECT_EQ(read_bounded_regular(dir + "/" + c.name, text, c.limit), c.read) << c.name;
        EXPECT_EQ(text, c.text) << c.name << " " << c.limit;
        EXPECT_EQ(bounded_regular_text(dir + "/" + c.name, c.limit), c.read ? c.text : "")
            << c.name << " " << c.limit;
    }
}

}  // namespace
