// The long waits of the VM controller against the simulated VirtualBox, run
// under a high clock speed-up.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "os/clock.h"
#include "test_clock_speedup.h"
#include "tests/vm/vm_test_support.h"
#include "vm/vm_controller.h"
#include "xml/error_codes.h"

using vmtest::load_init_data;
using vmtest::read_file;
using vmtest::Slot;
using vmtest::write_file;

namespace {

// The five-minute power-off wait, a hundred times faster.
KELVORN_TEST_CLOCK_SPEEDUP(100);

// Launches a simulated VM told to ignore power-off, then checks that power_off gives up with an
// error only after its full wait.
TEST(SimulatedWait, VmThatIgnoresThePowerOffIsReportedAfterTheWait) {
    Slot slot;
    slot.put_first_on_path(KELVORN_VBOXSIM_DIR);
    load_init_data("<host_info><p_features>vmx</p_features></host_info>");
    write_file("vm.vdi", std::string(4096, '\0'));
    VM_CONTROLLER vm;
    vm.machine_name = "kv";
    vm.os_name = "Linux26";
    vm.cpu_count = "1";
    vm.memory_size_mb = "128";
    vm.disk_image_name = "vm.vdi";
    // Goes into the directory that VBOX_USER_HOME names, before launch, so the fault is in place
    // for the whole run.
    write_file(slot.vbox_home + "/vboxsim-faults", "ignore-poweroff\n");

    testing::internal::CaptureStderr();
    int launched = launch(vm, false);
    poll_state(vm, false);
    double start = wall_clock();
    int r = power_off(vm);
    double waited = wall_clock() - start;
    std::string err = testing::internal::GetCapturedStderr();
    // Comes before the first ASSERT, which would leave the test with the VM still running. The
    // check on the pid matters because kill with 0 would signal this process's own group.
    if (vm.machine_pid > 0) kill(vm.machine_pid, SIGKILL);

    ASSERT_EQ(launched, 0) << err;
    EXPECT_EQ(r, RC_EXEC_FAILED);
    // One second under five minutes, in sped-up time: about three real seconds.
    EXPECT_GE(waited, 299.0);
    EXPECT_NE(err.find(" VM did not power off when requested.\n"), std::string::npos);
    EXPECT_EQ(err.find("Successfully powered off"), std::string::npos);
}

}  // namespace
