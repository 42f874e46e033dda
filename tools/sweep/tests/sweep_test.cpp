// kelvorn-sweep against the simulator: a slot deleted under its registered
// VM, a live task's VM beside it, and a second sweep that finds nothing.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"

namespace {

namespace fs = std::filesystem;

class SweepTest : public TaskTest {
  protected:
    // Runs the sweep with this test's VirtualBox home; its output.
    std::string sweep(const std::string& args, int* status) {
        std::string out = base_dir + "/sweep.out";
        std::string command =
            "env PATH=" + shell_word(std::string(VBOXSIM_DIR) + ":/usr/bin:/bin") +
            " VBOX_USER_HOME=" + shell_word(home_dir) + " HOME=" + shell_word(home_dir) +
            " KELVORN_TEST_SPEEDUP=1 " + shell_word(SWEEP_PATH) + " " + args + " >" +
            shell_word(out) + " 2>&1";
        int raw = system(command.c_str());
        *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string registry() { return read_home_file("vboxsim-registry"); }
    void prepare_slot(const std::string& slot) {
        fs::create_directories(slot);
        std::ofstream(slot + "/vm_image.vdi") << "disk image\n";
        std::ofstream(slot + "/vbox_job.xml")
            << "<vbox_job>\n<job_duration>600</job_duration>\n<enable_floppyio/>\n</vbox_job>\n";
    }
};

TEST_F(SweepTest, UnregistersWhatADeletedSlotLeftAndNothingElse) {
    // A task quit in its slot leaves its VM, disk and floppy registered; then
    // the slot is deleted under them.
    std::string dead = base_dir + "/slots/dead";
    prepare_slot(dead);
    TASK_RESULT first = run_task_in(dead, {"--at", "5:quit", "--set", "result_name=dead_task"});
    ASSERT_EQ(first.status, 0) << first.log;
    // A VM outside the project with its files gone, and a project VM whose
    // name a shell would take for commands, both with their folders deleted.
    std::string other = base_dir + "/other";
    std::string odd = "tavro_$(touch pwned) \"q\"; `x`";
    vbox("createvm --name plainvm --basefolder " + shell_word(other) + " --register");
    vbox("createvm --name " + shell_word(odd) + " --basefolder " + shell_word(other) +
         " --register");
    fs::remove_all(dead);
    fs::remove_all(other);

    // A live task's VM next to them.
    std::string live = base_dir + "/slots/live";
    prepare_slot(live);
    TASK_RESULT live_result;
    std::thread live_task([&] {
        live_result = run_task_in(live, {"--at", "100:quit", "--set", "result_name=live_task"});
    });
    bool running = false;
    for (int i = 0; i < 600 && !running; ++i) {
        running = vbox("list runningvms").find("\"tavro_") != std::string::npos;
        if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(running);
    std::string live_vm;
    for (const std::string& name : registered_vms())
        if (name.rfind("tavro_", 0) == 0 && name != odd) live_vm = name;
    ASSERT_FALSE(live_vm.empty());

    int status = -1;
    std::string before = registry();
    std::string listed = sweep("", &status);
    EXPECT_EQ(status, 0) << listed;
    EXPECT_EQ(registry(), before) << "a listing changes nothing";
    EXPECT_NE(listed.find("  hard disk " + dead + "/vm_image.vdi {"), std::string::npos) << listed;
    EXPECT_NE(listed.find("  floppy image " + dead + "/vm_floppy_3.img {"), std::string::npos)
        << listed;
    EXPECT_NE(listed.find(": inaccessible; its settings file is gone"), std::string::npos)
        << listed;
    EXPECT_NE(listed.find("  VM " + odd + " {"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("plainvm"), std::string::npos) << listed;
    EXPECT_EQ(listed.find(live), std::string::npos) << listed;
    EXPECT_NE(listed.find("1 tavro_ VM with a settings file in place: left alone."),
              std::string::npos)
        << listed;
    EXPECT_NE(listed.find("4 leftovers; run with --apply"), std::string::npos) << listed;

    std::string applied = sweep("--apply", &status);
    EXPECT_EQ(status, 0) << applied;
    EXPECT_NE(applied.find("closed hard disk " + dead + "/vm_image.vdi"), std::string::npos)
        << applied;
    EXPECT_NE(applied.find("closed floppy image " + dead + "/vm_floppy_3.img"), std::string::npos)
        << applied;
    EXPECT_NE(applied.find("unregistered VM " + odd + " {"), std::string::npos) << applied;
    EXPECT_EQ(applied.find("could not"), std::string::npos) << applied;
    EXPECT_FALSE(fs::exists(base_dir + "/pwned"));
    EXPECT_FALSE(fs::exists("pwned"));

    // Left: the live task's VM with its media, and the VM that is not the
    // project's.
    std::string after = registry();
    EXPECT_EQ(after.find(dead + "/"), std::string::npos) << after;
    EXPECT_NE(after.find(live + "/vm_image.vdi"), std::string::npos) << after;
    EXPECT_NE(after.find(live + "/" + live_vm + "/" + live_vm + ".vbox"), std::string::npos)
        << after;
    EXPECT_NE(after.find(other + "/plainvm/plainvm.vbox"), std::string::npos) << after;
    EXPECT_NE(vbox("list runningvms").find("\"" + live_vm + "\""), std::string::npos);

    std::string again = sweep("--apply", &status);
    EXPECT_EQ(status, 0) << again;
    EXPECT_NE(again.find("No leftovers found."), std::string::npos) << again;
    EXPECT_EQ(registry(), after);

    // The live task went on undisturbed to the client's quit, its VM kept
    // for the next run and its disk in place.
    live_task.join();
    EXPECT_EQ(live_result.status, 0) << live_result.log;
    EXPECT_EQ(read_slot_file("../live/tavro_temporary_exit"), "86400\n") << live_result.log;
    EXPECT_TRUE(fs::exists(live + "/vm_image.vdi"));
}

// A slot on a data disk that is not mounted now: its folder is gone with the
// slot's parent. The VM and its media are passed over, and said so.
TEST_F(SweepTest, PassesOverAVmWhoseSlotsParentIsGoneToo) {
    std::string disk = base_dir + "/disk";
    std::string slot = disk + "/slots/away";
    prepare_slot(slot);
    TASK_RESULT first = run_task_in(slot, {"--at", "5:quit", "--set", "result_name=away_task"});
    ASSERT_EQ(first.status, 0) << first.log;
    fs::remove_all(disk);

    int status = -1;
    std::string before = registry();
    ASSERT_NE(before.find(slot + "/"), std::string::npos) << before;
    std::string applied = sweep("--apply", &status);
    EXPECT_EQ(status, 0) << applied;
    EXPECT_NE(applied.find("No leftovers found."), std::string::npos) << applied;
    std::string why = ": its slot's parent directory " + disk + "/slots is gone too";
    EXPECT_NE(applied.find("passed over VM tavro_"), std::string::npos) << applied;
    EXPECT_NE(applied.find(why), std::string::npos) << applied;
    EXPECT_NE(applied.find("passed over hard disk " + slot + "/vm_image.vdi {"), std::string::npos)
        << applied;
    EXPECT_EQ(registry(), before);

    // The disk is back, without the slot: now the slot alone is gone.
    fs::create_directories(disk + "/slots");
    applied = sweep("--apply", &status);
    EXPECT_EQ(status, 0) << applied;
    EXPECT_NE(applied.find("unregistered VM tavro_"), std::string::npos) << applied;
    EXPECT_NE(applied.find("closed hard disk " + slot + "/vm_image.vdi"), std::string::npos)
        << applied;
    EXPECT_EQ(registry().find(slot + "/"), std::string::npos) << registry();
}

TEST_F(SweepTest, RefusesUnknownArguments) {
    int status = 0;
    std::string out = sweep("--delete", &status);
    EXPECT_EQ(status, 2);
    EXPECT_NE(out.find("unexpected argument '--delete'"), std::string::npos) << out;
    out = sweep("--help", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("never touched"), std::string::npos);
}

// Without a usable VBoxManage there is nothing to list: a clear failure.
TEST_F(SweepTest, FailsWhenVirtualBoxCannotList) {
    write_home_file("vboxsim-faults", "fail list/vms unreachable\n");
    int status = 0;
    std::string out = sweep("--apply", &status);
    EXPECT_EQ(status, 3) << out;
    EXPECT_NE(out.find("list vms failed"), std::string::npos) << out;
    remove((home_dir + "/vboxsim-faults").c_str());
}

}  // namespace
