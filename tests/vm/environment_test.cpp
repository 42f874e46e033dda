// VirtualBox environment, host readiness and the log readers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "tests/vm/vm_test_support.h"
#include "vm/vm_controller.h"
#include "xml/error_codes.h"

using vmtest::count_of;
using vmtest::FakeTool;
using vmtest::read_file;
using vmtest::Slot;
using vmtest::write_file;

namespace {

struct VersionCase {
    const char* version_text;
    int major, minor, release;
    bool newer;
};

TEST(IsVirtualboxNewer, ComparesTheFirstThreeNumbersStrictly) {
    const VersionCase cases[] = {
        {"4.2.0", 4, 2, 0, false},         {"4.2.1", 4, 2, 0, true},
        {"4.2.18r84988", 4, 2, 0, true},   {"4.1.99", 4, 2, 0, false},
        {"5.0.0", 4, 2, 0, true},          {"4.3.0", 4, 2, 9, true},
        {"4.3", 4, 2, 0, false},           {"", 4, 2, 0, false},
        {"garbage", 0, 0, 0, false},       {"7.0.14r161095", 7, 0, 14, false},
        {"7.0.14r161095", 7, 0, 13, true},
    };
    for (const VersionCase& c : cases) {
        VM_CONTROLLER vm;
        vm.version_text = c.version_text;
        EXPECT_EQ(is_virtualbox_newer(vm, c.major, c.minor, c.release), c.newer)
            << c.version_text << " vs " << c.major << "." << c.minor << "." << c.release;
    }
}

TEST(PrepareEnvironment, StoresTheVersionWithoutLineEnds) {
    Slot slot;
    FakeTool tool(slot);
    tool.respond("printf '7.0.\\r14r16\\n1095\\r\\n'");
    VM_CONTROLLER vm;
    EXPECT_EQ(prepare_environment(vm), 0);
    EXPECT_EQ(vm.version_text, "7.0.14r161095");
    EXPECT_EQ(tool.call_lines(), std::vector<std::string>{"--version"});
}

TEST(PrepareEnvironment, KeepsTheTextOfAFailedQuery) {
    Slot slot;
    FakeTool tool(slot);
    tool.respond("echo 'broken (0x80004005)'");
    VM_CONTROLLER vm;
    testing::internal::CaptureStderr();
    EXPECT_EQ(prepare_environment(vm), static_cast<int32_t>(0x80004005u));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error in version check for VM"),
              std::string::npos);
    EXPECT_EQ(vm.version_text, "broken (0x80004005)");
    EXPECT_EQ(tool.calls().size(), 6u) << "retried as any failure";
}

TEST(PrepareEnvironment, UserHomeFromTheEnvironment) {
    Slot slot;
    FakeTool tool(slot);
    tool.respond("echo 7.0.14");
    {
        vmtest::EnvSetting user_home("VBOX_USER_HOME", "/some/where");
        VM_CONTROLLER vm;
        prepare_environment(vm);
        EXPECT_EQ(vm.vbox_user_home, "/some/where");
        EXPECT_STREQ(getenv("VBOX_USER_HOME"), "/some/where");
    }
    {
        vmtest::EnvSetting user_home("VBOX_USER_HOME", nullptr);
        VM_CONTROLLER vm;
        prepare_environment(vm);
        EXPECT_EQ(vm.vbox_user_home, slot.home + "/.VirtualBox");
        EXPECT_EQ(getenv("VBOX_USER_HOME"), nullptr) << "the environment is left alone";
    }
}

TEST(PrepareEnvironment, PrivateUserHomeInASandboxOrWithoutHome) {
    const struct {
        const char* name;
        bool sandbox;
        bool home;
    } cases[] = {{"sandbox", true, true}, {"no home", false, false}, {"both", true, false}};
    for (const auto& c : cases) {
        Slot slot;
        FakeTool tool(slot);
        tool.respond("echo 7.0.14");
        std::string project = slot.root + "/projects/example";
        vmtest::make_directories(project);
        vmtest::load_init_data("<project_dir>" + project + "</project_dir><using_sandbox>" +
                               (c.sandbox ? "1" : "0") + "</using_sandbox>");
        vmtest::EnvSetting home("HOME", c.home ? slot.home.c_str() : nullptr);
        VM_CONTROLLER vm;
        EXPECT_EQ(prepare_environment(vm), 0) << c.name;
        EXPECT_EQ(vm.vbox_user_home, project + "/../virtualbox") << c.name;
        EXPECT_TRUE(vmtest::path_exists(slot.root + "/projects/virtualbox")) << c.name;
        ASSERT_NE(getenv("VBOX_USER_HOME"), nullptr);
        EXPECT_EQ(std::string(getenv("VBOX_USER_HOME")), vm.vbox_user_home) << c.name;
        // The tool itself runs with the private home.
        tool.respond("echo \"$VBOX_USER_HOME\"");
        std::string command = "list vms", output;
        vbm_popen(command, output, "home", false, false, 45, false);
        EXPECT_EQ(output, vm.vbox_user_home + "\n") << c.name;
    }
}

struct HostCase {
    const char* name;
    const char* output;
    bool ready;
    const char* reason;
    std::vector<const char*> warnings;
};

TEST(CheckHostReady, RecognisesAnUnusableHypervisor) {
    const HostCase cases[] = {
        {"ready", "Host Information:\nProcessor count: 8\n", true, "unchanged", {}},
        {"empty output",
         "",
         false,
         "Communication with VM Hypervisor failed.",
         {"WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).\n",
          "WARNING: Communication with VM Hypervisor failed.\n"}},
        {"no processor count",
         "Host Information:\n",
         false,
         "Communication with VM Hypervisor failed.",
         {"WARNING: Communication with VM Hypervisor failed.\n"}},
        {"driver missing",
         "WARNING: The vboxdrv kernel module is not loaded.\n",
         false,
         "Please update/recompile VirtualBox kernel drivers.",
         {"WARNING: Communication with VM Hypervisor failed.\n",
          "WARNING: The vboxdrv kernel module is not loaded.\n",
          " WARNING: Please update/recompile VirtualBox kernel drivers.\n"}},
        {"driver missing but answering",
         "WARNING: The vboxdrv kernel module is not loaded.\nProcessor count: 2\n",
         false,
         "Please update/recompile VirtualBox kernel drivers.",
         {"WARNING: The vboxdrv kernel module is not loaded.\n"}},
        {"failed query", "Processor count: 2\nerror (0x80004005)\n", false, "unchanged", {}},
    };
    for (const HostCase& c : cases) {
        Slot slot;
        FakeTool tool(slot);
        write_file(tool.dir + "/out", c.output);
        tool.respond("cat \"$d/out\"");
        VM_CONTROLLER vm;
        std::string reason = "unchanged";
        testing::internal::CaptureStderr();
        bool ready = check_host_ready(vm, reason);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ready, c.ready) << c.name;
        EXPECT_EQ(reason, c.reason) << c.name;
        for (const char* w : c.warnings) EXPECT_NE(err.find(w), std::string::npos) << c.name;
        if (c.warnings.empty()) {
            EXPECT_EQ(err.find("WARNING"), std::string::npos) << c.name;
        }
        EXPECT_EQ(tool.call_lines()[0], "list hostinfo");
    }
}

class Logs : public ::testing::Test {
  protected:
    void SetUp() override {
        vm.machine_name = "vm name";
        vm.vbox_user_home = slot.vbox_home;
        mkdir((slot.slot + "/vm name").c_str(), 0755);
        mkdir(log_dir().c_str(), 0755);
    }
    std::string log_dir() const { return slot.slot + "/vm name/Logs"; }
    std::string log_path() const { return log_dir() + "/VBox.log"; }

    Slot slot;
    VM_CONTROLLER vm;
};

// Lines "line NNNNN\n" of 11 bytes each, up to size bytes.
std::string numbered_lines(size_t size) {
    std::string text;
    for (int i = 0; text.size() < size; ++i) {
        char line[32];
        snprintf(line, sizeof line, "line %05d\n", i % 100000);
        text += line;
    }
    text.resize(size);
    return text;
}

TEST_F(Logs, TailOfALongLogDropsTheCutLine) {
    std::string log = numbered_lines(20000);
    write_file(log_path(), log);
    std::string text;
    EXPECT_EQ(read_machine_log(vm, text, true), 0);
    std::string tail = log.substr(log.size() - 8192);
    EXPECT_EQ(text, tail.substr(tail.find('\n') + 1));
    EXPECT_EQ(read_file(slot.slot + "/VBox.log"), log) << "the copy in the slot is whole";
}

TEST_F(Logs, TailOfAShortLogIsAllOfIt) {
    std::string log = numbered_lines(5000);
    write_file(log_path(), log);
    std::string text;
    EXPECT_EQ(read_machine_log(vm, text, true), 0);
    EXPECT_EQ(text, log);
    EXPECT_EQ(read_machine_log(vm, text, false), 0);
    EXPECT_EQ(text, log);
}

TEST_F(Logs, MissingSourcesGiveNotFoundAndLeaveTheText) {
    std::string text = "kept";
    EXPECT_EQ(read_machine_log(vm, text, true), RC_NOT_FOUND);
    EXPECT_EQ(read_service_log(vm, text, true), RC_NOT_FOUND);
    EXPECT_EQ(read_trace_log(vm, text, true), RC_NOT_FOUND);
    EXPECT_EQ(text, "kept");
}

TEST_F(Logs, ServiceAndTraceLogs) {
    write_file(slot.vbox_home + "/VBoxSVC.log", "service says hello\n");
    write_file(slot.slot + "/vbox_trace.txt", "trace\n");
    std::string text;
    EXPECT_EQ(read_service_log(vm, text, false), 0);
    EXPECT_EQ(text, "service says hello\n");
    EXPECT_EQ(read_file(slot.slot + "/VBoxSVC.log"), "service says hello\n");
    EXPECT_EQ(read_trace_log(vm, text, true), 0);
    EXPECT_EQ(text, "trace\n");
}

TEST_F(Logs, CopyIntoTheSlotFollowsTheSource) {
    std::string copy = slot.slot + "/VBox.log";
    std::string text;
    write_file(log_path(), "first\n");
    read_machine_log(vm, text, true);
    EXPECT_EQ(read_file(copy), "first\n");

    // Growth is appended: a byte changed in the copy survives, which a whole
    // copy would have overwritten.
    write_file(copy, "F");
    write_file(copy, "First\n");
    write_file(log_path(), "second\n", true);
    read_machine_log(vm, text, true);
    EXPECT_EQ(read_file(copy), "First\nsecond\n");
    EXPECT_EQ(text, "First\nsecond\n");

    // Unchanged source: nothing to do.
    read_machine_log(vm, text, true);
    EXPECT_EQ(read_file(copy), "First\nsecond\n");

    // A shrunk source is copied whole.
    write_file(log_path(), "new\n");
    read_machine_log(vm, text, true);
    EXPECT_EQ(read_file(copy), "new\n");

    // A source rewritten in place with more than before is copied whole.
    write_file(log_path(), "rewritten in place\n");
    read_machine_log(vm, text, true);
    EXPECT_EQ(read_file(copy), "rewritten in place\n");

    // A replaced source (log rotation) is copied whole, even when longer.
    rename(log_path().c_str(), (log_dir() + "/VBox.log.1").c_str());
    write_file(log_path(), "rotated log, longer than before\n");
    read_machine_log(vm, text, true);
    EXPECT_EQ(read_file(copy), "rotated log, longer than before\n");

    // A copy that someone removed or changed in size is made afresh.
    unlink(copy.c_str());
    write_file(log_path(), "more\n", true);
    read_machine_log(vm, text, true);
    EXPECT_EQ(read_file(copy), "rotated log, longer than before\nmore\n");
    write_file(copy, "x");
    read_machine_log(vm, text, true);
    EXPECT_EQ(read_file(copy), "rotated log, longer than before\nmore\n");
}

// Gives a file a modification time far from now, as a write at some other
// moment would, whatever the granularity of the file system's clock.
void set_modified_time(const std::string& path, time_t seconds_ago) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - seconds_ago, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

// The poll reads the tail every second; whatever changed since, in the
// source or in the copy, the text is what the copy holds now.
TEST_F(Logs, EveryTailReadShowsTheCopyAsItIsNow) {
    const std::string copy = slot.slot + "/VBox.log";
    const std::string first = "00:00:01.000000 first line\n";
    std::string text;
    write_file(log_path(), first);
    ASSERT_EQ(read_machine_log(vm, text, true), 0);
    EXPECT_EQ(text, first);

    struct Step {
        const char* what;
        const char* file;  // "source" or "copy": which file the step writes, if any
        const char* content;
        bool append;
        const char* copy_after;  // the copy, and the tail, after the next read
    } steps[] = {
        {"unchanged", nullptr, nullptr, false, "00:00:01.000000 first line\n"},
        {"unchanged again", nullptr, nullptr, false, "00:00:01.000000 first line\n"},
        {"source rewritten in place, same size", "source", "00:00:01.000000 FIRST LINE\n", false,
         "00:00:01.000000 FIRST LINE\n"},
        {"copy rewritten in place, same size", "copy", "00:00:01.000000 other line\n", false,
         "00:00:01.000000 other line\n"},
        {"source grown", "source", "00:00:02.000000 second\n", true,
         "00:00:01.000000 other line\n00:00:02.000000 second\n"},
        {"unchanged after growth", nullptr, nullptr, false,
         "00:00:01.000000 other line\n00:00:02.000000 second\n"},
        {"copy removed", "copy", nullptr, false,
         "00:00:01.000000 FIRST LINE\n00:00:02.000000 second\n"},
    };
    time_t age = 100;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.file != nullptr) {
            std::string path = std::string(step.file) == "source" ? log_path() : copy;
            if (step.content == nullptr) {
                unlink(path.c_str());
            } else {
                write_file(path, step.content, step.append);
                set_modified_time(path, age += 100);
            }
        }
        text = "not read";
        ASSERT_EQ(read_machine_log(vm, text, true), 0);
        EXPECT_EQ(read_file(copy), step.copy_after);
        EXPECT_EQ(text, step.copy_after);
    }
    std::string whole;
    ASSERT_EQ(read_machine_log(vm, whole, false), 0);
    EXPECT_EQ(whole, steps[6].copy_after);
}

struct PidCase {
    const char* log;
    int result;
    int pid;
};

TEST_F(Logs, ProcessIdFromTheLog) {
    const PidCase cases[] = {
        {"00:00:00.019783 Process ID: 7561\n00:00:00.02 next\n", 0, 7561},
        {"00:00:00.019783 Process ID: 42", 0, 42},
        {"00:00:00.019783 Process ID: \n", RC_NOT_FOUND, 99},
        {"no id here\n", RC_NOT_FOUND, 99},
        {"Process ID: 12abc\n", 0, 12},
    };
    for (const PidCase& c : cases) {
        write_file(log_path(), c.log);
        vm.machine_pid = 99;
        EXPECT_EQ(read_machine_pid(vm), c.result) << c.log;
        EXPECT_EQ(vm.machine_pid, c.pid) << c.log;
    }
    unlink(log_path().c_str());
    vm.machine_pid = 99;
    EXPECT_EQ(read_machine_pid(vm), RC_NOT_FOUND);
    EXPECT_EQ(vm.machine_pid, 99);
}

TEST(ScanGuestLog, EchoesEachNewerLineOnce) {
    VM_CONTROLLER vm;
    vm.exec_log_tail =
        "00:00:01.000100 VMMDev: Guest Log: one\n"
        "00:00:01.000200 other line\n"
        "00:00:01.000200 VMMDev: Guest Log: two\n"
        "00:00:01.000200 VMMDev: Guest Log: same stamp\n"
        "00:00:00.900000 VMMDev: Guest Log: older\n"
        "00:00:02.000000 VMMDev: Guest Log: unfinished";
    testing::internal::CaptureStderr();
    scan_guest_log(vm);
    std::string first = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(first, "\n"), 2u) << first;
    EXPECT_NE(first.find(": Guest Log: one\n"), std::string::npos);
    EXPECT_NE(first.find(": Guest Log: two\n"), std::string::npos);
    EXPECT_EQ(vm.last_guest_log_stamp.seconds, 1);
    EXPECT_EQ(vm.last_guest_log_stamp.fraction, 200);

    vm.exec_log_tail += "\n00:01:00.000001 VMMDev: Guest Log: three\n";
    testing::internal::CaptureStderr();
    scan_guest_log(vm);
    std::string second = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(second, "Guest Log:"), 2u) << second;
    EXPECT_NE(second.find(": Guest Log: unfinished\n"), std::string::npos);
    EXPECT_NE(second.find(": Guest Log: three\n"), std::string::npos);

    testing::internal::CaptureStderr();
    scan_guest_log(vm);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // The same tail under an earlier stamp has its lines to echo again.
    vm.last_guest_log_stamp = GUEST_LOG_STAMP();
    testing::internal::CaptureStderr();
    scan_guest_log(vm);
    std::string again = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(again, "Guest Log:"), 4u) << again;
    EXPECT_EQ(vm.last_guest_log_stamp.minutes, 1);
}

TEST_F(Logs, DiagnosticDumpPrintsTheThreeLogsInOrder) {
    write_file(slot.vbox_home + "/VBoxSVC.log", "svc\n");
    write_file(log_path(), "exec\n");
    testing::internal::CaptureStderr();
    dump_diagnostic_logs(vm, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\n    Hypervisor System Log:\n\nsvc\n\n    VM Execution Log:\n\nexec\n\n"
              "    VM Trace Log:\n\n");
    testing::internal::CaptureStderr();
    dump_diagnostic_logs(vm, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Logs, DiagnosticDumpReportsTheExitStatusOfAnEndedVmProcess) {
    pid_t child = fork();
    if (child == 0) _exit(3);
    vm.machine_pid = child;
    usleep(100000);
    testing::internal::CaptureStderr();
    dump_diagnostic_logs(vm, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\n    VM Exit Code: 768 (0x300)\n\n");
}

TEST(Record, FreshRecordHasTheInitialValues) {
    VM_CONTROLLER vm;
    EXPECT_EQ(vm.vm_disk_controller_type, "ide");
    EXPECT_EQ(vm.vm_disk_controller_model, "PIIX4");
    EXPECT_EQ(vm.minimum_checkpoint_interval, 600.0);
    EXPECT_TRUE(vm.run_headless);
    EXPECT_EQ(vm.floppy_channel, nullptr);
    for (const std::string* text :
         {&vm.vbox_user_home, &vm.version_text, &vm.exec_log_tail, &vm.machine_name,
          &vm.machine_description, &vm.machine_ref, &vm.cpu_count, &vm.os_name, &vm.memory_size_mb,
          &vm.disk_image_name, &vm.floppy_image_name, &vm.fraction_done_filename}) {
        EXPECT_TRUE(text->empty());
    }
    for (bool flag :
         {vm.is_paused, vm.network_off, vm.is_online, vm.is_saving, vm.is_restoring, vm.is_crashed,
          vm.enable_vesk_dataformat, vm.enable_shared_directory, vm.enable_floppyio,
          vm.enable_remotedesktop, vm.enable_network, vm.register_only}) {
        EXPECT_FALSE(flag);
    }
    for (int number : {vm.pf_host_port, vm.pf_guest_port, vm.desktop_port, vm.machine_pid,
                       vm.last_guest_log_stamp.hours, vm.last_guest_log_stamp.minutes,
                       vm.last_guest_log_stamp.seconds, vm.last_guest_log_stamp.fraction}) {
        EXPECT_EQ(number, 0);
    }
    EXPECT_EQ(vm.job_duration, 0);
    EXPECT_EQ(vm.peak_cpu_time, 0);
}

}  // namespace
