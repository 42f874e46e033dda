/*
 * Runs scan_command_line over a table of argument lists and compares the four settings it fills
 * in, three in RUN_VALUES and one in VM_CONTROLLER. The cases cover order, repeats, unknown words
 * and values that are absent or not numbers.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "supervisor/supervisor.h"

namespace {

struct CommandLineCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::vector<std::string> args;  // after the program name
    double trickle_interval;
    double thread_count;
    int image_number;
    bool register_only;
};

// GoogleTest finds this by argument type and prints the case's name in place of its raw bytes.
void PrintTo(const CommandLineCase& c, std::ostream* os) {
    *os << c.name;
}

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, FillsValues) {
    const CommandLineCase& c = GetParam();
    // The pointers borrow from c.args, which outlives the call. No null pointer ends the array, so
    // the scan has to stop at the count.
    std::vector<const char*> argv = {"kelvorn"};
    for (const std::string& a : c.args) argv.push_back(a.c_str());
    RUN_VALUES values;
    VM_CONTROLLER vm;
    scan_command_line(static_cast<int>(argv.size()), argv.data(), values, vm);
    EXPECT_DOUBLE_EQ(values.trickle_interval, c.trickle_interval);
    EXPECT_DOUBLE_EQ(values.thread_count, c.thread_count);
    EXPECT_EQ(values.image_number, c.image_number);
    EXPECT_EQ(vm.register_only, c.register_only);
}

// Settings start at 0 and false, as the first case pins, and a bad or absent value leaves 0. In
// "unknown_then_word" both --verbose and 7 are passed over and --vmimage still yields 2. Decimal
// parsing of 0x10 stops at the x and gives 0.
INSTANTIATE_TEST_SUITE_P(
    Options, CommandLineTest,
    ::testing::Values(
        CommandLineCase{"none", {}, 0, 0, 0, false},
        CommandLineCase{
            "all", {"--nthreads", "2.5", "--vmimage", "3", "--register_only"}, 0, 2.5, 3, true},
        CommandLineCase{"reordered",
                        {"--register_only", "--vmimage", "3", "--nthreads", "2.5"},
                        0,
                        2.5,
                        3,
                        true},
        CommandLineCase{"trickle", {"--trickle", "3600"}, 3600, 0, 0, false},
        CommandLineCase{"trickle_not_a_number", {"--trickle", "soon"}, 0, 0, 0, false},
        CommandLineCase{"negative_trickle", {"--trickle", "-5"}, -5, 0, 0, false},
        CommandLineCase{"unknown_then_word", {"--verbose", "7", "--vmimage", "2"}, 0, 0, 2, false},
        // The value is consumed even when it looks like an option.
        CommandLineCase{"value_is_option", {"--nthreads", "--register_only"}, 0, 0, 0, false},
        CommandLineCase{"last_one_wins", {"--vmimage", "1", "--vmimage", "4"}, 0, 0, 4, false},
        CommandLineCase{"hex_image_is_decimal", {"--vmimage", "0x10"}, 0, 0, 0, false},
        CommandLineCase{"missing_value", {"--trickle", "10", "--nthreads"}, 10, 0, 0, false},
        CommandLineCase{"missing_image_value", {"--vmimage"}, 0, 0, 0, false}),
    [](const ::testing::TestParamInfo<CommandLineCase>& info) { return info.param.name; });

}  // namespace
