/*
 * Gives each test a directory of its own under the system's temporary path and makes it the
 * current one, so that relative names given to write_file and read_file land there.
 */
#include "slot_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "file_text.h"
#include "shell_word.h"

void SlotTest::SetUp() {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    previous_directory_ = cwd;
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvorn_slot_XXXXXX").string();
    char* made = mkdtemp(&pattern[0]);
    ASSERT_NE(made, nullptr);
    slot_path = made;
    ASSERT_EQ(chdir(slot_path.c_str()), 0);
}

void SlotTest::TearDown() {
    if (!previous_directory_.empty()) {
        // Step out before the removal; should this fail, the assertion returns at once and the
        // slot stays on disk.
        ASSERT_EQ(chdir(previous_directory_.c_str()), 0);
    }
    if (!slot_path.empty()) {
        std::string command = "rm -rf " + shell_word(slot_path);
        if (system(command.c_str()) != 0) ADD_FAILURE() << "could not remove " << slot_path;
    }
}

void SlotTest::write_file(const std::string& name, const std::string& contents) {
    std::ofstream out(name, std::ios::binary);
    out << contents;
    ASSERT_TRUE(out.good()) << name;
}

std::string SlotTest::read_file(const std::string& name) {
    return read_file_or_missing(name);
}
