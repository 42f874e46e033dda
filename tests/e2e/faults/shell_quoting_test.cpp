// Every value handed to the shell arrives at the tool as one literal
// argument: random names and paths through the runner, checked against the
// simulator's record of the arguments it received.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "vboxsim_calls.h"
#include "vm/vm_controller.h"

namespace {

class ShellQuotingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "kelvorn_quote_XXXXXX";
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        home = pattern;
        setenv("VBOX_USER_HOME", home.c_str(), 1);
        setenv("HOME", home.c_str(), 1);
        std::string path = std::string(VBOXSIM_DIR) + ":/usr/bin:/bin";
        setenv("PATH", path.c_str(), 1);
        ASSERT_EQ(chdir(home.c_str()), 0);
    }
    void TearDown() override {
        if (chdir("/") != 0) ADD_FAILURE();
        std::string command = "rm -rf " + shell_quote(home);
        if (!HasFailure() && system(command.c_str()) != 0) ADD_FAILURE();
    }
    std::string home;
};

// A random text from the characters the shell treats specially, blanks and
// control characters, and UTF-8; sometimes empty.
std::string random_value(std::mt19937& random) {
    static const std::vector<std::string> pieces = {
        " ",    "  ", "'",  "\"", "$",  "`",    ";",    "&",     "|",    "<",
        ">",    "(",  ")",  "{",  "}",  "*",    "?",    "[",     "]",    "~",
        "#",    "!",  "\\", "\n", "\t", "\r",   "=",    "%",     "-",    "--",
        "$(",   "${", "a",  "Z",  "0",  "9",    "vm",   "é",     "ü",    "名",
        "🙂", ",",  ".",  "/",  "..", "\x01", "\x7f", "$HOME", "`id`", "';rm -rf x;'"};
    std::uniform_int_distribution<int> length(0, 10);
    std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
    std::string value;
    for (int n = length(random); n > 0; n--) value += pieces[pick(random)];
    return value;
}

TEST_F(ShellQuotingTest, RandomValuesArriveUnchanged) {
    std::mt19937 random(42);
    std::vector<std::vector<std::string>> sent;
    for (int i = 0; i < 150; i++) {
        // The command words are the program's own; every value is quoted.
        struct WORD {
            std::string text;
            bool value;
        };
        std::vector<WORD> words = {{"modifyvm", false},
                                   {random_value(random), true},
                                   {"--description", false},
                                   {random_value(random), true}};
        if (i % 3 == 0) {
            words = {{"sharedfolder", false},      {"add", false},
                     {random_value(random), true}, {"--name", false},
                     {random_value(random), true}, {"--hostpath", false},
                     {random_value(random), true}};
        }
        std::string command;
        std::vector<std::string> expected = {"-q"};
        for (const WORD& word : words) {
            if (!command.empty()) command += " ";
            command += word.value ? shell_quote(word.text) : word.text;
            expected.push_back(word.text);
        }
        std::string output;
        vbm_popen(command, output, "quoting", false, false, 45, false);
        EXPECT_EQ(command.compare(0, 14, "VBoxManage -q "), 0);
        sent.push_back(expected);
    }
    std::vector<std::vector<std::string>> received = vboxsim::read_calls(home);
    ASSERT_EQ(received.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(received[i], sent[i]) << "call " << i;
    }
    // The shell ran nothing it was handed as data.
    struct stat info;
    EXPECT_NE(stat((home + "/x").c_str(), &info), 0);
}

}  // namespace
