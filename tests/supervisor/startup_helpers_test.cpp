/*
 * Checks the supervisor's start-up helpers against tables of inputs and expected results. The
 * helpers for the processor count, the checkpoint offset, the version check and the digest take
 * plain values, while name_machine fills a VM_CONTROLLER from init data. The tests share no state,
 * so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "supervisor/supervisor.h"

namespace {

TEST(CpuCount, FromThreadsOrProcessors) {
    // A thread count above zero decides and the processors are ignored: 2.5 threads on 1 processor
    // give 3. Without threads the processor count is rounded up instead, 2.2 to 3, and two zeros
    // still give 1.
    struct {
        double ncpus, thread_count;
        const char* count;
    } cases[] = {
        {1, 2.5, "3"}, {4, 0.5, "1"}, {1, 0, "1"}, {2.2, 0, "3"},  {0, 0, "1"},
        {8, 0, "8"},   {2, 4, "4"},   {1, 1, "1"}, {0, 1.01, "2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cpu_count_text(c.ncpus, c.thread_count), c.count)
            << c.ncpus << " " << c.thread_count;
    }
}

TEST(CheckpointOffset, AlwaysBelowTenMinutes) {
    // The rows fit the fraction times 100000, cut to a whole number, modulo 600: 0.005995 gives
    // 599.5 and so 599, while 1 gives 100000, which leaves 400.
    struct {
        double fraction;
        int offset;
    } cases[] = {{0, 0}, {0.001, 100}, {0.006, 0}, {0.005995, 599}, {1, 400}, {0.5, 200}};
    for (const auto& c : cases) EXPECT_EQ(checkpoint_offset_from(c.fraction), c.offset);
    for (int i = 0; i <= 1000; i++) {
        int offset = checkpoint_offset_from(i / 1000.0);
        EXPECT_GE(offset, 0);
        EXPECT_LT(offset, 600);
    }
}

TEST(Version, IncompatibleReleases) {
    // 4.2.60 is incompatible just as 4.2.6 is, whereas 4.2.16 is not; an empty version counts as
    // compatible.
    struct {
        const char* version;
        bool incompatible;
    } cases[] = {
        {"4.2.18r84988", true},  {"4.2.16", false}, {"4.3.0", true},  {"4.2.6", true},
        {"4.3.10r93012", false}, {"", false},       {"5.0.4", false}, {"4.2.60", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_incompatible_version(c.version), c.incompatible) << c.version;
    }
}

TEST(Md5, KnownDigests) {
    // The lengths matter: 56 bytes leave no room in the first 64-byte block for padding and
    // length, and 64 bytes need a second block of padding alone.
    struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) EXPECT_EQ(md5_hex(c.input), c.digest) << c.input;
}

// The VM's name comes from the result's name (the first 16 digits of its
// MD5 digest: "abc" here), its disk from the image number, its floppy from
// the slot; a standalone run has fixed names.
TEST(NameMachine, FromTheResultTheImageAndTheSlot) {
    struct {
        const char* name;
        bool standalone, floppy;
        int image_number;
        const char *machine, *description, *disk, *floppy_image;
    } cases[] = {
        {"client run", false, true, 3, "tavro_900150983cd24fb0", "abc", "vm_image_3.vdi",
         "vm_floppy_2.img"},
        {"client run, defaults", false, false, 0, "tavro_900150983cd24fb0", "abc", "vm_image.vdi",
         ""},
        {"standalone", true, true, 3, "tavro_standalone", "standalone", "vm_image.vdi",
         "vm_floppy.img"},
        {"standalone, no floppy", true, false, 0, "tavro_standalone", "standalone", "vm_image.vdi",
         ""},
    };
    for (const auto& c : cases) {
        TASK_INIT_DATA init_data;
        init_data.reset();
        snprintf(init_data.result_name, sizeof(init_data.result_name), "%s", "abc");
        init_data.slot = 2;
        VM_CONTROLLER vm;
        vm.enable_floppyio = c.floppy;
        name_machine(vm, init_data, c.standalone, c.image_number);
        EXPECT_EQ(vm.machine_name, c.machine) << c.name;
        EXPECT_EQ(vm.machine_description, c.description) << c.name;
        EXPECT_EQ(vm.disk_image_name, c.disk) << c.name;
        EXPECT_EQ(vm.floppy_image_name, c.floppy_image) << c.name;
    }
}

}  // namespace
