// What the real tool shows of a host problem: each ends in a temporary exit
// that keeps the task's VM, snapshots, checkpoint and image.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "real_harness.h"

namespace {

bool traced(const SLOT_RESULT& r, const std::string& words) {
    for (const TRACE_RECORD& t : r.trace) {
        if (without_quotes(t.command).find(words) != std::string::npos) return true;
    }
    return false;
}

class RealHostProblemTest : public RealVBoxTest {
  protected:
    const std::string job =
        "<os_name>Linux26</os_name><memory_size_mb>256</memory_size_mb>"
        "<job_duration>86400</job_duration>";

    std::string checksum(const std::string& chroot_path) {
        RUN_RESULT sum = as_user("md5sum < " + shell_word(chroot_path));
        return sum.status == 0 ? sum.output : "<unreadable>";
    }
};

// The host without its driver, through Debian's wrapper and its banner: the
// task is postponed before anything is made, and its image is untouched.
TEST_F(RealHostProblemTest, DriverMissingBannerPostponesBeforeAnythingIsMade) {
    std::string slot = make_slot("slot", job);
    std::string image = slot + "/vm_image.vdi";
    std::string before = checksum(image);
    SLOT_RESULT r = run_task(slot, {}, /*wrapper=*/true);
    EXPECT_NE(r.temporary_exit, "<missing>") << r.log;
    EXPECT_EQ(r.log.find("called tavro_finish("), std::string::npos) << r.log;
    for (const char* made : {"createvm", "registervm", "modifyvm", "storageattach", "startvm"})
        EXPECT_FALSE(traced(r, made)) << made << " was sent\n" << r.trace_text;
    expect_nothing_registered();
    EXPECT_EQ(checksum(image), before);
}

// A restarted task whose VM has a snapshot taken while it was powered off:
// the restore works, the start fails for the host, and the task is kept.
TEST_F(RealHostProblemTest, FailedStartOfARestartedTaskKeepsItsVmAndSnapshot) {
    std::string slot = make_slot("slot", job);
    // The VM's name, from a run that leaves nothing behind.
    SLOT_RESULT named = run_task(slot, {"--register_only"});
    std::string vm = vm_name_of(named);
    ASSERT_FALSE(vm.empty()) << named.trace_text;
    ASSERT_EQ(as_user("rm -f " + shell_word(slot) + "/vbox_trace.txt " + shell_word(slot) +
                      "/stderr.txt " + shell_word(slot) + "/vbox_checkpoint.txt")
                  .status,
              0);
    std::string image = slot + "/vm_image.vdi";
    for (const std::string& step :
         {"createmedium disk --filename " + shell_word(image) + " --size 4",
          "createvm --name " + vm + " --basefolder " + shell_word(slot) +
              " --ostype Linux26 --register",
          "storagectl " + vm + " --name 'Hard Disk Controller' --add ide --controller PIIX4",
          "storageattach " + vm +
              " --storagectl 'Hard Disk Controller' --port 0 --device 0 --type hdd --medium " +
              shell_word(image),
          "snapshot " + vm + " take checkpoint"}) {
        RUN_RESULT done = vbox(step);
        ASSERT_EQ(done.status, 0) << step << "\n" << done.output;
    }
    write_file(slot + "/vbox_checkpoint.txt", "1234.000000 1000.000000 0 0\n");

    SLOT_RESULT r = run_task(slot, {});
    expect_all_accepted(r, {{"startvm", "terminated unexpectedly during startup"},
                            {"bandwidthctl", "Could not find a bandwidth group named"}});
    EXPECT_TRUE(traced(r, "restorecurrent")) << r.trace_text;
    EXPECT_TRUE(traced(r, "startvm")) << r.trace_text;
    EXPECT_NE(r.temporary_exit, "<missing>") << r.log;
    EXPECT_EQ(r.log.find("called tavro_finish("), std::string::npos) << r.log;
    RUN_RESULT info = vbox("showvminfo " + vm + " --machinereadable");
    EXPECT_EQ(info.status, 0) << "the VM is gone:\n" << info.output;
    RUN_RESULT snapshots = vbox("snapshot " + vm + " list");
    EXPECT_NE(snapshots.output.find("checkpoint"), std::string::npos) << snapshots.output;
    EXPECT_NE(read_file(image), "<missing>");
    EXPECT_EQ(read_file(slot + "/vbox_checkpoint.txt").rfind("1234", 0), 0u);
}

// A VM whose folder was removed, once VBoxSVC has started again, is
// inaccessible: the sweep finds it and unregisters it.
TEST_F(RealHostProblemTest, SweepFindsARealInaccessibleVm) {
    std::string gone = home + "/gone-slot";
    RUN_RESULT made = vbox("createvm --name tavro_0123456789abcdef --basefolder " +
                           shell_word(gone) + " --ostype Linux26 --register");
    ASSERT_EQ(made.status, 0) << made.output;
    ASSERT_EQ(as_user("rm -rf " + shell_word(gone)).status, 0);
    stop_service();
    RUN_RESULT listed = vbox("list vms");
    ASSERT_NE(listed.output.find("<inaccessible>"), std::string::npos) << listed.output;

    std::string sweep = "PATH=/usr/lib/virtualbox:/usr/bin:/bin ~/bin/kelvorn-sweep";
    RUN_RESULT found = as_user(sweep);
    EXPECT_EQ(found.output.find("No leftovers found."), std::string::npos) << found.output;
    EXPECT_NE(found.output.find("{"), std::string::npos) << found.output;
    RUN_RESULT applied = as_user(sweep + " --apply");
    EXPECT_NE(applied.output.find("unregistered"), std::string::npos) << applied.output;
    EXPECT_EQ(vbox("list vms").output, "");
}

// Two tasks of a user whose VBoxSVC is not running yet start at once: the
// service's start race is retried, and both run as alone.
TEST_F(RealHostProblemTest, TwoFirstCommandsAtOnceRetryTheServiceStart) {
    std::string first = make_slot("slot1", job);
    std::string second = make_slot("slot2", job);
    stop_service();
    SLOT_RESULT a, b;
    std::thread other([&] { b = run_task(second, {"--register_only"}); });
    a = run_task(first, {"--register_only"});
    other.join();
    for (const SLOT_RESULT* r : {&a, &b}) {
        EXPECT_NE(r->log.find("called tavro_finish(-108)"), std::string::npos) << r->log;
        expect_all_accepted(*r);
    }
    expect_swept_after_concurrent_tasks();
}

}  // namespace
