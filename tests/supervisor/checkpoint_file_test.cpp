/*
 * Checks how elapsed time, CPU time and two ports pass from one run to the next through
 * vbox_checkpoint.txt in the current directory. The tests pin the text that write_checkpoint_file
 * produces, then what read_checkpoint_file accepts, then both together. A missing, short or
 * out-of-range file shows up as zeros. The last test kills a writing child process to show that
 * the file is replaced whole.
 */
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include "slot_fixture.h"
#include "supervisor/supervisor.h"

namespace {

class CheckpointFileTest : public SlotTest {};

TEST_F(CheckpointFileTest, WritesOneLine) {
    // Times are expected with six decimals and not in exponent form: 1e9 has to come out as
    // 1000000000.000000.
    struct {
        double elapsed, cpu;
        int host_port, desktop_port;
        const char* line;
    } cases[] = {
        {12.5, 3, 0, 0, "12.500000 3.000000 0 0\n"},
        {3601, 1520.25, 35261, 0, "3601.000000 1520.250000 35261 0\n"},
        {1e9, 0.000001, 65535, 40000, "1000000000.000000 0.000001 65535 40000\n"},
    };
    for (const auto& c : cases) {
        VM_CONTROLLER vm;
        vm.pf_host_port = c.host_port;
        vm.desktop_port = c.desktop_port;
        write_checkpoint_file(c.elapsed, c.cpu, vm);
        EXPECT_EQ(read_file("vbox_checkpoint.txt"), c.line);
    }
}

TEST_F(CheckpointFileTest, ReadsFourValuesOrNothing) {
    // The reader takes four whitespace-separated values or sets all four to 0. Three values are
    // too few, a fifth is ignored, and a line break counts as a space. Ports run from 0 to 65535,
    // so 65536 fails, as does 99999999999, which does not fit an int.
    struct {
        const char* contents;
        double elapsed, cpu;
        int host_port, desktop_port;
    } cases[] = {
        {"3000.000000 1200.000000 35261 0\n", 3000, 1200, 35261, 0},
        {"3000 1200\n", 0, 0, 0, 0},
        {"3000 1200 35261\n", 0, 0, 0, 0},
        {"", 0, 0, 0, 0},
        {"garbage\n", 0, 0, 0, 0},
        {"1 2 3 4 5\n", 1, 2, 3, 4},
        {"  7.5\n8.25 9 10", 7.5, 8.25, 9, 10},
        // A value no run writes spoils the whole line.
        {"nan 10 0 0\n", 0, 0, 0, 0},
        {"10 nan 0 0\n", 0, 0, 0, 0},
        {"inf 10 0 0\n", 0, 0, 0, 0},
        {"10 -inf 0 0\n", 0, 0, 0, 0},
        {"-0.5 10 0 0\n", 0, 0, 0, 0},
        {"10 -1 0 0\n", 0, 0, 0, 0},
        {"10 10 65536 0\n", 0, 0, 0, 0},
        {"10 10 -1 0\n", 0, 0, 0, 0},
        {"10 10 0 99999999999\n", 0, 0, 0, 0},
        {"0 0 65535 65535\n", 0, 0, 65535, 65535},
    };
    for (const auto& c : cases) {
        write_file("vbox_checkpoint.txt", c.contents);
        VM_CONTROLLER vm;
        vm.pf_host_port = 8080;  // from the job file: always overwritten
        vm.desktop_port = 5;
        // No case expects -1, so a value the reader leaves untouched fails the comparison.
        double elapsed = -1, cpu = -1;
        read_checkpoint_file(elapsed, cpu, vm);
        EXPECT_EQ(elapsed, c.elapsed) << c.contents;
        EXPECT_EQ(cpu, c.cpu) << c.contents;
        EXPECT_EQ(vm.pf_host_port, c.host_port) << c.contents;
        EXPECT_EQ(vm.desktop_port, c.desktop_port) << c.contents;
    }
}

TEST_F(CheckpointFileTest, MissingFileIsFreshStart) {
    VM_CONTROLLER vm;
    vm.pf_host_port = 8080;
    double elapsed = 5, cpu = 5;
    read_checkpoint_file(elapsed, cpu, vm);
    EXPECT_EQ(elapsed, 0);
    EXPECT_EQ(cpu, 0);
    EXPECT_EQ(vm.pf_host_port, 0);
}

TEST_F(CheckpointFileTest, RoundTripReplacesAndLeavesNoTemporaryFile) {
    VM_CONTROLLER vm;
    vm.pf_host_port = 35000;
    vm.desktop_port = 35001;
    write_checkpoint_file(100, 50, vm);
    // Had this write appended, the reader would take the first line's four values and return 100
    // and 50.
    write_checkpoint_file(200.25, 75.5, vm);
    VM_CONTROLLER back;
    double elapsed = 0, cpu = 0;
    read_checkpoint_file(elapsed, cpu, back);
    EXPECT_EQ(elapsed, 200.25);
    EXPECT_EQ(cpu, 75.5);
    EXPECT_EQ(back.pf_host_port, 35000);
    EXPECT_EQ(back.desktop_port, 35001);

    DIR* dir = opendir(".");
    ASSERT_NE(dir, nullptr);
    int entries = 0;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        entries++;
        EXPECT_EQ(name, "vbox_checkpoint.txt");
    }
    closedir(dir);
    // The name check in the loop finds leftovers; this count also catches a checkpoint that is
    // missing.
    EXPECT_EQ(entries, 1);
}

TEST_F(CheckpointFileTest, UnwritableFileIsReportedAndLeftAlone) {
    ASSERT_EQ(system("mkdir vbox_checkpoint.txt"), 0);  // cannot be replaced by a file
    VM_CONTROLLER vm;
    ::testing::internal::CaptureStderr();
    write_checkpoint_file(1, 2, vm);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" WARNING: The checkpoint file could not be written ("), std::string::npos)
        << err;
    double elapsed = -1, cpu = -1;
    read_checkpoint_file(elapsed, cpu, vm);
    EXPECT_EQ(elapsed, 0);
    EXPECT_EQ(cpu, 0);
}

// A process killed at any moment while it writes checkpoints leaves a file
// that still holds a complete earlier or later checkpoint, never an empty or
// partial one that would restart the task from scratch.
TEST_F(CheckpointFileTest, SurvivesKillDuringWrite) {
    VM_CONTROLLER vm;
    vm.pf_host_port = 35261;
    // CPU 1 is not half of elapsed 1, so this first checkpoint cannot pass for one of the child's.
    write_checkpoint_file(1, 1, vm);
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delay_us(0, 3000);
    for (int round = 0; round < 25; round++) {
        // The kill lands only once the child has replaced the file at least
        // once, so that every round reads a checkpoint the child wrote.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child must not return into the test framework: it leaves by _exit or writes until
        // SIGKILL.
        if (child == 0) {
            close(ready[0]);
            write_checkpoint_file(2, 1, vm);
            if (write(ready[1], "w", 1) != 1) _exit(1);
            for (int i = 3;; i++) write_checkpoint_file(i, i / 2.0, vm);
        }
        // If the parent kept this write end open, the read below would hang instead of returning 0
        // when the child dies early.
        close(ready[1]);
        char byte = 0;
        ssize_t got;
        do {
            got = read(ready[0], &byte, 1);
        } while (got < 0 && errno == EINTR);
        close(ready[0]);
        if (got == 1) usleep(static_cast<useconds_t>(delay_us(random)));
        // The child is killed and reaped before got is checked, so a failed round leaves no writer
        // behind.
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_EQ(got, 1) << "round " << round;

        VM_CONTROLLER back;
        double elapsed = 0, cpu = 0;
        read_checkpoint_file(elapsed, cpu, back);
        // A fresh start of 0 and 0 would satisfy the half rule below, so elapsed must also reach
        // 2. A checkpoint of 7 has to come with CPU 3.5.
        EXPECT_GE(elapsed, 2) << "round " << round;
        EXPECT_EQ(cpu, elapsed / 2.0) << "round " << round;
        EXPECT_EQ(back.pf_host_port, 35261) << "round " << round;
    }
}

}  // namespace
