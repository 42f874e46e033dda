// The VM controller against the simulated VirtualBox: whole VM lives, the
// restart paths and every failure the simulator can inject.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "floppy/floppy_io.h"
#include "os/clock.h"
#include "os/process_utils.h"
#include "test_clock_speedup.h"
#include "tests/vm/vm_test_support.h"
#include "vm/vm_controller.h"
#include "xml/error_codes.h"

using vmtest::count_of;
using vmtest::load_init_data;
using vmtest::read_file;
using vmtest::Slot;
using vmtest::write_file;

namespace {

// The controller's waits and retry pauses run ten times faster.
KELVORN_TEST_CLOCK_SPEEDUP(10);

// One entry per simulated command, oldest first; element 0 is the subcommand, so the -q that the
// trace shows before it is not part of the entry.
typedef std::vector<std::vector<std::string>> Calls;

// Every call whose first arguments are these.
Calls calls_starting(const Calls& calls, const std::vector<std::string>& head) {
    Calls found;
    for (const auto& c : calls) {
        // The size test comes first because std::equal walks the whole head and would read past
        // the end of a shorter call.
        if (c.size() >= head.size() && std::equal(head.begin(), head.end(), c.begin())) {
            found.push_back(c);
        }
    }
    return found;
}

// If a shell expanded any part of this name, one of the touch commands would leave a file a, b or
// c behind, which the whole-life test looks for.
const char kTrickyName[] = "kv test 'one' \"two\" $(touch a) `touch b`; touch c";

// Each test gets a fresh slot with the simulator in front on the path, runs the real controller
// against it, and then judges return codes, the captured log and the list of calls the simulator
// recorded. Faults are injected through a rules file in the simulator's home.
class Simulated : public ::testing::Test {
  protected:
    void SetUp() override {
        slot.put_first_on_path(KELVORN_VBOXSIM_DIR);
        // The last state is kept outside any VM_CONTROLLER, so without this a word left by the
        // previous test in the same process could be seen here.
        reset_last_machine_state();
        load_init_data(
            "<major_version>7</major_version><minor_version>2</minor_version>"
            "<release>16</release><slot>1</slot>"
            "<host_info><p_features>fpu vmx sse2</p_features></host_info>");
        write_file("vm.vdi", std::string(4096, '\0'));
        mkdir("shared", 0755);
        configure(vm, "kv");
    }

    // Runs even when an ASSERT has ended the test before its own shut_down, so a VM process left
    // over that way is still killed.
    void TearDown() override {
        // No VM process outlives its test.
        for (int pid : vm_pids_) {
            // A failed launch may have recorded no real pid. kill with 0 would hit the test's own
            // process group, and with -1 every process it may signal.
            if (pid > 0) kill(pid, SIGKILL);
        }
        // Every command line was one the tool accepts.
        std::string errors = slot.vbox_home + "/vboxsim-errors.log";
        // A test that provokes a rejected command on purpose has to delete this log itself before
        // it ends.
        EXPECT_FALSE(vmtest::path_exists(errors)) << read_file(errors);
    }

    // Sets only the basic fields; the optional features stay at their defaults. Two records
    // configured with the same name stand for the same VM, which is how the restart tests imitate
    // a later run.
    void configure(VM_CONTROLLER& v, const std::string& name) {
        v.machine_name = name;
        v.machine_description = "description with 'quotes' and $(stuff)";
        v.os_name = "Linux26";
        v.cpu_count = "1";
        v.memory_size_mb = "256";
        v.disk_image_name = "vm.vdi";
        v.floppy_image_name = "floppy.img";
    }

    // Replaces the whole rule set, so rules do not add up and an empty string clears them. A
    // trailing count limits a failure: "fail controlvm/pause lock 2" fails two pauses and lets the
    // third through; without a count it fails every time.
    void faults(const std::string& rules) { write_file(slot.vbox_home + "/vboxsim-faults", rules); }

    Calls calls() const { return vmtest::simulator_calls(slot.vbox_home); }

    // Runs fn and returns what it wrote to stderr, which is where the controller's log is read
    // from. Googletest allows one stderr capture at a time, so never nest this, nor call
    // launch_quietly or wait_for_state inside fn. An ASSERT inside fn leaves only fn, not the
    // test.
    template <class F>
    std::string quietly(F fn) {
        testing::internal::CaptureStderr();
        fn();
        return testing::internal::GetCapturedStderr();
    }

    // Start VMs through this helper: it keeps the log in last_log_, overwritten by each launch,
    // and records the pid for TearDown whatever the result was.
    int launch_quietly(VM_CONTROLLER& v, bool restore) {
        int r = 0;
        last_log_ = quietly([&] { r = launch(v, restore); });
        vm_pids_.push_back(v.machine_pid);
        return r;
    }

    // Polls once a second until the VM reports the word (at most 60 s).
    bool wait_for_state(VM_CONTROLLER& v, const std::string& word) {
        for (int i = 0; i < 60; ++i) {
            quietly([&] { poll_state(v, true); });
            // The state word is not tied to a controller, so it is read straight after polling v,
            // before another VM's poll can replace it.
            if (last_machine_state() == word) return true;
            sleep_seconds(1);
        }
        return false;
    }

    // Signal 0 only asks whether the pid exists. It tries 100 times, 20 ms apart, so a process
    // gets about two seconds to end.
    bool process_gone(int pid) {
        for (int i = 0; i < 100; ++i) {
            if (kill(pid, 0) != 0) return true;
            std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
            // An ended child that nobody has reaped still answers signal 0, so a zombie counts as
            // gone. In the stat file the state letter follows the command name's closing
            // parenthesis, hence ") Z".
            if (stat.find(") Z") != std::string::npos) return true;
            usleep(20000);
        }
        return false;
    }

    Slot slot;
    VM_CONTROLLER vm;
    std::string last_log_;

  private:
    std::vector<int> vm_pids_;
};

// Takes one VM through creation, start, pause, snapshots, traffic settings and the final removal,
// with the awkward name in place of the "kv" that SetUp gave. The options are set before the
// launch because the launch creates the VM from them.
TEST_F(Simulated, WholeLifeOfAVmWithEveryOption) {
    configure(vm, kTrickyName);
    vm.enable_floppyio = true;
    vm.enable_network = true;
    vm.enable_shared_directory = true;
    vm.enable_remotedesktop = true;
    vm.pf_guest_port = 80;

    std::string err = quietly([&] { EXPECT_EQ(prepare_environment(vm), 0); });
    EXPECT_TRUE(is_virtualbox_newer(vm, 4, 2, 0)) << vm.version_text;
    std::string reason;
    EXPECT_TRUE(check_host_ready(vm, reason)) << reason;

    ASSERT_EQ(launch_quietly(vm, false), 0) << last_log_;
    EXPECT_GT(vm.machine_pid, 0);
    EXPECT_TRUE(process_is_alive(vm.machine_pid));
    // Only the guest port was given; the launch has to choose the host port and the desktop port
    // and store them in the record.
    EXPECT_GT(vm.pf_host_port, 0);
    EXPECT_GT(vm.desktop_port, 0);
    ASSERT_NE(vm.floppy_channel, nullptr);
    EXPECT_TRUE(vm.floppy_channel->is_usable());

    // Values from outside arrive as one literal argument each.
    Calls all = calls();
    Calls created = calls_starting(all, {"createvm", "--name"});
    ASSERT_EQ(created.size(), 1u);
    // Element 2 is the value after "--name" and element 4 must be the slot directory. Comparing
    // whole elements proves that the quoting kept the name as one argument.
    EXPECT_EQ(created[0][2], kTrickyName);
    EXPECT_EQ(created[0][4], slot.slot);
    Calls described = calls_starting(all, {"modifyvm", kTrickyName, "--description"});
    ASSERT_EQ(described.size(), 1u);
    EXPECT_EQ(described[0][3], vm.machine_description);
    for (const char* f : {"a", "b", "c"}) EXPECT_FALSE(vmtest::path_exists(f)) << f;
    EXPECT_EQ(calls_starting(all, {"startvm", kTrickyName, "--type", "headless"}).size(), 1u);
    // The group is named after the machine with "_net" appended and must be added exactly once;
    // release 4.2.0 gets none, as a later test checks.
    EXPECT_EQ(
        calls_starting(all, {"bandwidthctl", kTrickyName, "add", std::string(kTrickyName) + "_net"})
            .size(),
        1u);

    // The launch leaves is_online unset; polling sets it, so the flag is checked only after this
    // wait.
    ASSERT_TRUE(wait_for_state(vm, "running"));
    EXPECT_TRUE(vm.is_online);
    EXPECT_TRUE(vmtest::path_exists(slot.slot + "/VBox.log"));
    EXPECT_NE(vm.exec_log_tail.find("Process ID: " + std::to_string(vm.machine_pid)),
              std::string::npos);

    quietly([&] { EXPECT_EQ(pause_machine(vm), 0); });
    EXPECT_TRUE(wait_for_state(vm, "paused"));
    EXPECT_TRUE(vm.is_paused);
    quietly([&] { EXPECT_EQ(resume_machine(vm), 0); });
    EXPECT_TRUE(wait_for_state(vm, "running"));

    quietly([&] { EXPECT_EQ(take_snapshot(vm, 100.7), 0); });
    quietly([&] { EXPECT_EQ(take_snapshot(vm, 200.2), 0); });
    std::string command = "snapshot " + shell_quote(vm.machine_ref) + " list";
    std::string listing;
    vbm_popen(command, listing, "list", true, false, 0, false);
    // Two snapshots were taken but one may remain: the newer replaces the older. Its name carries
    // the whole part of the time, so 200.2 gives tavro_200.
    EXPECT_EQ(count_of(listing, "(UUID: "), 1u) << listing;
    EXPECT_NE(listing.find("tavro_200"), std::string::npos) << listing;

    // Starts negative so that the check for at least 0 can pass only if the call stored a value.
    double bytes = -1;
    quietly([&] { EXPECT_EQ(read_bytes_received(vm, bytes), 0); });
    EXPECT_GE(bytes, 0);
    quietly([&] { EXPECT_EQ(read_bytes_sent(vm, bytes), 0); });
    quietly([&] { EXPECT_EQ(set_cpu_cap(vm, 50), 0); });
    quietly([&] { EXPECT_EQ(set_network_throttle(vm, 0), 0); });
    quietly([&] { EXPECT_EQ(set_network_throttle(vm, 256), 0); });
    quietly([&] { EXPECT_EQ(set_cable_connected(vm, false), 0); });

    // Copied first, so the check does not depend on what shut_down leaves in the record.
    int pid = vm.machine_pid;
    quietly([&] { shut_down(vm); });
    EXPECT_FALSE(vm.is_online);
    EXPECT_TRUE(process_gone(pid));
    // A fresh record carries nothing over from the finished run, so the answer has to come from
    // the registry.
    VM_CONTROLLER again;
    configure(again, kTrickyName);
    quietly([&] { EXPECT_EQ(check_registration(again), RC_NOT_FOUND); });
    EXPECT_FALSE(vmtest::path_exists("vm.vdi")) << "media deleted at the final end";

    std::string trace = read_file("vbox_trace.txt");
    EXPECT_NE(trace.find("Command: VBoxManage -q createvm --name "), std::string::npos);
    EXPECT_FALSE(read_file("vbox_replay.txt").empty());
}

TEST_F(Simulated, GuestReadsWhatTheHostPutOnTheFloppy) {
    vm.enable_floppyio = true;
    ASSERT_EQ(launch_quietly(vm, false), 0) << last_log_;
    ASSERT_NE(vm.floppy_channel, nullptr);
    ASSERT_GE(vm.floppy_channel->put_message("first line\nsecond line"), 0);
    std::string echoed;
    // Output is added up over at most 30 polls, because the two lines may arrive in different
    // ones. The final count over the whole text then shows that no poll repeated an earlier line.
    for (int i = 0; i < 30 && echoed.find("floppyio> second line") == std::string::npos; ++i) {
        sleep_seconds(1);
        echoed += quietly([&] { poll_state(vm, true); });
    }
    // 22 is 10 characters for "first line", one newline and 11 for "second line".
    EXPECT_NE(echoed.find(": Guest Log: floppyio: received 22 bytes\n"), std::string::npos)
        << echoed;
    EXPECT_NE(echoed.find(": Guest Log: floppyio> first line\n"), std::string::npos);
    EXPECT_NE(echoed.find(": Guest Log: floppyio> second line\n"), std::string::npos);
    EXPECT_EQ(count_of(echoed, "floppyio> first line"), 1u) << "each guest line echoed once";
    quietly([&] { shut_down(vm); });
}

TEST_F(Simulated, RestartFindsTheVmAndRestoresTheCheckpoint) {
    ASSERT_EQ(launch_quietly(vm, false), 0) << last_log_;
    ASSERT_TRUE(wait_for_state(vm, "running"));
    quietly([&] { EXPECT_EQ(take_snapshot(vm, 30), 0); });
    // Unlike shut_down, power_off ends the process but keeps the VM registered, with its snapshot,
    // for the later launch to find.
    quietly([&] { EXPECT_EQ(power_off(vm), 0); });
    EXPECT_TRUE(process_gone(vm.machine_pid));

    // A later run of the task: a new record, the VM still registered.
    VM_CONTROLLER later;
    configure(later, "kv");
    size_t before = calls().size();
    ASSERT_EQ(launch_quietly(later, true), 0) << last_log_;
    Calls all = calls();
    // Skips the calls of the first launch, which did include a createvm and would spoil the checks
    // for its absence.
    Calls since(all.begin() + static_cast<long>(before), all.end());
    EXPECT_TRUE(calls_starting(since, {"createvm"}).empty());
    EXPECT_TRUE(calls_starting(since, {"registervm"}).empty());
    EXPECT_EQ(calls_starting(since, {"snapshot", "kv", "restorecurrent"}).size(), 1u);
    EXPECT_NE(last_log_.find(" Restore completed.\n"), std::string::npos);
    EXPECT_TRUE(wait_for_state(later, "running"));
    quietly([&] { shut_down(later); });
}

TEST_F(Simulated, LeftRunningVmIsPoweredOffBeforeTheStart) {
    ASSERT_EQ(launch_quietly(vm, false), 0) << last_log_;
    ASSERT_TRUE(wait_for_state(vm, "running"));
    int first = vm.machine_pid;

    VM_CONTROLLER later;
    configure(later, "kv");
    // The new record knows nothing of the running process; the launch has to find it by the VM's
    // name, power it off and start a new one.
    ASSERT_EQ(launch_quietly(later, false), 0) << last_log_;
    EXPECT_NE(last_log_.find(" Successfully powered off VM.\n"), std::string::npos);
    EXPECT_TRUE(process_gone(first));
    EXPECT_NE(later.machine_pid, first);
    quietly([&] { shut_down(later); });
}

TEST_F(Simulated, SettingsFileInTheSlotIsRegisteredAgain) {
    quietly([&] { ASSERT_EQ(create_machine(vm), 0); });
    std::string command = "unregistervm kv";
    std::string output;
    ASSERT_EQ(vbm_popen(command, output, "unregister", true, false, 45, false), 0) << output;
    // Unregistering has left the settings file in the slot. That is the precondition for the
    // launch to register the VM instead of creating it.
    ASSERT_TRUE(has_machine_file(vm));

    VM_CONTROLLER later;
    configure(later, "kv");
    ASSERT_EQ(launch_quietly(later, false), 0) << last_log_;
    EXPECT_NE(last_log_.find(" Register VM. (kv, slot#1) \n"), std::string::npos);
    EXPECT_EQ(last_log_.find(" Create VM."), std::string::npos);
    quietly([&] { shut_down(later); });
}

// Both VMs name vm.vdi as their disk but differ in machine name, so the conflict is found through
// the disk and not through the registration of "kv".
TEST_F(Simulated, StaleDiskRegistrationIsCleanedUpBeforeCreation) {
    // A VM of an earlier task uses the disk, and its settings are gone.
    VM_CONTROLLER old;
    configure(old, "old-vm");
    quietly([&] { ASSERT_EQ(create_machine(old), 0); });
    ASSERT_FALSE(has_machine_file(vm));
    ASSERT_TRUE(disk_already_registered(vm));

    ASSERT_EQ(launch_quietly(vm, false), 0) << last_log_;
    EXPECT_NE(last_log_.find(" Deregistering VM.\n"), std::string::npos);
    VM_CONTROLLER probe;
    configure(probe, "old-vm");
    quietly([&] { EXPECT_EQ(check_registration(probe), RC_NOT_FOUND); });
    // A normal shut_down deletes the disk along with the VM; this cleanup must remove the old VM
    // only.
    EXPECT_TRUE(vmtest::path_exists("vm.vdi")) << "the disk is kept for the new VM";
    quietly([&] { shut_down(vm); });
}

TEST_F(Simulated, ShutDownRightAfterTheStartEndsTheVm) {
    // No poll since the start: the flags still say the VM is off.
    ASSERT_EQ(launch_quietly(vm, false), 0) << last_log_;
    // Guards the point of the test: shut_down has to end the process although is_online is false.
    ASSERT_FALSE(vm.is_online);
    int pid = vm.machine_pid;
    quietly([&] { shut_down(vm); });
    EXPECT_TRUE(process_gone(pid));
    quietly([&] { EXPECT_EQ(check_registration(vm), RC_NOT_FOUND); });
}

TEST_F(Simulated, RegisterOnlyCreatesWithoutStarting) {
    vm.register_only = true;
    // This code is the expected result of a register-only launch, even though the registration
    // itself succeeds, as the check below shows.
    EXPECT_EQ(launch_quietly(vm, false), RC_FOPEN_FAILED);
    EXPECT_TRUE(calls_starting(calls(), {"startvm"}).empty());
    quietly([&] { EXPECT_EQ(check_registration(vm), 0); });
    quietly([&] { deregister_machine(vm, true); });
}

TEST_F(Simulated, TransientLockIsRetriedUntilItClears) {
    ASSERT_EQ(launch_quietly(vm, false), 0) << last_log_;
    faults("fail controlvm/pause lock 2\n");
    std::string err = quietly([&] { EXPECT_EQ(pause_machine(vm), 0); });
    EXPECT_EQ(err.find("Error in"), std::string::npos);
    // Two locked attempts and the one that succeeds. No error block may appear when a retry gets
    // through.
    EXPECT_EQ(calls_starting(calls(), {"controlvm", "kv", "pause"}).size(), 3u);
    quietly([&] { shut_down(vm); });
}

TEST_F(Simulated, PersistentLockEndsInOneErrorBlockWithTheNote) {
    ASSERT_EQ(launch_quietly(vm, false), 0) << last_log_;
    faults("fail controlvm/pause lock\n");
    int r = 0;
    std::string err = quietly([&] { r = pause_machine(vm); });
    EXPECT_EQ(r, SESSION_LOCK_ERROR);
    // The first attempt and five retries. The error block must still be printed once, after the
    // last of them, not once per attempt.
    EXPECT_EQ(calls_starting(calls(), {"controlvm", "kv", "pause"}).size(), 6u);
    EXPECT_EQ(count_of(err, "Error in pause VM for VM: -2135228409\n"), 1u) << err;
    EXPECT_EQ(count_of(err, "Another VirtualBox management application has locked"), 1u);
    faults("");
    quietly([&] { shut_down(vm); });
}

TEST_F(Simulated, UnreachableServiceDuringCreation) {
    faults("fail createvm unreachable\n");
    int r = 0;
    std::string err = quietly([&] { r = create_machine(vm); });
    EXPECT_EQ(r, SERVICE_UNREACHABLE_ERROR);
    // Creation gives up after the same six attempts as a locked pause. No VM exists afterwards, so
    // there is nothing to deregister.
    EXPECT_EQ(calls_starting(calls(), {"createvm"}).size(), 6u);
    EXPECT_NE(err.find("Unable to communicate with VirtualBox.  VirtualBox may need to\n"),
              std::string::npos);
}

TEST_F(Simulated, TheServicesStartRaceDoesNotFailTheStart) {
    quietly([&] { ASSERT_EQ(create_machine(vm), 0); });
    // The start retries no other failure; this one clears.
    faults("fail startvm svc-race 2\n");
    EXPECT_EQ(launch_quietly(vm, false), 0) << last_log_;
    // Two lost races and the start that works. A start that fails for another reason is tried
    // once, as FailedStartIsReported checks.
    EXPECT_EQ(calls_starting(calls(), {"startvm"}).size(), 3u);
    EXPECT_EQ(last_log_.find("Error in"), std::string::npos) << last_log_;
    faults("");
    quietly([&] { shut_down(vm); });
}

TEST_F(Simulated, AnOptionTheReleaseRejectsIsShownThoughCreationGoesOn) {
    // 6.1.0 to 6.1.2 do not know --clipboard: a usage error, with no code.
    faults("profile 6.1.0r137108\n");
    // Starts at 1 so that the 0 expected below can come only from create_machine.
    int r = 1;
    std::string err = quietly([&] { r = create_machine(vm); });
    EXPECT_EQ(r, 0) << err;
    EXPECT_EQ(count_of(err, " NOTE: Failure in modifyclipboard for VM: -1; going on without it.\n"),
              1u)
        << err;
    EXPECT_EQ(count_of(err, "NOTE: Failure in"), 1u) << err;
    std::string trace = read_file("vbox_trace.txt");
    size_t at = trace.find("Command: VBoxManage -q modifyvm 'kv' --clipboard disabled\n");
    ASSERT_NE(at, std::string::npos) << trace;
    // The search for the newline moves from the command to the start of the next trace line; 14 is
    // the length of "Exit Code: -1" with its newline.
    EXPECT_EQ(trace.compare(trace.find('\n', at) + 1, 14, "Exit Code: -1\n"), 0);
    // The rejected option was provoked on purpose, and TearDown would fail the test if the
    // simulator's error log were still there.
    unlink((slot.vbox_home + "/vboxsim-errors.log").c_str());
    faults("");
    quietly([&] { deregister_machine(vm, true); });
}

TEST_F(Simulated, LostServiceDuringRestoreIsPassedOn) {
    quietly([&] { ASSERT_EQ(create_machine(vm), 0); });
    faults("fail snapshot/restorecurrent rpc\n");
    EXPECT_EQ(launch_quietly(vm, true), SERVICE_UNAVAILABLE_ERROR);
    // A VM whose checkpoint was not restored must not be started, so the launch returns the
    // restore's error before reaching startvm.
    EXPECT_TRUE(calls_starting(calls(), {"startvm"}).empty());
    faults("");
    quietly([&] { deregister_machine(vm, true); });
}

TEST_F(Simulated, HungRegistrationQueryNeedsCleanup) {
    faults("hang showvminfo 1000\n");
    EXPECT_EQ(launch_quietly(vm, false), RC_NEEDS_CLEANUP);
    // After the first query hangs, the launch gives up at once; no retry and no other command
    // follows.
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(Simulated, FailedStartIsReported) {
    quietly([&] { ASSERT_EQ(create_machine(vm), 0); });
    faults("fail startvm efail\n");
    // The cast turns the unsigned code into the negative 32-bit value that the launch returns,
    // -2147467259.
    EXPECT_EQ(launch_quietly(vm, false), static_cast<int32_t>(0x80004005u));
    EXPECT_EQ(calls_starting(calls(), {"startvm"}).size(), 1u);
    EXPECT_NE(last_log_.find(" VM failed to start.\n"), std::string::npos);
    faults("");
    quietly([&] { deregister_machine(vm, true); });
}

TEST_F(Simulated, StartFailureMarkerReachesTheLogTail) {
    faults("start-failure VERR_VMX_MSR_LOCKED_OR_DISABLED\n");
    // The result is ignored because this test is about the log: the marker has to show up in
    // exec_log_tail within ten polls, and the VM must never count as online.
    launch_quietly(vm, false);
    for (int i = 0; i < 10 && vm.exec_log_tail.find("VERR_VMX") == std::string::npos; ++i) {
        quietly([&] { poll_state(vm, true); });
        sleep_seconds(1);
    }
    EXPECT_NE(vm.exec_log_tail.find("VERR_VMX_MSR_LOCKED_OR_DISABLED"), std::string::npos)
        << vm.exec_log_tail;
    EXPECT_FALSE(vm.is_online);
    faults("");
    quietly([&] { shut_down(vm); });
}

TEST_F(Simulated, OldVersionHasNoBandwidthGroup) {
    faults("version 4.2.0\n");
    quietly([&] { prepare_environment(vm); });
    // Only the first five characters are compared, so the version text may carry a suffix such as
    // a revision.
    EXPECT_EQ(vm.version_text.compare(0, 5, "4.2.0"), 0) << vm.version_text;
    quietly([&] { ASSERT_EQ(create_machine(vm), 0); });
    quietly([&] { EXPECT_EQ(set_network_throttle(vm, 100), 0); });
    quietly([&] { deregister_machine(vm, true); });
    Calls all = calls();
    EXPECT_TRUE(calls_starting(all, {"bandwidthctl"}).empty());
    // Without a bandwidth group the throttle falls back to the network card's own speed setting,
    // and the value 100 is passed on unchanged.
    EXPECT_EQ(calls_starting(all, {"modifyvm", "kv", "--nicspeed1", "100"}).size(), 1u);
}

TEST_F(Simulated, UnusableHostIsRecognised) {
    const struct {
        const char* rule;
        const char* reason;
    } cases[] = {
        {"hostinfo-no-processor-count\n", "Communication with VM Hypervisor failed."},
        {"driver-warning\n", "Please update/recompile VirtualBox kernel drivers."},
        {"fail list/hostinfo silent\n", "Communication with VM Hypervisor failed."},
    };
    for (const auto& c : cases) {
        faults(c.rule);
        std::string reason;
        // Starts as true, so a false can come only from the check. The reason is new in each round
        // too, so no text carries over from the case before.
        bool ready = true;
        quietly([&] { ready = check_host_ready(vm, reason); });
        EXPECT_FALSE(ready) << c.rule;
        EXPECT_EQ(reason, c.reason) << c.rule;
    }
}

TEST_F(Simulated, RemoteDesktopNeedsTheExtensionPack) {
    vm.enable_remotedesktop = true;
    faults("no-extpack\n");
    std::string err = quietly([&] { EXPECT_EQ(create_machine(vm), 0); });
    EXPECT_NE(err.find("Required extension pack not installed"), std::string::npos);
    for (const auto& c : calls_starting(calls(), {"modifyvm", "kv"})) {
        // Creation succeeds without the pack, but remote desktop must be left out: no modifyvm
        // call for this VM may carry the option.
        EXPECT_EQ(std::find(c.begin(), c.end(), "--vrde"), c.end());
    }
    faults("");
    quietly([&] { deregister_machine(vm, true); });
}

}  // namespace
