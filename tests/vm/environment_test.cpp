// VirtualBox environment, host readiness and the log readers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_clock_speedup.h"
#include "tests/vm/vm_test_support.h"
#include "vm/vm_controller.h"
#include "xml/error_codes.h"

using vmtest::count_of;
using vmtest::FakeTool;
using vmtest::read_file;
using vmtest::Slot;
using vmtest::write_file;

namespace {

// The controller's waits and retry pauses run ten times faster.
KELVORN_TEST_CLOCK_SPEEDUP(10);

struct VersionCase {
    const char* version_text;
    int major, minor, release;
    bool newer;
};

// The numbers are compared from the left and the first difference decides: 4.3.0 is newer than
// 4.2.9 although its last number is smaller. Equal versions are not newer. Text that does not
// yield three numbers gives false even against 0.0.0, which is why the malformed rows use zeros. A
// number too large for an int must still count as large, not wrap round.
TEST(IsVirtualboxNewer, ComparesTheFirstThreeNumbersStrictly) {
    const VersionCase cases[] = {
        {"4.2.0", 4, 2, 0, false},
        {"4.2.1", 4, 2, 0, true},
        {"4.2.18r84988", 4, 2, 0, true},
        {"4.1.99", 4, 2, 0, false},
        {"5.0.0", 4, 2, 0, true},
        {"4.3.0", 4, 2, 9, true},
        {"4.3", 4, 2, 0, false},
        {"", 4, 2, 0, false},
        {"garbage", 0, 0, 0, false},
        {"7.0.14r161095", 7, 0, 14, false},
        {"7.0.14r161095", 7, 0, 13, true},
        // Distribution builds put their tag before the revision.
        {"6.1.50_Ubuntur161033", 6, 1, 49, true},
        {"6.1.50_Ubuntur161033", 6, 1, 50, false},
        {"4.3.16_OSEr95972", 4, 3, 15, true},
        {"7.0.14_SUSEr161095", 7, 0, 14, false},
        {"6.1.4_RPMFusionr136177", 6, 1, 3, true},
        {"7.1.4r165100", 7, 0, 99, true},
        {"99999999999.0.0", 7, 2, 0, true},
        {"7..1.4", 0, 0, 0, false},
        {"-7.1.4", 0, 0, 0, false},
        {"7.1.x", 0, 0, 0, false},
    };
    for (const VersionCase& c : cases) {
        VM_CONTROLLER vm;
        vm.version_text = c.version_text;
        EXPECT_EQ(is_virtualbox_newer(vm, c.major, c.minor, c.release), c.newer)
            << c.version_text << " vs " << c.major << "." << c.minor << "." << c.release;
    }
}

// One run of the version query: what the tool prints, the text that must end up in version_text,
// and the other lines that must reach the log.
struct VersionLineCase {
    const char* name;
    std::string output;  // what the tool prints
    const char* version_text;
    std::vector<std::string> logged;  // lines logged on their own, in order
    bool newer_than_7_0_14;
};

// The query's text may hold warnings around the version. The last line that starts with a digit is
// kept as the version; the other lines are logged without carriage returns and trailing spaces,
// and blank ones are dropped. If no line qualifies, the whole text becomes version_text and
// nothing is logged on its own.
TEST(PrepareEnvironment, VersionIsTheLastLineBeginningWithADigit) {
    const std::string user =
        "WARNING: Environment variable LOGNAME or USER does not correspond to effective user id.";
    // The second line holds a kernel version, 4.3.0, in its middle. It must not be taken for
    // VirtualBox's version, as only the start of a line counts.
    const std::string driver[] = {
        "WARNING: The vboxdrv kernel module is not loaded. Either there is no module",
        "         available for the current kernel (4.3.0-1-generic) or it failed to",
        "           sudo /sbin/vboxconfig",
    };
    const VersionLineCase cases[] = {
        {"plain", "7.0.14r161095\n", "7.0.14r161095", {}, false},
        {"carriage returns anywhere", "7.0.\r14r161095\r\n", "7.0.14r161095", {}, false},
        {"no line end", "7.0.18r162988", "7.0.18r162988", {}, true},
        {"user warning", user + "\n7.0.18r162988\n", "7.0.18r162988", {user}, true},
        {"driver banner and user warning",
         driver[0] + "\n" + driver[1] + "  \n\n" + driver[2] + "\n\n" + user + "\r\n7.1.4r165100\n",
         "7.1.4r165100",
         {driver[0], driver[1], driver[2], user},
         true},
        {"distribution build", "6.1.50_Ubuntur161033\n", "6.1.50_Ubuntur161033", {}, false},
        {"last of two version lines", "5.2.44\n7.2.6r170000\n", "7.2.6r170000", {"5.2.44"}, true},
        {"indented number is no version line", "7.2.6\n  4.3.0\n", "7.2.6", {"  4.3.0"}, true},
        {"no version line", user + "\n", user.c_str(), {}, false},
    };
    for (const VersionLineCase& c : cases) {
        Slot slot;
        FakeTool tool(slot);
        // The output goes through a file, so that carriage returns and blank lines reach the
        // controller as written, without the shell's echo or quoting changing them.
        write_file(slot.root + "/version-output", c.output);
        tool.respond("cat '" + slot.root + "/version-output'");
        VM_CONTROLLER vm;
        testing::internal::CaptureStderr();
        EXPECT_EQ(prepare_environment(vm), 0) << c.name;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(vm.version_text, c.version_text) << c.name;
        EXPECT_EQ(is_virtualbox_newer(vm, 7, 0, 14), c.newer_than_7_0_14) << c.name;
        std::vector<std::string> lines = vmtest::split(err, '\n');
        // Has to stop the test here: the loop below indexes c.logged by the same i and would run
        // past its end if more lines were logged.
        ASSERT_EQ(lines.size(), c.logged.size()) << c.name << ":\n" << err;
        for (size_t i = 0; i < lines.size(); ++i) {
            // "<date> <time> (<pid>): <line>"
            size_t colon = lines[i].find("): ");
            ASSERT_NE(colon, std::string::npos) << lines[i];
            EXPECT_EQ(lines[i].substr(colon + 3), c.logged[i]) << c.name;
        }
        // One call only: an answer without an error code is not retried, even when it has no
        // version line.
        EXPECT_EQ(tool.call_lines(), std::vector<std::string>{"--version"});
    }
}

// The fake tool only echoes an error text, so the result must come from the code in parentheses.
// The text is kept in version_text without its line end, where a later message can still show it.
TEST(PrepareEnvironment, KeepsTheTextOfAFailedQuery) {
    Slot slot;
    FakeTool tool(slot);
    tool.respond("echo 'VBoxManage: error: broken (0x80004005)'");
    VM_CONTROLLER vm;
    testing::internal::CaptureStderr();
    // 0x80004005 is above the largest int32_t, so the cast turns it into the negative number
    // -2147467259, which is how the controller returns it.
    EXPECT_EQ(prepare_environment(vm), static_cast<int32_t>(0x80004005u));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error in version check for VM"),
              std::string::npos);
    EXPECT_EQ(vm.version_text, "VBoxManage: error: broken (0x80004005)");
    EXPECT_EQ(tool.calls().size(), 6u) << "retried as any failure";
}

// Two ways to a home that is not private: the variable's value is taken as it is, or, without it,
// the directory VirtualBox would pick by itself is worked out. In the second case the variable
// must stay unset.
TEST(PrepareEnvironment, UserHomeFromTheEnvironment) {
    Slot slot;
    FakeTool tool(slot);
    tool.respond("echo 7.0.14");
    // Outside a sandbox, whatever init data an earlier test left loaded.
    vmtest::load_init_data("<using_sandbox>0</using_sandbox>");
    {
        vmtest::EnvSetting user_home("VBOX_USER_HOME", "/some/where");
        VM_CONTROLLER vm;
        prepare_environment(vm);
        EXPECT_EQ(vm.vbox_user_home, "/some/where");
        EXPECT_STREQ(getenv("VBOX_USER_HOME"), "/some/where");
    }
    {
        // Without the variable VirtualBox works in the user's home: for root
        // the home of root's account, whatever HOME says.
        vmtest::EnvSetting user_home("VBOX_USER_HOME", nullptr);
        std::string config = slot.root + "/config";
        vmtest::EnvSetting xdg("XDG_CONFIG_HOME", config.c_str());
        std::string expected = slot.home + "/.VirtualBox";
        // For root the outcome depends on the machine the test runs on, as root's real home cannot
        // be swapped for the slot's. The test therefore looks for the directory itself; stat
        // follows links, so a link to a directory counts.
        if (geteuid() == 0) {
            const struct passwd* root = getpwuid(0);
            ASSERT_NE(root, nullptr);
            std::string classic = std::string(root->pw_dir) + "/.VirtualBox";
            struct stat st;
            expected = stat(classic.c_str(), &st) == 0 && S_ISDIR(st.st_mode)
                           ? classic
                           : config + "/VirtualBox";
        }
        VM_CONTROLLER vm;
        prepare_environment(vm);
        EXPECT_EQ(vm.vbox_user_home, expected);
        EXPECT_EQ(getenv("VBOX_USER_HOME"), nullptr) << "the environment is left alone";
    }
}

TEST(PrepareEnvironment, DefaultUserHomeAsVirtualBoxChoosesIt) {
    Slot slot;
    const std::string home = slot.root + "/user";
    const std::string classic = home + "/.VirtualBox";
    vmtest::make_directories(slot.root + "/elsewhere");
    const struct {
        const char* name;
        const char* classic_kind;  // what stands at ~/.VirtualBox: "", "dir", "file", "link"
        const char* xdg;           // XDG_CONFIG_HOME, null when unset
        std::string expected;
    } cases[] = {
        {"classic home kept when it exists", "dir", "/x/config", classic},
        {"a link to a directory counts", "link", "/x/config", classic},
        {"XDG config home otherwise", "", "/x/config", "/x/config/VirtualBox"},
        {"a file is no home", "file", "/x/config", "/x/config/VirtualBox"},
        {"~/.config without XDG", "", nullptr, home + "/.config/VirtualBox"},
        {"an empty XDG counts as unset", "", "", home + "/.config/VirtualBox"},
    };
    for (const auto& c : cases) {
        // Only ~/.VirtualBox changes between rows; the home around it stays.
        vmtest::make_directories(home);
        const std::string kind = c.classic_kind;
        if (kind == "dir") vmtest::make_directories(classic);
        if (kind == "file") write_file(classic, "not a directory\n");
        if (kind == "link") {
            ASSERT_EQ(symlink((slot.root + "/elsewhere").c_str(), classic.c_str()), 0);
        }
        EXPECT_EQ(default_vbox_user_home(home, c.xdg), c.expected) << c.name;
        // The next case starts without ~/.VirtualBox.
        if (kind == "dir") {
            // unlink does not remove directories, so this kind needs rmdir, which succeeds because
            // nothing was put inside.
            rmdir(classic.c_str());
        } else {
            // Removes a link itself and leaves the directory it names. For the rows with nothing
            // at the path the call fails, and its result is ignored.
            unlink(classic.c_str());
        }
    }
}

// passwd_home looks for the uid in the third field and returns the sixth, from the first line that
// matches. The "+::::::" line has an empty uid that must not be read as 0, and "broken:x:0" has
// the right uid but no home field, so the search goes on past both. An empty result means that no
// entry was found.
TEST(PrepareEnvironment, HomeOfAnAccountFromPasswdText) {
    const struct {
        const char* name;
        const char* text;
        unsigned long uid;
        const char* home;
    } cases[] = {
        {"root first", "root:x:0:0:root:/root:/bin/sh\nuser:x:1000:1000::/home/user:/bin/sh\n", 0,
         "/root"},
        {"later line", "daemon:x:1:1::/usr/sbin:/bin/false\nroot:x:0:0::/var/root:/bin/sh", 0,
         "/var/root"},
        {"first of two entries", "toor:x:0:0::/first:/bin/sh\nroot:x:0:0::/second:/bin/sh\n", 0,
         "/first"},
        {"uid is compared whole", "a:x:10:10::/ten:/bin/sh\nb:x:1:1::/one:/bin/sh\n", 1, "/one"},
        {"short and compat lines skipped", "+::::::\nbroken:x:0\nroot:x:0:0::/r:/bin/sh\n", 0,
         "/r"},
        {"carriage return dropped", "root:x:0:0::/root\r\n", 0, "/root"},
        {"no entry", "user:x:1000:1000::/home/user:/bin/sh\n", 0, ""},
        {"empty file", "", 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(passwd_home(c.text, c.uid), c.home) << c.name;
    }
}

// In a sandbox, or when HOME is unset, the controller may not rely on the user's own directory. It
// then creates one beside the project's directory and exports it through VBOX_USER_HOME, so that
// the tools it starts use it too.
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
        // The path is kept with its ".." in place. For projects/example it names
        // projects/virtualbox, which the next check looks up by its plain name.
        EXPECT_EQ(vm.vbox_user_home, project + "/../virtualbox") << c.name;
        EXPECT_TRUE(vmtest::path_exists(slot.root + "/projects/virtualbox")) << c.name;
        // Must hold before the next line, since building a std::string from a null pointer is
        // undefined.
        ASSERT_NE(getenv("VBOX_USER_HOME"), nullptr);
        EXPECT_EQ(std::string(getenv("VBOX_USER_HOME")), vm.vbox_user_home) << c.name;
        // The tool itself runs with the private home.
        tool.respond("echo \"$VBOX_USER_HOME\"");
        // The fake tool prints the variable it was started with, so this compares what the child
        // process really sees, not just the parent's environment. The added line end is echo's.
        std::string command = "list vms", output;
        vbm_popen(command, output, "home", false, false, 45, false);
        EXPECT_EQ(output, vm.vbox_user_home + "\n") << c.name;
    }
}

// One answer to the host query with its verdict. A reason of "unchanged" is the value the test
// puts in beforehand and means that check_host_ready must not write one; an empty list of warnings
// means that none may appear.
struct HostCase {
    const char* name;
    const char* output;
    bool ready;
    const char* reason;
    std::vector<const char*> warnings;
};

// A host is ready when the answer has a processor count and no warning about the driver. The
// driver warning wins over a count: with both present the host is still refused. A failed query is
// refused as well, but without a reason, so the caller's text stays.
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
        // Debian's script, and Ubuntu's, warn of the device instead.
        {"driver device missing",
         "WARNING: The character device /dev/vboxdrv does not exist.\n"
         "\t Please install the virtualbox-dkms package and the appropriate\n"
         "\t headers, most likely linux-headers-amd64.\n\n"
         "\t You will not be able to start VMs until this problem is fixed.\n"
         "Host Information:\n\nProcessor count: 2\n",
         false,
         "Please update/recompile VirtualBox kernel drivers.",
         {"WARNING: The character device /dev/vboxdrv does not exist.\n",
          " WARNING: Please update/recompile VirtualBox kernel drivers.\n"}},
        // The tool called without its script: it can do all but start VMs,
        // and a start that fails says why.
        {"no virtualization seen, no banner",
         "Host Information:\nProcessor count: 2\nProcessor supports HW virtualization: no\n",
         true,
         "unchanged",
         {}},
        {"failed query",
         "Processor count: 2\nVBoxManage: error: failed (0x80004005)\n",
         false,
         "unchanged",
         {}},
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
        // An empty list is a demand for silence, so a new warning in the ready case fails here.
        if (c.warnings.empty()) {
            EXPECT_EQ(err.find("WARNING"), std::string::npos) << c.name;
        }
        // Only the first call is checked, as a query that fails may be repeated.
        EXPECT_EQ(tool.call_lines()[0], "list hostinfo");
    }
}

// Fixture for the log readers. The VM's own log lies in the Logs folder of the VM's directory, the
// service log in the VirtualBox home, and the readers keep their copies directly in the slot. Each
// test gets a new slot and a new VM record, so no knowledge of an earlier copy carries over
// between tests.
class Logs : public ::testing::Test {
  protected:
    void SetUp() override {
        // The space in the name makes every path to the VM's log contain one.
        vm.machine_name = "vm name";
        vm.vbox_user_home = slot.vbox_home;
        // mkdir makes one level at a time, so the VM's folder has to come before Logs.
        mkdir((slot.slot + "/vm name").c_str(), 0755);
        mkdir(log_dir().c_str(), 0755);
    }
    std::string log_dir() const { return slot.slot + "/vm name/Logs"; }
    // Not to be confused with VBox.log directly in the slot, which is the copy that the readers
    // maintain.
    std::string log_path() const { return log_dir() + "/VBox.log"; }

    Slot slot;
    VM_CONTROLLER vm;
};

// Lines "line NNNNN\n" of 11 bytes each, up to size bytes.
std::string numbered_lines(size_t size) {
    std::string text;
    for (int i = 0; text.size() < size; ++i) {
        char line[32];
        // The modulo keeps the number at five digits, and so each line at 11 bytes, however long
        // the text gets.
        snprintf(line, sizeof line, "line %05d\n", i % 100000);
        text += line;
    }
    // The last line may be cut: 20000 bytes are 1818 whole lines and two bytes of the next.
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

// 5000 bytes fit in the tail's 8192, so the text starts at the log's true beginning and its first
// line must not be dropped as a cut one. Tail and whole text are then the same.
TEST_F(Logs, TailOfAShortLogIsAllOfIt) {
    std::string log = numbered_lines(5000);
    write_file(log_path(), log);
    std::string text;
    EXPECT_EQ(read_machine_log(vm, text, true), 0);
    EXPECT_EQ(text, log);
    EXPECT_EQ(read_machine_log(vm, text, false), 0);
    EXPECT_EQ(text, log);
}

// The caller's text survives a missing log, so an earlier tail is not lost when a file vanishes
// for a while.
TEST_F(Logs, MissingSourcesGiveNotFoundAndLeaveTheText) {
    std::string text = "kept";
    EXPECT_EQ(read_machine_log(vm, text, true), RC_NOT_FOUND);
    EXPECT_EQ(read_service_log(vm, text, true), RC_NOT_FOUND);
    EXPECT_EQ(read_trace_log(vm, text, true), RC_NOT_FOUND);
    EXPECT_EQ(text, "kept");
}

// The service log is fetched from the VirtualBox home and copied into the slot, while the trace
// log is already written there and is read in place.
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

// The steps build on each other, as each read depends on what the one before left in the slot and
// in the VM record. A grown source is appended to the copy; a source that shrank, was rewritten or
// was replaced is copied whole.
TEST_F(Logs, CopyIntoTheSlotFollowsTheSource) {
    std::string copy = slot.slot + "/VBox.log";
    std::string text;
    write_file(log_path(), "first\n");
    read_machine_log(vm, text, true);
    EXPECT_EQ(read_file(copy), "first\n");

    // Growth is appended: a byte changed in the copy survives, which a whole
    // copy would have overwritten.
    write_file(copy, "F");
    // As long as the first copy, six bytes, so that its size gives no cause to make it afresh. The
    // capital letter then shows whether the old part was written again.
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
    // The source has not changed this time; the copy's wrong size alone must lead to a new one.
    write_file(copy, "x");
    read_machine_log(vm, text, true);
    EXPECT_EQ(read_file(copy), "rotated log, longer than before\nmore\n");
}

// The copy in the slot is bounded. It grows with the log up to LOG_COPY_LIMIT; once past that it
// is rewritten with the last LOG_COPY_KEEP bytes and grows again from there.
TEST_F(Logs, CopyIntoTheSlotKeepsTheLatestPartOfALongLog) {
    std::string copy = slot.slot + "/VBox.log";
    std::string text;
    // Up to the limit the copy is the whole log, growth appended.
    std::string log = numbered_lines(static_cast<size_t>(LOG_COPY_LIMIT) - 100);
    write_file(log_path(), log);
    read_machine_log(vm, text, true);
    EXPECT_EQ(read_file(copy).size(), log.size());
    write_file(log_path(), "tail\n", true);
    log += "tail\n";
    read_machine_log(vm, text, true);
    EXPECT_EQ(read_file(copy), log);

    // Past it, the copy starts again from the log's last part.
    std::string more = numbered_lines(1000);
    write_file(log_path(), more, true);
    log += more;
    read_machine_log(vm, text, false);
    std::string kept = read_file(copy);
    // The copy holds exactly LOG_COPY_KEEP bytes, so it may open in the middle of a line; only a
    // tail read drops such a line.
    EXPECT_EQ(kept, log.substr(log.size() - static_cast<size_t>(LOG_COPY_KEEP)));
    EXPECT_EQ(text, kept);
    // ... and goes on growing from there.
    write_file(log_path(), "after\n", true);
    read_machine_log(vm, text, true);
    EXPECT_EQ(read_file(copy), kept + "after\n");

    // A longer log met afresh is cut the same way.
    unlink(copy.c_str());
    read_machine_log(vm, text, true);
    log += "after\n";
    // The cut is counted from the log's present end, so this copy starts six bytes later in the
    // log than the earlier one did.
    EXPECT_EQ(read_file(copy), log.substr(log.size() - static_cast<size_t>(LOG_COPY_KEEP)));
}

TEST_F(Logs, SpecialSourcesAndLinkedCopiesAreNeverFollowed) {
    std::string copy = slot.slot + "/VBox.log";
    std::string text = "kept";
    // A log that is a link to a device is not read at all.
    ASSERT_EQ(symlink("/dev/zero", log_path().c_str()), 0);
    EXPECT_EQ(read_machine_log(vm, text, false), 0);
    EXPECT_EQ(text, "");
    EXPECT_EQ(read_file(copy), "");
    unlink(log_path().c_str());

    // A link at the copy's name: the target is untouched and the log is
    // read where it is.
    write_file(slot.slot + "/target", "outside\n");
    // The read above left an empty copy here, and symlink fails when the name is taken.
    unlink(copy.c_str());
    ASSERT_EQ(symlink((slot.slot + "/target").c_str(), copy.c_str()), 0);
    write_file(log_path(), "00:00:00.019783 Process ID: 7561\n");
    testing::internal::CaptureStderr();
    // read_machine_pid gets its text through the same reader. It still finds the number although
    // no copy can be written, because the log itself is read instead.
    EXPECT_EQ(read_machine_pid(vm), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(vm.machine_pid, 7561);
    EXPECT_EQ(read_file(slot.slot + "/target"), "outside\n");
    EXPECT_NE(err.find("VBox.log' is a symbolic link; it is not written."), std::string::npos)
        << err;
}

// Gives a file a modification time far from now, as a write at some other
// moment would, whatever the granularity of the file system's clock.
void set_modified_time(const std::string& path, time_t seconds_ago) {
    // The first entry is the access time, left as it is by UTIME_OMIT; the second is the
    // modification time.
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

    // Each row starts from the files the row before left. A changed copy is kept while the source
    // only grows, so "other line" stays until the copy is removed; the new copy then comes from
    // the source, which has "FIRST LINE".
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
                // The age rises by 100 seconds with each write, so every write gets a time of its
                // own, and an older one than the last. A reader that looked only for newer times
                // would miss the change.
                set_modified_time(path, age += 100);
            }
        }
        // If a read took an unchanged log as a reason to leave the text alone, this value would
        // remain and the comparison would fail.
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

// The number ends at the first character that is no digit or at the end of the text, so "12abc"
// gives 12. A label without a number counts as not found, and machine_pid then keeps its value.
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
        // Set again for every row, or a row that finds nothing would show the number from the row
        // before.
        vm.machine_pid = 99;
        EXPECT_EQ(read_machine_pid(vm), c.result) << c.log;
        EXPECT_EQ(vm.machine_pid, c.pid) << c.log;
    }
    unlink(log_path().c_str());
    vm.machine_pid = 99;
    EXPECT_EQ(read_machine_pid(vm), RC_NOT_FOUND);
    EXPECT_EQ(vm.machine_pid, 99);
}

// A line is echoed when it is a guest line, is complete, and has a later stamp than the last one
// echoed. The first scan shows "one" and "two": the next line has the same stamp as "two", another
// is older, and the last has no line end yet.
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
    // The six digits after the point are kept as a whole number, so .000200 is 200.
    EXPECT_EQ(vm.last_guest_log_stamp.fraction, 200);

    // The leading line end completes the unfinished line, which is why this scan echoes two lines
    // although only one is new.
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
    // The four are "one", "two", "unfinished" and "three"; the line with the repeated stamp and
    // the older one are passed over again.
    EXPECT_EQ(count_of(again, "Guest Log:"), 4u) << again;
    EXPECT_EQ(vm.last_guest_log_stamp.minutes, 1);
}

// The guest-log lines one scan echoes, without their prefixes.
std::vector<std::string> echoed_lines(VM_CONTROLLER& vm) {
    testing::internal::CaptureStderr();
    scan_guest_log(vm);
    std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    for (const std::string& line : vmtest::split(err, '\n')) {
        // The first "): " ends the program's own prefix. Guest text that imitates such a prefix
        // comes later in the line and stays in the result.
        size_t at = line.find("): ");
        lines.push_back(at == std::string::npos ? line : line.substr(at + 3));
    }
    return lines;
}

// Each control character becomes one question mark, and a two-byte one such as c2 9b becomes a
// single mark too. Tabs and whole UTF-8 characters stay. The limit of 1024 bytes includes the 11
// of "Guest Log: ", which leaves 1013 for the text: after 1012 letters a two-byte character no
// longer fits and is dropped whole, after 1011 it just does.
TEST(ScanGuestLog, EchoShowsNoControlCharacterAndCutsLongLines) {
    // Some literals are split after a hex escape, because the escape would otherwise take the
    // digits that follow as part of its number. The text with a NUL gives its length, 8, or it
    // would end at "nul".
    struct {
        std::string text;
        std::string shown;
    } const cases[] = {
        {"plain\ttabbed", "plain\ttabbed"},
        {"fake\r2026-01-01 00:00:00 (1): called tavro_finish(0)",
         "fake?2026-01-01 00:00:00 (1): called tavro_finish(0)"},
        {"\x1b[2K\x1b[1GCheckpoint completed.", "?[2K?[1GCheckpoint completed."},
        {std::string("nul\0here", 8) + "\x7f\x01\x1f", "nul?here???"},
        {"c1 \xc2\x9b"
         "31m csi, but \xc2\xa0 and \xc3\xa9 stay",
         "c1 ?31m csi, but \xc2\xa0 and \xc3\xa9 stay"},
        {"broken \xc2\x01 \xe2\x82\x1b", "broken \xc2? \xe2??"},
        // Raw C1 bytes outside a character: CSI, NEL, and a continuation
        // byte that follows no lead; 0xa0-0xbf are no controls.
        {"raw \x9b"
         "31m \x85 \x80\xa9",
         "raw ?31m ? ?\xa9"},
        {"\xe2\x82\xac and \xf0\x9f\x98\x80 stay, \xf0\x9f\x9b cut",
         "\xe2\x82\xac and \xf0\x9f\x98\x80 stay, \xf0?? cut"},
        {std::string(3000, 'a'), std::string(1024 - 11, 'a') + "..."},
        // A cut never splits a character.
        {std::string(1012, 'b') + "\xc3\xa9\xc3\xa9" + std::string(50, 'c'),
         std::string(1012, 'b') + "..."},
        {std::string(1011, 'b') + "\xc3\xa9\xc3\xa9" + std::string(50, 'c'),
         std::string(1011, 'b') + "\xc3\xa9..."},
    };
    int second = 0;
    for (const auto& c : cases) {
        VM_CONTROLLER vm;
        char stamp[32];
        snprintf(stamp, sizeof stamp, "00:00:%02d.000001", ++second);
        vm.exec_log_tail = std::string(stamp) + " VMMDev: Guest Log: " + c.text + "\n";
        std::vector<std::string> lines = echoed_lines(vm);
        ASSERT_EQ(lines.size(), 1u) << c.shown;
        EXPECT_EQ(lines[0], "Guest Log: " + c.shown);
        EXPECT_LE(lines[0].size(), 1024u + 3u);
    }
}

// The echo allows 120 lines a minute and 5000 a run, and each limit is announced by one note that
// does not count as a line. Dropped lines still move the stamp on, so they are not made up for
// when the next minute starts.
TEST(ScanGuestLog, EchoKeepsABudgetPerMinuteAndPerRun) {
    VM_CONTROLLER vm;
    int minute = 0, n = 0;
    // One scan over `count` new lines; the echoed lines.
    auto scan = [&](int count) {
        vm.exec_log_tail.clear();
        for (int i = 0; i < count; ++i) {
            char line[96];
            ++n;
            // n runs on over all scans and serves as both the time and the fraction, so each line
            // is newer than the one before it.
            snprintf(line, sizeof line, "%02d:%02d:%02d.%06d VMMDev: Guest Log: chatter %d\n",
                     n / 3600, (n / 60) % 60, n % 60, n, n);
            vm.exec_log_tail += line;
        }
        return echoed_lines(vm);
    };
    const std::string minute_note =
        "NOTE: Guest log lines come too fast; for the rest of this minute they are only in "
        "VBox.log.";
    std::vector<std::string> lines = scan(100);
    EXPECT_EQ(lines.size(), 100u);
    lines = scan(100);
    // 100 of the minute's 120 lines are spent, so 20 more are shown, up to number 120, followed by
    // the note.
    ASSERT_EQ(lines.size(), 21u);
    EXPECT_EQ(lines[19], "Guest Log: chatter 120");
    EXPECT_EQ(lines[20], minute_note);
    EXPECT_TRUE(scan(50).empty()) << "one note a minute";
    // A minute later the echo goes on, with the lines of that minute.
    for (; vm.guest_echo.total_lines < 4900; ++minute) {
        // Moves the start of the current minute into the past, which stands in for waiting 61
        // seconds.
        vm.guest_echo.window_start -= 61;
        lines = scan(130);
        ASSERT_EQ(lines.size(), 121u) << minute;
        // The first of the 130 lines just made, which proves that none of the lines dropped
        // earlier were held back for this minute.
        EXPECT_EQ(lines[0], "Guest Log: chatter " + std::to_string(n - 129));
        EXPECT_EQ(lines.back(), minute_note);
    }
    // 120 lines from the first minute and 120 from each of 40 turns. That leaves 80 of the run's
    // 5000, so the next scan gives 80 lines and the final note.
    EXPECT_EQ(vm.guest_echo.total_lines, 4920);
    vm.guest_echo.window_start -= 61;
    lines = scan(130);
    ASSERT_EQ(lines.size(), 81u);
    EXPECT_EQ(lines[80],
              "NOTE: Guest log echo limit reached; further guest lines are only in VBox.log.");
    vm.guest_echo.window_start -= 61;
    EXPECT_TRUE(scan(10).empty()) << "the note of the run's budget is written once";
    EXPECT_EQ(vm.last_guest_log_stamp.fraction, n) << "dropped lines are not echoed later";
}

TEST_F(Logs, ANulByteInTheLogHidesNothingAfterIt) {
    // The length of 48 is needed because the text holds a NUL: without it the string would end at
    // "before", and the line would lose its line end.
    std::string log = std::string("00:00:01.000001 VMMDev: Guest Log: before\0after\n", 48) +
                      "00:00:02.000001 VMMDev: Guest Log: EXIT_OUT_OF_MEMORY\n";
    write_file(log_path(), log);
    // The tail is read straight into exec_log_tail, the field that scan_guest_log goes through.
    EXPECT_EQ(read_machine_log(vm, vm.exec_log_tail, true), 0);
    EXPECT_EQ(vm.exec_log_tail, log);
    std::vector<std::string> lines = echoed_lines(vm);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Guest Log: before?after");
    EXPECT_EQ(lines[1], "Guest Log: EXIT_OUT_OF_MEMORY");
}

// The service log comes first, then the VM's own, then the trace. A missing log, like the trace
// here, keeps its heading with nothing under it. Without the logs asked for, and with no VM
// process to report on, nothing is written.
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

// Quoted lines cannot pass for the program's own: those that open with one
// of its prefixes are indented, the rest are left as they are.
TEST_F(Logs, DiagnosticDumpIndentsQuotedLinesThatOpenAsOurs) {
    write_file(slot.vbox_home + "/VBoxSVC.log",
               "2026-01-01 00:00:00 (7): kelvorn (1.2.3): starting\n"
               "12:00:01 (7): called tavro_finish(0)\n"
               "00:00:01.000100 VMMDev: Guest Log: x\n"
               "2026-01-01 00:00:02 (8):\n"
               "12:00:01 (x): no pid\n"
               "\x9b"
               "1m\n");
    // This log has no line end at its close. The dump adds one after each text, so the next
    // heading still starts on its own line, but without the blank line that other sections have
    // before it.
    write_file(log_path(), "exec\n12:00:03 (9): called tavro_finish(0)");
    testing::internal::CaptureStderr();
    dump_diagnostic_logs(vm, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\n    Hypervisor System Log:\n\n"
              " 2026-01-01 00:00:00 (7): kelvorn (1.2.3): starting\n"
              " 12:00:01 (7): called tavro_finish(0)\n"
              "00:00:01.000100 VMMDev: Guest Log: x\n"
              " 2026-01-01 00:00:02 (8):\n"
              "12:00:01 (x): no pid\n"
              "?1m\n\n"
              "    VM Execution Log:\n\nexec\n 12:00:03 (9): called tavro_finish(0)\n"
              "    VM Trace Log:\n\n");
}

TEST_F(Logs, DiagnosticDumpReportsTheExitStatusOfAnEndedVmProcess) {
    pid_t child = fork();
    // _exit leaves the child at once, without running the exit handlers or flushing the buffers it
    // inherited from the test program.
    if (child == 0) _exit(3);
    vm.machine_pid = child;
    // The child must have ended before the dump, which has no status to report for a process that
    // is still running.
    ASSERT_TRUE(vmtest::wait_until_ended(child));
    testing::internal::CaptureStderr();
    dump_diagnostic_logs(vm, false);
    // The number is the raw wait status, which holds the exit code in its second byte: 3 times 256
    // is 768, or 0x300.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\n    VM Exit Code: 768 (0x300)\n\n");
}

// Links planted at the names of the slot's log copies: the dump reads the
// copies as they are written, never through the links, so the targets'
// text stays out of the task's log.
TEST_F(Logs, DiagnosticDumpNeverReadsThroughALinkAtACopysName) {
    write_file(slot.root + "/secret", "outside text\n");
    for (const char* name : {"VBox.log", "vbox_trace.txt"}) {
        ASSERT_EQ(symlink((slot.root + "/secret").c_str(), (slot.slot + "/" + name).c_str()), 0);
    }
    // Once with the VM's own log in place, once after the VM's folder is
    // gone (the dump then falls back on the slot's copy).
    for (bool vm_log : {true, false}) {
        if (vm_log) write_file(log_path(), "exec\n");
        if (!vm_log) unlink(log_path().c_str());
        testing::internal::CaptureStderr();
        dump_diagnostic_logs(vm, true);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("outside text"), std::string::npos) << err;
        // Makes sure that the dump really ran to its last section; an empty output would also lack
        // the outside text.
        EXPECT_NE(err.find("    VM Trace Log:"), std::string::npos) << err;
        if (vm_log) {
            EXPECT_NE(err.find("\nexec\n"), std::string::npos) << err;
        }
    }
    // The links must not be written through either, so the target still has its first content.
    EXPECT_EQ(read_file(slot.root + "/secret"), "outside text\n");
}

// The slot's path has no bound of its own: a long one is read whole, and
// one that cannot be read is reported as such rather than as "".
TEST(SlotDirectory, ReadsAPathOfAnyLengthTheSystemAllows) {
    Slot slot;
    std::string deep = slot.slot;
    // The path grows from one target to the next, on both sides of 255 bytes and up to 4000, which
    // is still under Linux's limit of 4096 for a path.
    for (size_t target : {255u, 256u, 300u, 1000u, 4000u}) {
        while (deep.size() < target) {
            // One byte is taken off for the slash. A part has at most 200 bytes, as a single name
            // may not exceed 255.
            std::string part(std::min<size_t>(200, target - deep.size() - 1), 'd');
            // With just one byte to go there is room for the slash but not for a name. One letter
            // is used all the same and the path ends one byte over the target: from 255, the
            // target of 256 gives 257.
            if (part.empty()) part = "e";
            deep += "/" + part;
            ASSERT_EQ(mkdir(part.c_str(), 0755), 0) << deep.size();
            ASSERT_EQ(chdir(part.c_str()), 0);
        }
        std::string path;
        EXPECT_TRUE(slot_directory(path)) << target;
        EXPECT_EQ(path, deep) << target;
        EXPECT_EQ(path.size(), deep.size());
    }
    // The current directory removed: its path cannot be read.
    ASSERT_EQ(mkdir("gone", 0755), 0);
    ASSERT_EQ(chdir("gone"), 0);
    // The directory is removed by its full path while the process is still inside it; rmdir does
    // not accept "." for this.
    ASSERT_EQ(rmdir((deep + "/gone").c_str()), 0);
    std::string path = "kept";
    EXPECT_FALSE(slot_directory(path));
    // A failure empties the path instead of leaving the old text, so callers have to look at the
    // result and not at the string.
    EXPECT_EQ(path, "");
}

// Only the first few fields start with something other than empty, false or zero. The lists name
// the fields one by one, so a field added to VM_CONTROLLER is checked only once it is added here
// as well.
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
