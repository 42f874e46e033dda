// Hostile or broken slot contents: what a broken client run, or the guest
// through the shared directory, leaves where the task reads and writes. The
// task never follows a link out of the slot, never hangs on a special file,
// and never gives up the VM that holds its progress.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "fault_harness.h"

namespace {

const char kCheckpointJob[] =
    "<job_duration>200</job_duration><minimum_checkpoint_interval>10"
    "</minimum_checkpoint_interval>";

bool is_link(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_regular(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

long long size_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

class HostileSlotTest : public FaultTest {
  protected:
    void SetUp() override {
        FaultTest::SetUp();
        outside = base_dir + "/outside";
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    }

    // A file outside the slot holding "outside NAME\n"; its path.
    std::string outside_file(const std::string& name) {
        std::string path = outside + "/" + name;
        FILE* f = fopen(path.c_str(), "w");
        EXPECT_NE(f, nullptr);
        if (f) {
            fprintf(f, "outside %s\n", name.c_str());
            fclose(f);
        }
        return path;
    }

    void plant_link(const std::string& slot_name, const std::string& target) {
        ASSERT_EQ(symlink(target.c_str(), (slot_dir + "/" + slot_name).c_str()), 0) << slot_name;
    }

    void make_shared() { ASSERT_EQ(mkdir((slot_dir + "/shared").c_str(), 0771), 0); }

    std::string snapshot_list(const std::string& vm) {
        return vbox("snapshot " + shell_word(vm) + " list");
    }

    std::string outside;
};

// ------------------------------------------------ a broken client run

enum BROKEN_RUN {
    TRUNCATED_INIT_DATA,
    UNOPENABLE_STDERR,
    NO_INIT_DATA,
    NO_MAPPED_FILE,
    GONE_SEGMENT
};

class BrokenRunTest : public HostileSlotTest, public ::testing::WithParamInterface<BROKEN_RUN> {};

// Checkpointed, restarted in a broken slot, restarted again in a good one:
// the broken run leaves the VM and its snapshot alone, and the last run goes
// on from the snapshot.
TEST_P(BrokenRunTest, LeavesTheVmAndItsSnapshotForTheNextRun) {
    write_job(kCheckpointJob);
    write_home_file("vboxsim-guest", "cpu 0.2\n");
    TASK_RESULT first = run_task({"--checkpoint-period", "10", "--at", "60:quit"});
    ASSERT_EQ(first.status, 0) << first.log;
    std::vector<std::string> vms = registered_vms();
    ASSERT_EQ(vms.size(), 1u);
    const std::string vm = vms[0];
    ASSERT_NE(snapshot_list(vm).find("Name: "), std::string::npos);
    CHECKPOINT_VALUES saved = parse_checkpoint_text(read_slot_file("vbox_checkpoint.txt"));
    ASSERT_TRUE(saved.valid);
    ASSERT_GT(saved.elapsed, 0);
    remove((slot_dir + "/tavro_temporary_exit").c_str());
    int restores = count_calls({"\"snapshot\"", "\"restorecurrent\""});
    int deletes = count_calls({"\"snapshot\"", "\"delete\""});
    int starts = count_calls({"\"startvm\""});

    std::vector<std::string> broken;
    if (GetParam() == TRUNCATED_INIT_DATA) {
        broken = {"--init-fixture", FIXTURE_DIR "/init_data_truncated.xml", "--raw-init"};
    } else if (GetParam() == NO_INIT_DATA) {
        broken = {"--init-fixture", ""};
    } else {
        // A directory at the name: standard error cannot be opened there.
        remove((slot_dir + "/stderr.txt").c_str());
        ASSERT_EQ(mkdir((slot_dir + "/stderr.txt").c_str(), 0755), 0);
    }
    TASK_RESULT second = run_task(broken);
    std::string second_log = second.log + second.client_output;
    EXPECT_EQ(second.status, 0) << second_log;
    EXPECT_EQ(read_slot_file("tavro_temporary_exit").compare(0, 6, "86400\n"), 0) << second_log;
    EXPECT_EQ(registered_vms(), std::vector<std::string>{vm}) << second_log;
    EXPECT_NE(snapshot_list(vm).find("Name: "), std::string::npos) << second_log;
    EXPECT_EQ(count_calls({"\"unregistervm\""}), 0) << second_log;
    EXPECT_EQ(count_calls({"\"snapshot\"", "\"delete\""}), deletes) << second_log;
    EXPECT_EQ(count_calls({"\"createvm\"", "tavro_standalone"}), 0) << second_log;
    EXPECT_EQ(count_calls({"\"startvm\""}), starts) << second_log;

    remove((slot_dir + "/tavro_temporary_exit").c_str());
    rmdir((slot_dir + "/stderr.txt").c_str());
    TASK_RESULT last = run_task({"--checkpoint-period", "10"});
    EXPECT_EQ(last.status, 0) << last.log;
    EXPECT_TRUE(slot_file_exists("tavro_finish_called"));
    EXPECT_EQ(count_calls({"\"snapshot\"", "\"restorecurrent\""}), restores + 1) << last.log;
    std::vector<double> fractions = last.fractions();
    ASSERT_GE(fractions.size(), 2u) << last.transcript;
    for (size_t i = 1; i < fractions.size(); i++) {
        EXPECT_GE(fractions[i], saved.elapsed / 200 - 0.001) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, BrokenRunTest,
                         ::testing::Values(TRUNCATED_INIT_DATA, UNOPENABLE_STDERR, NO_INIT_DATA),
                         [](const ::testing::TestParamInfo<BROKEN_RUN>& info) {
                             switch (info.param) {
                                 case TRUNCATED_INIT_DATA:
                                     return "truncated_init_data";
                                 case UNOPENABLE_STDERR:
                                     return "unopenable_stderr";
                                 default:
                                     return "no_init_data";
                             }
                         });

// Good init data whose segment cannot be attached: the client's run, though
// no client can reach it. It leaves for later with nothing made or started,
// where a standalone run would start the task's disk in a window.
TEST_F(HostileSlotTest, ClientRunWithoutItsSegmentMakesNothing) {
    int gone_key = 0x4b760000 + (getpid() & 0xffff);
    while (shmget(gone_key, 0, 0) >= 0) ++gone_key;
    struct {
        const char* name;
        std::vector<std::string> client;
    } const cases[] = {
        {"no mapped file", {"--shm", "none", "--set", "shm_key=-1"}},
        {"no segment at the key",
         {"--shm", "none", "--set", "shm_key=" + std::to_string(gone_key)}},
    };
    write_job("<job_duration>60</job_duration>");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remove((slot_dir + "/tavro_temporary_exit").c_str());
        TASK_RESULT r = run_task(c.client);
        EXPECT_EQ(r.status, 0) << r.log;
        EXPECT_EQ(read_slot_file("tavro_temporary_exit"),
                  "86400\nClient's shared memory could not be attached.\n")
            << r.log;
        EXPECT_TRUE(r.logged(" Can't set up shared mem: -1. Will run in standalone mode."))
            << r.log;
        // The init data was good: the reason names the segment, not the file.
        EXPECT_TRUE(r.logged(" ERROR: The client's shared memory could not be attached ("))
            << r.log;
        EXPECT_FALSE(r.logged("init data file could not be used")) << r.log;
        EXPECT_EQ(count_calls({"\"createvm\""}), 0) << r.log;
        EXPECT_EQ(count_calls({"\"startvm\""}), 0) << r.log;
        EXPECT_TRUE(registered_vms().empty()) << r.log;
        EXPECT_TRUE(slot_file_exists("vm_image.vdi"));
    }
}

// ------------------------------------------------ special files

struct SPECIAL_FILE_CASE {
    const char* name;
    // "fifo": a FIFO; "zero": a link to /dev/zero; "job fifo": the job
    // file's soft link names a FIFO.
    const char* kind;
};

void PrintTo(const SPECIAL_FILE_CASE& c, std::ostream* out) {
    *out << c.name;
}

class SpecialFileTest : public HostileSlotTest,
                        public ::testing::WithParamInterface<SPECIAL_FILE_CASE> {};

// The task neither blocks on nor reads for ever from a special file: it
// answers the client's quit, or ends at once when the job file is one.
TEST_P(SpecialFileTest, NeverHoldsTheTask) {
    const std::string kind = GetParam().kind;
    // A hung task is killed by the client long before the test's own limit.
    timeout = 400;
    if (kind == "job fifo") {
        std::string fifo = outside + "/job.xml";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        write_slot_file("vbox_job.xml", "<soft_link>" + fifo + "</soft_link>\n");
        TASK_RESULT r = run_task({"--at", "30:quit"});
        EXPECT_EQ(r.status, 256 - 108) << r.log;
        EXPECT_TRUE(r.logged(" can't open job file " + fifo)) << r.log;
        EXPECT_TRUE(registered_vms().empty());
        return;
    }
    write_job(
        "<job_duration>0</job_duration><enable_shared_directory/>"
        "<fraction_done_filename>shared/progress</fraction_done_filename>");
    make_shared();
    if (kind == "fifo") {
        ASSERT_EQ(mkfifo((slot_dir + "/shared/progress").c_str(), 0644), 0);
    } else {
        plant_link("shared/progress", "/dev/zero");
    }
    TASK_RESULT r = run_task({"--at", "30:quit"});
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(read_slot_file("tavro_temporary_exit"), "86400\n") << r.log;
    EXPECT_GE(count_calls({"\"controlvm\"", "\"poweroff\""}), 1) << r.log;
    for (double fraction : r.fractions()) EXPECT_EQ(fraction, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, SpecialFileTest,
                         ::testing::Values(SPECIAL_FILE_CASE{"fraction_file_fifo", "fifo"},
                                           SPECIAL_FILE_CASE{"fraction_file_dev_zero", "zero"},
                                           SPECIAL_FILE_CASE{"job_file_links_to_fifo", "job fifo"}),
                         [](const ::testing::TestParamInfo<SPECIAL_FILE_CASE>& info) {
                             return std::string(info.param.name);
                         });

// ------------------------------------------------ writes stay in the slot

struct LINKED_WRITE_RUN {
    const char* name;
    const char* job;
    std::vector<std::string> client_options;
    // Slot files replaced by links to files outside the slot.
    std::vector<std::string> linked;
    // Hard links rather than symbolic ones.
    bool hard = false;
};

void PrintTo(const LINKED_WRITE_RUN& run, std::ostream* out) {
    *out << run.name;
}

class LinkedWriteTest : public HostileSlotTest,
                        public ::testing::WithParamInterface<LINKED_WRITE_RUN> {};

// Every file the task writes, found as a link out of the slot: the target
// keeps its text, the link is reported and stays; standard error's file and
// the floppy image are replaced by regular ones.
TEST_P(LinkedWriteTest, TargetsOutsideTheSlotAreNeverWritten) {
    write_job(GetParam().job);
    for (const std::string& name : GetParam().linked) {
        if (GetParam().hard) {
            ASSERT_EQ(link(outside_file(name).c_str(), (slot_dir + "/" + name).c_str()), 0) << name;
        } else {
            plant_link(name, outside_file(name));
        }
    }
    TASK_RESULT r = run_task(GetParam().client_options);
    for (const std::string& name : GetParam().linked) {
        EXPECT_EQ(read_whole_file(outside + "/" + name), "outside " + name + "\n") << name;
        // Nor is the target read into the task's log (its diagnostic dump
        // included).
        EXPECT_EQ(r.log.find("outside " + name), std::string::npos) << name << "\n" << r.log;
        if (GetParam().hard) {
            // The slot's name has a file of its own, or none (the floppy
            // image goes with the VM).
            struct stat st;
            if (lstat((slot_dir + "/" + name).c_str(), &st) == 0) {
                EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
                EXPECT_EQ(st.st_nlink, 1u) << name;
            }
            EXPECT_TRUE(r.logged("'" + name + "' had other hard links; ") ||
                        r.logged("/" + name + "' had other hard links; "))
                << name << "\n"
                << r.log;
            continue;
        }
        if (name == "stderr.txt" || name == "vm_floppy_3.img") {
            // The slot's own files: the link gives way to a new file (the
            // floppy image is removed with the VM at the end).
            EXPECT_FALSE(is_link(slot_dir + "/" + name)) << name;
            EXPECT_TRUE(is_regular(slot_dir + "/stderr.txt"));
            EXPECT_TRUE(r.logged("'" + name + "' was a symbolic link; replaced by a ")) << r.log;
        } else {
            EXPECT_TRUE(is_link(slot_dir + "/" + name)) << name;
            EXPECT_EQ(r.log_count(name + "' is a symbolic link; it is not written."), 1)
                << name << "\n"
                << r.log;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, LinkedWriteTest,
    ::testing::Values(
        LINKED_WRITE_RUN{"completed",
                         "<job_duration>40</job_duration><enable_vesk_dataformat/>"
                         "<enable_network/><pf_guest_port>80</pf_guest_port>"
                         "<enable_remotedesktop/><enable_floppyio/>",
                         {},
                         {"VBox.log", "vbox_trace.txt", "vbox_replay.txt", "vbox_port_forward.xml",
                          "vbox_remote_desktop.xml", "output", "stderr.txt", "vm_floppy_3.img"}},
        LINKED_WRITE_RUN{"aborted",
                         "<job_duration>200</job_duration>",
                         {"--at", "20:abort"},
                         {"VBoxSVC.log", "VBox.log", "vbox_trace.txt"}},
        LINKED_WRITE_RUN{"completed_hard_links",
                         "<job_duration>40</job_duration><enable_vesk_dataformat/>"
                         "<enable_network/><pf_guest_port>80</pf_guest_port>"
                         "<enable_remotedesktop/><enable_floppyio/>",
                         {},
                         {"VBox.log", "vbox_trace.txt", "vbox_replay.txt", "vbox_port_forward.xml",
                          "vbox_remote_desktop.xml", "output", "stderr.txt", "vm_floppy_3.img"},
                         true},
        LINKED_WRITE_RUN{"aborted_hard_links",
                         "<job_duration>200</job_duration>",
                         {"--at", "20:abort"},
                         {"VBoxSVC.log", "VBox.log", "vbox_trace.txt"},
                         true}),
    [](const ::testing::TestParamInfo<LINKED_WRITE_RUN>& info) {
        return std::string(info.param.name);
    });

// ------------------------------------------------ the shared directory

enum SHARED_CASE { SHARED_IS_A_LINK, DESTINATION_IS_A_DANGLING_LINK, SOURCE_LINKS_OUT };

class SharedDirectoryTest : public HostileSlotTest,
                            public ::testing::WithParamInterface<SHARED_CASE> {};

TEST_P(SharedDirectoryTest, CopiesAndTheSharedFolderStayInTheSlot) {
    write_job(
        "<job_duration>20</job_duration><enable_shared_directory/>"
        "<copy_to_shared>input.dat</copy_to_shared>");
    switch (GetParam()) {
        case SHARED_IS_A_LINK:
            write_slot_file("input.dat", "input\n");
            plant_link("shared", outside);
            break;
        case DESTINATION_IS_A_DANGLING_LINK:
            write_slot_file("input.dat", "input\n");
            make_shared();
            plant_link("shared/input.dat", outside + "/input.dat");
            break;
        case SOURCE_LINKS_OUT:
            plant_link("input.dat", outside_file("secret"));
            break;
    }
    TASK_RESULT r = run_task();
    EXPECT_EQ(r.status, 0) << r.log;
    switch (GetParam()) {
        case SHARED_IS_A_LINK:
            EXPECT_TRUE(r.logged("'shared' is a symbolic link; the VM gets no shared directory."))
                << r.log;
            EXPECT_FALSE(exists(outside + "/input.dat"));
            EXPECT_EQ(count_calls({"\"sharedfolder\""}), 0);
            break;
        case DESTINATION_IS_A_DANGLING_LINK:
            EXPECT_FALSE(exists(outside + "/input.dat"));
            EXPECT_TRUE(is_link(slot_dir + "/shared/input.dat"));
            EXPECT_TRUE(r.logged(" failed to copy 'input.dat' to the shared directory.")) << r.log;
            EXPECT_EQ(count_calls({"\"sharedfolder\"", "\"add\""}), 1);
            break;
        case SOURCE_LINKS_OUT:
            EXPECT_FALSE(exists(slot_dir + "/shared/input.dat"));
            EXPECT_TRUE(r.logged(
                " refused to copy 'input.dat' to the shared directory: it links out of the slot."))
                << r.log;
            EXPECT_EQ(count_calls({"\"sharedfolder\"", "\"add\""}), 1);
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedDirectoryTest,
                         ::testing::Values(SHARED_IS_A_LINK, DESTINATION_IS_A_DANGLING_LINK,
                                           SOURCE_LINKS_OUT),
                         [](const ::testing::TestParamInfo<SHARED_CASE>& info) {
                             switch (info.param) {
                                 case SHARED_IS_A_LINK:
                                     return "shared_is_a_link";
                                 case DESTINATION_IS_A_DANGLING_LINK:
                                     return "destination_is_a_dangling_link";
                                 default:
                                     return "source_links_out";
                             }
                         });

enum SHARED_SWAP { SWAPPED_FOR_A_LINK, SWAPPED_FOR_A_FILE, KEPT_A_DIRECTORY };

class SharedSwapTest : public HostileSlotTest, public ::testing::WithParamInterface<SHARED_SWAP> {
  protected:
    bool vm_has_shared_folder(const std::string& vm) {
        return vbox("showvminfo " + shell_word(vm) + " --machinereadable")
                   .find("SharedFolderNameMachineMapping1=\"shared\"") != std::string::npos;
    }
};

// "shared" replaced between two runs: the VM that the first run gave the
// folder loses it before it starts again, so the guest never writes where
// the link leads. A real directory costs no command.
TEST_P(SharedSwapTest, RestartedVmKeepsTheFolderOnlyWhileItIsTheSlotsOwn) {
    write_job(std::string(kCheckpointJob) + "<enable_shared_directory/>");
    write_home_file("vboxsim-guest", "cpu 0.2\nlog-interval 5\n");
    TASK_RESULT first = run_task({"--checkpoint-period", "10", "--at", "40:quit"});
    ASSERT_EQ(first.status, 0) << first.log;
    std::vector<std::string> vms = registered_vms();
    ASSERT_EQ(vms.size(), 1u);
    ASSERT_TRUE(vm_has_shared_folder(vms[0]));
    ASSERT_TRUE(exists(slot_dir + "/shared/fraction_done.txt")) << "the guest writes there";
    remove((slot_dir + "/tavro_temporary_exit").c_str());

    ASSERT_EQ(system(("rm -rf " + shell_word(slot_dir + "/shared")).c_str()), 0);
    if (GetParam() == SWAPPED_FOR_A_LINK) plant_link("shared", outside);
    if (GetParam() == SWAPPED_FOR_A_FILE) write_slot_file("shared", "a file\n");
    if (GetParam() == KEPT_A_DIRECTORY) make_shared();
    TASK_RESULT second = run_task({"--checkpoint-period", "10", "--at", "40:quit"});
    EXPECT_EQ(second.status, 0) << second.log;
    EXPECT_EQ(registered_vms(), vms);
    EXPECT_GE(count_calls({"\"startvm\""}), 2) << second.log;
    if (GetParam() == KEPT_A_DIRECTORY) {
        EXPECT_TRUE(vm_has_shared_folder(vms[0]));
        EXPECT_EQ(count_calls({"\"sharedfolder\"", "\"remove\""}), 0);
        EXPECT_TRUE(exists(slot_dir + "/shared/fraction_done.txt"));
        return;
    }
    EXPECT_FALSE(vm_has_shared_folder(vms[0])) << second.log;
    EXPECT_EQ(count_calls({"\"sharedfolder\"", "\"remove\""}), 1) << second.log;
    EXPECT_FALSE(exists(outside + "/fraction_done.txt")) << second.log;
    if (GetParam() == SWAPPED_FOR_A_FILE) {
        EXPECT_EQ(read_slot_file("shared"), "a file\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Swaps, SharedSwapTest,
                         ::testing::Values(SWAPPED_FOR_A_LINK, SWAPPED_FOR_A_FILE,
                                           KEPT_A_DIRECTORY),
                         [](const ::testing::TestParamInfo<SHARED_SWAP>& info) {
                             switch (info.param) {
                                 case SWAPPED_FOR_A_LINK:
                                     return "swapped_for_a_link";
                                 case SWAPPED_FOR_A_FILE:
                                     return "swapped_for_a_file";
                                 default:
                                     return "kept_a_directory";
                             }
                         });

// ------------------------------------------------ the slot's path

// A slot whose path is longer than any fixed buffer: the VM is made, run
// and removed there.
TEST_F(HostileSlotTest, SlotWithALongPathIsTheVmsHome) {
    std::string slot = base_dir + "/slots";
    for (int i = 0; i < 3; ++i) slot += "/" + std::string(120, 'a' + i);
    slot += "/3";
    ASSERT_GT(slot.size(), 380u);
    ASSERT_EQ(system(("mkdir -p " + shell_word(slot)).c_str()), 0);
    slot_dir = slot;
    write_slot_file("vm_image.vdi", "disk image\n");
    write_job("<job_duration>20</job_duration>");
    TASK_RESULT r = run_task();
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_TRUE(slot_file_exists("tavro_finish_called")) << r.log;
    EXPECT_EQ(count_calls({"\"createvm\"", "\"--basefolder\"", "\"" + slot + "\""}), 1);
    EXPECT_EQ(count_calls({"\"--basefolder\" \"\""}), 0);
    EXPECT_EQ(count_calls({"\"storageattach\"", "\"" + slot + "/vm_image.vdi\""}), 1);
    // The finished task's disk went with its VM, from the slot.
    EXPECT_EQ(count_calls({"\"closemedium\"", "\"" + slot + "/vm_image.vdi\"", "\"--delete\""}), 1);
    EXPECT_TRUE(registered_vms().empty());
}

// A slot whose path cannot be read: the task takes a temporary exit that
// says why, without a single VirtualBox command.
TEST_F(HostileSlotTest, UnreadableSlotPathTouchesNothing) {
    write_job("<job_duration>20</job_duration>");
    TASK_RESULT r = run_task(shim_options({"KELVORN_SHIM_NO_CWD=1"}));
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(read_slot_file("tavro_temporary_exit"),
              "86400\nThe slot directory's path cannot be read.\n")
        << r.log;
    EXPECT_TRUE(r.logged(
        " ERROR: The slot directory's path cannot be read (No such file or directory); nothing "
        "is touched."))
        << r.log;
    EXPECT_EQ(read_home_file("vboxsim-calls.log"), "<missing>");
    EXPECT_TRUE(registered_vms().empty());
    EXPECT_TRUE(exists(slot_dir + "/vm_image.vdi"));
}

// ------------------------------------------------ the log copy

enum LOG_SOURCE { LOG_LINKS_TO_DEV_ZERO, LOG_OF_20_MB };

class LogCopyTest : public HostileSlotTest, public ::testing::WithParamInterface<LOG_SOURCE> {};

// The VM's log replaced under the running task: the slot's copy stays
// small and, of a long log, holds the log's last part.
TEST_P(LogCopyTest, SlotCopyStaysBounded) {
    write_job("<job_duration>60</job_duration>");
    RUNNING_CLIENT client = start_client(slot_dir, {});
    std::string log;
    ASSERT_TRUE(wait_until(
        [&] {
            std::vector<std::string> vms = registered_vms();
            if (vms.empty()) return false;
            log = slot_dir + "/" + vms[0] + "/Logs/VBox.log";
            // Replaced once the task has taken the VM's process id from it.
            return exists(log) &&
                   read_slot_file("VBox.log").find("Process ID: ") != std::string::npos;
        },
        30));
    std::string big;
    std::string replacement = log + ".new";
    if (GetParam() == LOG_LINKS_TO_DEV_ZERO) {
        ASSERT_EQ(symlink("/dev/zero", replacement.c_str()), 0);
    } else {
        for (int line = 0; big.size() < 20u << 20; line++) {
            big += "00:00:01.000000 line " + std::to_string(line) + " of a long log\n";
        }
        FILE* f = fopen(replacement.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fwrite(big.data(), 1, big.size(), f);
        fclose(f);
    }
    ASSERT_EQ(rename(replacement.c_str(), log.c_str()), 0);
    // Were the copy ever to run away, it is stopped before it fills the disk.
    bool ran_away = false;
    auto client_ended = [&] {
        // Not reaped here: wait_client collects its status.
        siginfo_t info = {};
        return waitid(P_PID, static_cast<id_t>(client.pid), &info, WEXITED | WNOHANG | WNOWAIT) ==
                   0 &&
               info.si_pid != 0;
    };
    while (!wait_until(client_ended, 0.05)) {
        if (size_of(slot_dir + "/VBox.log") > (64LL << 20)) {
            ran_away = true;
            int pid = task_pid(client);
            if (pid > 0) kill(pid, SIGKILL);
            break;
        }
    }
    TASK_RESULT r = wait_client(client);
    ASSERT_FALSE(ran_away);
    EXPECT_EQ(r.status, 0) << r.log;
    std::string copy = read_slot_file("VBox.log");
    EXPECT_LE(copy.size(), 8u << 20);
    if (GetParam() == LOG_OF_20_MB) {
        // The long log's last part, where the VM went on writing: from the
        // first whole line on, the copy is the long log's end and what the
        // VM added after it.
        ASSERT_GE(copy.size(), 1u << 20);
        size_t first_line = copy.find('\n') + 1;
        size_t at = big.find(copy.substr(first_line, 4096));
        ASSERT_NE(at, std::string::npos);
        EXPECT_GT(at, 0u);
        size_t rest = big.size() - at;
        EXPECT_EQ(copy.compare(first_line, rest, big, at, rest), 0);
        EXPECT_EQ(copy.find(" of a long log", first_line + rest), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, LogCopyTest,
                         ::testing::Values(LOG_LINKS_TO_DEV_ZERO, LOG_OF_20_MB),
                         [](const ::testing::TestParamInfo<LOG_SOURCE>& info) {
                             return info.param == LOG_LINKS_TO_DEV_ZERO ? "links_to_dev_zero"
                                                                        : "of_20_mb";
                         });

// ------------------------------------------------ the checkpoint file

class CheckpointValuesTest : public HostileSlotTest,
                             public ::testing::WithParamInterface<const char*> {};

// A line with a value no run writes is ignored whole: the task starts
// afresh, reports only real numbers and finishes.
TEST_P(CheckpointValuesTest, LineWithAnImpossibleValueIsIgnored) {
    timeout = 400;
    write_job("<job_duration>40</job_duration>");
    write_slot_file("vbox_checkpoint.txt", std::string(GetParam()) + "\n");
    TASK_RESULT r = run_task();
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_TRUE(slot_file_exists("tavro_finish_called"));
    EXPECT_EQ(count_calls({"\"snapshot\"", "\"restorecurrent\""}), 0);
    std::vector<double> fractions = r.fractions();
    // The first report goes out before any time is read or counted; the
    // second is the loop's first, with the elapsed time the task started
    // from (10 s, a quarter of the job, had the line counted in part).
    ASSERT_GE(fractions.size(), 2u) << r.transcript;
    EXPECT_LT(fractions[1], 0.2) << r.transcript;
    for (double fraction : fractions) EXPECT_TRUE(fraction >= 0 && fraction <= 1) << fraction;
    for (const std::string& report : r.records("report_box")) {
        size_t at = report.find("<current_cpu_time>");
        if (at == std::string::npos) continue;
        double cpu = strtod(report.c_str() + at + 18, nullptr);
        EXPECT_TRUE(std::isfinite(cpu) && cpu >= 0) << report;
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, CheckpointValuesTest,
                         ::testing::Values("nan 10 0 0", "inf 10 0 0", "10 nan 0 0", "-30 10 0 0",
                                           "10 -5 0 0", "10 10 70000 0", "10 10 0 -1"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name;
                             for (const char* c = info.param; *c; ++c) {
                                 if (isalnum(static_cast<unsigned char>(*c)))
                                     name += *c;
                                 else if (*c == ' ')
                                     name += '_';
                                 else if (*c == '-')
                                     name += "minus";
                             }
                             return name;
                         });

// ------------------------------------------------ smaller ones

// Started with standard error closed, the task still writes its diagnostics
// to the slot's file, and not into its lock file.
TEST_F(HostileSlotTest, ClosedStandardErrorStillReachesTheSlotFile) {
    write_job("<job_duration>10</job_duration>");
    std::string path = std::string(VBOXSIM_DIR ":") + "/usr/bin:/bin";
    char speed[64];
    snprintf(speed, sizeof(speed), "%g", clock_speed());
    std::string command =
        "cd " + shell_word(slot_dir) + " && exec env -i PATH=" + shell_word(path) +
        " HOME=" + shell_word(home_dir) + " VBOX_USER_HOME=" + shell_word(home_dir) +
        " KELVORN_TEST_SPEEDUP=" + speed + " " + shell_word(KELVORN_BIN) +
        " </dev/null >/dev/null 2>&-";
    int raw = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 0);
    std::string log = read_slot_file("stderr.txt");
    EXPECT_NE(log.find(" starting\n"), std::string::npos) << log;
    EXPECT_NE(log.find("called tavro_finish(0)"), std::string::npos) << log;
    EXPECT_TRUE(slot_file_exists("tavro_finish_called"));
    EXPECT_FALSE(slot_file_exists("tavro_lockfile"));
}

// A second copy in the slot of a running task, whose temporary-exit marker
// cannot be written, ends all the same and never starts beside the first.
TEST_F(HostileSlotTest, SecondCopyEndsWhenItsMarkerCannotBeWritten) {
    write_job("<job_duration>2000</job_duration>");
    RUNNING_CLIENT first = start_client(slot_dir, {});
    int first_task = -1;
    ASSERT_TRUE(wait_until([&] { return (first_task = task_pid(first)) > 0; }, 20));
    ASSERT_TRUE(wait_until([&] { return !registered_vms().empty(); }, 30));

    std::string transcript = base_dir + "/second.transcript.txt";
    std::vector<std::string> options = shim_options({"KELVORN_SHIM_FULL=tavro_temporary_exit"});
    options.insert(options.end(), {"--transcript", transcript});
    TASK_RESULT second = run_task(options);
    // Ended while the first still runs.
    EXPECT_TRUE(process_alive(first_task));
    EXPECT_EQ(second.status, 0);
    std::string second_transcript = read_whole_file(transcript);
    size_t at = second_transcript.find(" task started pid=");
    ASSERT_NE(at, std::string::npos) << second_transcript;
    std::string pid = "(" + std::to_string(atoi(second_transcript.c_str() + at + 18)) + "):";
    std::string log = read_slot_file("stderr.txt");
    EXPECT_NE(log.find(pid + " Can't acquire lockfile (-154) - exiting"), std::string::npos) << log;
    EXPECT_NE(log.find(pid + " Can't write the temporary exit file (-108) - exiting"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(pid + " kelvorn ("), std::string::npos) << log;

    kill(first_task, SIGKILL);
    wait_client(first);
}

}  // namespace
