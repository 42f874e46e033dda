// A real full file system under the slot (a small tmpfs, where the test may
// mount one): the checkpoint stays whole, the VM stays, and the task goes on
// from its checkpoint once there is room again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "fault_harness.h"

namespace {

class FullDiskTest : public FaultTest {
  protected:
    void SetUp() override {
        FaultTest::SetUp();
        full_slot = base_dir + "/slots/full";
        ASSERT_EQ(mkdir(full_slot.c_str(), 0755), 0);
        // In a mount namespace of this test's own, so that a test that dies
        // leaves no mount behind for anyone else to see.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", full_slot.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m") != 0) {
            GTEST_SKIP() << "cannot mount a small file system here: " << strerror(errno);
        }
        mounted = true;
    }
    void TearDown() override {
        if (mounted) {
            for (int pid : processes_with_home(home_dir)) kill(pid, SIGKILL);
            wait_until([&] { return processes_with_home(home_dir).empty(); }, 5);
            if (umount2(full_slot.c_str(), MNT_DETACH) != 0) ADD_FAILURE() << strerror(errno);
        }
        FaultTest::TearDown();
    }

    void put(const std::string& name, const std::string& text) {
        FILE* f = fopen((full_slot + "/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr) << name;
        fputs(text.c_str(), f);
        fclose(f);
    }

    // Fills the file system up to the last block.
    void fill() {
        int fd = open((full_slot + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        while (write(fd, block.data(), 1) > 0) {
        }
        close(fd);
    }

    std::string full_slot;
    bool mounted = false;
};

TEST_F(FullDiskTest, TaskSurvivesAFullSlotAndGoesOn) {
    speedup = 20;
    put("vm_image.vdi", "disk image\n");
    // Dated at the epoch, as in the other slots: a small, fixed checkpoint
    // offset.
    struct utimbuf epoch = {0, 0};
    ASSERT_EQ(utime((full_slot + "/vm_image.vdi").c_str(), &epoch), 0);
    put("vbox_job.xml",
        "<vbox_job><job_duration>150</job_duration><minimum_checkpoint_interval>10"
        "</minimum_checkpoint_interval></vbox_job>\n");
    write_home_file("vboxsim-guest", "cpu 0.2\n");
    // The log keeps room of its own, so that what the task says about the
    // full disk can still be read.
    int log = open((full_slot + "/stderr.txt").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(log, 0);
    ASSERT_EQ(fallocate(log, FALLOC_FL_KEEP_SIZE, 0, 2 << 20), 0);
    close(log);

    std::atomic<bool> watching{true};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (watching) {
            std::string text = read_whole_file(full_slot + "/vbox_checkpoint.txt");
            if (text != "<missing>" && !parse_checkpoint_text(text).valid) torn++;
            usleep(2000);
        }
    });

    RUNNING_CLIENT client =
        start_client(full_slot, {"--checkpoint-period", "10", "--at", "140:quit"});
    auto checkpoint = [&] {
        return parse_checkpoint_text(read_whole_file(full_slot + "/vbox_checkpoint.txt"));
    };
    // Full from just after the first snapshot's checkpoint, for 60 s of
    // task time.
    bool snapshot_taken =
        wait_until([&] { return checkpoint().cpu > 0 || !process_alive(client.pid); }, 30);
    snapshot_taken = snapshot_taken && checkpoint().cpu > 0;
    CHECKPOINT_VALUES before = checkpoint();
    if (snapshot_taken) fill();
    usleep(static_cast<useconds_t>(60 / clock_speed() * 1e6));
    CHECKPOINT_VALUES during = checkpoint();
    unlink((full_slot + "/filler").c_str());
    TASK_RESULT r = wait_client(client);
    watching = false;
    reader.join();
    ASSERT_TRUE(snapshot_taken) << r.log << r.client_output;

    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(torn.load(), 0);
    // Nothing newer could be written while the disk was full; what was
    // there stayed.
    ASSERT_TRUE(during.valid);
    EXPECT_EQ(during.elapsed, before.elapsed);
    EXPECT_TRUE(r.logged("checkpoint file could not be written") ||
                r.logged("Checkpoint maintenance failed"))
        << r.log;
    // Ended for a later run, with the VM kept.
    EXPECT_NE(read_whole_file(full_slot + "/tavro_temporary_exit").find("86400\n"),
              std::string::npos)
        << r.log;
    EXPECT_EQ(read_whole_file(full_slot + "/tavro_finish_called"), "<missing>");
    ASSERT_EQ(registered_vms().size(), 1u) << r.log;

    // The next run goes on from the checkpoint and finishes.
    CHECKPOINT_VALUES saved = checkpoint();
    ASSERT_TRUE(saved.valid);
    EXPECT_GE(saved.elapsed, before.elapsed);
    TASK_RESULT again = run_task_in(full_slot, {"--checkpoint-period", "10"});
    EXPECT_EQ(again.status, 0) << again.log;
    expect_continues_from(again, saved, 150);
    EXPECT_NE(read_whole_file(full_slot + "/tavro_finish_called"), "<missing>");
}

}  // namespace
