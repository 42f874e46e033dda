// Black-box tests of the simulated VBoxManage: every test runs the built tool
// in its own VirtualBox home and kills the VM processes it started.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell_word.h"
#include "sim_text.h"
#include "vboxsim_calls.h"

namespace {

// Runs the built VBoxManage by fork and exec in a fresh VirtualBox home per test and checks its
// output, its exit codes, the files it leaves and the VM processes it starts. Tests steer it
// through two files in that home: vboxsim-guest sets what the guest does, vboxsim-faults makes
// commands, host or machine misbehave. A started VM lives on in a process of its own, so tests
// poll its state, log or progress file instead of expecting them at once. Simulated time runs
// faster than real time by kSpeedup, which has to equal the value SetUp exports. Teardown kills
// the VM processes before it deletes their folders.
const double kSpeedup = 20.0;

// The result of one call. all() puts stderr after stdout, whatever order the tool wrote them in,
// so it suits searches and messages but says nothing about order.
struct RUN_RESULT {
    // Remains -1 when no pipe could be made or a signal ended the tool.
    int status = -1;
    std::string out;  // stdout
    std::string err;  // stderr
    std::string all() const { return out + err; }
};

// Reads until end of file, which comes once no process holds the write end any more. The caller
// therefore has to close its own copy first, or this would wait for ever.
std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
}

// Seconds of the wall clock, the unscaled time in which the deadlines and measurements of the
// tests are given.
double real_now() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Sleeps real seconds: 0.5 here lets about 10 simulated seconds pass for the guest.
void sleep_real(double seconds) {
    usleep(static_cast<useconds_t>(seconds * 1e6));
}

// CPU seconds (user + system) of one process from /proc.
double process_cpu(int pid) {
    std::string stat;
    // A process that is gone gives -1, which differs from one that has used no CPU time yet.
    if (!read_file("/proc/" + std::to_string(pid) + "/stat", stat)) return -1;
    // The second field is the program's name in parentheses and may hold blanks or parentheses
    // itself, so the fields are counted from the last ')'.
    size_t paren = stat.rfind(')');
    // Skipping ") " puts the stream on the state letter, which is field 3, and the counter below
    // starts with that number.
    std::istringstream in(stat.substr(paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; in >> field; ++i) {
        // Fields 14 and 15 are user and system time in clock ticks, so the loop can stop after the
        // second.
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    // Ticks become seconds: with 100 ticks per second, 30 user and 10 system ticks make 0.4.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A zombie keeps its /proc entry until its parent collects it, so the state letter decides: 'Z'
// and 'X' count as ended. A pid of 0, which vm_pid() gives for a missing log, counts as not
// running.
bool process_running(int pid) {
    std::string stat;
    if (pid <= 0 || !read_file("/proc/" + std::to_string(pid) + "/stat", stat)) return false;
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

// Each test gets its own home, machine folder, hard disk image and floppy image below one
// temporary root, so tests do not see each other's machines. The helpers fall into three groups:
// calls of the tool, polling, and direct reads of the files a VM writes.
class VboxSim : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern =
            std::filesystem::temp_directory_path().string() + "/vboxsim-test-XXXXXX";
        // The X's are replaced in place, so pattern is the real folder name from here on.
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        root_ = pattern;
        home_ = root_ + "/home";
        slot_ = root_ + "/slot";
        ASSERT_TRUE(make_directories(home_));
        ASSERT_TRUE(make_directories(slot_ + "/shared"));
        // Set in the test process itself, because run() passes no environment of its own and the
        // child inherits this one. It happens before a test starts any threads.
        setenv("VBOX_USER_HOME", home_.c_str(), 1);
        setenv("HOME", root_.c_str(), 1);
        setenv("KELVORN_TEST_SPEEDUP", "20", 1);
        // A value inherited from the shell that runs the tests must not reach the tool.
        unsetenv("KELVORN_TEST_EPOCH");
        // The blank in the name takes part in every call that names the disk, so a path split at
        // blanks would show in many tests.
        disk_ = slot_ + "/disk image.vdi";
        write_file_atomic(disk_, std::string(4096, 'D'));
        floppy_ = slot_ + "/floppy.img";
        // All zero at first; the floppy test puts a message at the front and a flag byte at offset
        // 28670, the last byte but one.
        write_file_atomic(floppy_, std::string(28672, '\0'));
    }

    void TearDown() override {
        // Has to come before the removal: a VM process is detached from this one and would
        // otherwise go on writing into the tree, or live on after the tests.
        vboxsim::kill_vm_processes(home_);
        std::string command = "rm -rf " + shell_word(root_);
        if (system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << root_;
    }

    // Starts the tool without a shell, so arguments arrive byte for byte, even empty ones and
    // those with line breaks. It changes no member, which lets several threads call it at once.
    RUN_RESULT run(const std::vector<std::string>& args) {
        int out_pipe[2], err_pipe[2];
        RUN_RESULT result;
        // Everything the child needs is built before the fork: tests call
        // this from several threads, and a child may not allocate.
        std::string program = std::string(VBOXSIM_BIN_DIR) + "/VBoxManage";
        // execv wants non-const pointers but does not write through them. They point into program
        // and args, which both outlive the fork, and the list has to end with a null pointer.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const char* dir = slot_.c_str();
        // Close-on-exec matters when several threads fork at once: a child of another thread would
        // otherwise keep this pipe's write end open, and drain() would not see the end. The copies
        // dup2 makes for 1 and 2 do not carry the flag.
        if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return result;
        pid_t pid = fork();
        if (pid == 0) {
            // _exit leaves the child without running the exit handlers or flushing the buffers it
            // shares with the test process. The codes tell a failed chdir (126) from a failed exec
            // (127).
            if (chdir(dir) != 0) _exit(126);
            dup2(out_pipe[1], 1);
            dup2(err_pipe[1], 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // The parent's own write ends have to be closed before reading, since drain() waits until
        // the last one is gone.
        close(out_pipe[1]);
        close(err_pipe[1]);
        // Read stderr on a thread so that neither pipe can fill up.
        std::thread err_reader([&] { result.err = drain(err_pipe[0]); });
        result.out = drain(out_pipe[0]);
        // The reader thread writes result.err, so it must be finished before the result is used or
        // its pipe closed.
        err_reader.join();
        close(out_pipe[0]);
        close(err_pipe[0]);
        int status = 0;
        // Waiting comes after reading: a child blocked on a full pipe would not end, and waiting
        // for it first would hang both.
        waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

    // Takes its own copy of the list, since -q, which keeps the logo away, has to go in front of
    // the command.
    RUN_RESULT vbm(std::vector<std::string> args) {
        args.insert(args.begin(), "-q");
        return run(args);
    }

    // Replaces the named file whole. The tests use it for the rules and guest files, so earlier
    // lines end with the next write.
    void write_home_file(const std::string& name, const std::string& text) {
        ASSERT_TRUE(write_file_atomic(home_ + "/" + name, text));
    }

    // Cuts the word between the quotes: the 9 is the length of VMState=", so VMState="poweroff"
    // gives poweroff. It gives "" when the line is missing, as for an unknown machine. Each look
    // is a real showvminfo call and uses up counted rules such as state-word.
    std::string state(const std::string& vm) {
        RUN_RESULT r = vbm({"showvminfo", vm, "--machinereadable"});
        size_t at = r.out.find("VMState=\"");
        if (at == std::string::npos) return "";
        at += 9;
        return r.out.substr(at, r.out.find('"', at) - at);
    }

    // Polls the state until it is the one wanted, for up to seconds (real).
    bool wait_state(const std::string& vm, const std::string& wanted, double seconds = 10) {
        // Each round runs the tool and then sleeps 20 ms, so a state that lasts less than a round
        // can be missed; wait for states that stay or last long enough.
        double deadline = real_now() + seconds;
        while (real_now() < deadline) {
            if (state(vm) == wanted) return true;
            sleep_real(0.02);
        }
        return false;
    }

    // Gives an empty text when there is no log, so a search in it just finds nothing.
    std::string vm_log(const std::string& vm) {
        std::string text;
        read_file(slot_ + "/" + vm + "/Logs/VBox.log", text);
        return text;
    }

    // Polls the log file directly and not through the tool, so waiting here uses up no counted
    // rule and leaves no trace in the call record.
    bool wait_log(const std::string& vm, const std::string& marker, double seconds = 10) {
        double deadline = real_now() + seconds;
        while (real_now() < deadline) {
            if (vm_log(vm).find(marker) != std::string::npos) return true;
            sleep_real(0.02);
        }
        return false;
    }

    // The VM process writes its own pid into the log; the 12 skips "Process ID: ". A missing log
    // or line gives 0, which process_running() takes as not running.
    int vm_pid(const std::string& vm) {
        std::string log = vm_log(vm);
        size_t at = log.find("Process ID: ");
        return at == std::string::npos ? 0 : atoi(log.c_str() + at + 12);
    }

    // The guest's run time in simulated seconds, read from the file the VM process keeps in its
    // folder. A missing file gives 0. The value can lag behind by one write.
    double progress(const std::string& vm) {
        std::string text;
        read_file(slot_ + "/" + vm + "/vboxsim-progress", text);
        return atof(text.c_str());
    }

    // The machine as the VM controller builds it: disk, floppy, network,
    // shared folder.
    void create_vm(const std::string& vm, bool with_floppy = false) {
        RUN_RESULT r = vbm(
            {"createvm", "--name", vm, "--basefolder", slot_, "--ostype", "Linux26", "--register"});
        ASSERT_EQ(r.status, 0) << r.all();
        // The order counts: the controller has to exist before the disk can be attached to it, and
        // the machine before either.
        const std::vector<std::vector<std::string>> steps = {
            {"modifyvm", vm, "--cpus", "1"},
            {"modifyvm", vm, "--memory", "256"},
            {"modifyvm", vm, "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "on"},
            {"storagectl", vm, "--name", "Hard Disk Controller", "--add", "ide", "--controller",
             "PIIX4", "--hostiocache", "off"},
            {"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
             "0", "--type", "hdd", "--setuuid", "", "--medium", disk_},
            {"sharedfolder", "add", vm, "--name", "shared", "--hostpath", slot_ + "/shared"},
        };
        for (const auto& step : steps) {
            RUN_RESULT s = vbm(step);
            // Stops at the first step that fails and names it, since the later ones build on it.
            // This leaves the helper alone, not the calling test.
            ASSERT_EQ(s.status, 0) << step[0] << ": " << s.all();
        }
        if (with_floppy) {
            // Separate because a floppy needs a controller of its own.
            ASSERT_EQ(
                vbm({"storagectl", vm, "--name", "Floppy Controller", "--add", "floppy"}).status,
                0);
            RUN_RESULT s = vbm({"storageattach", vm, "--storagectl", "Floppy Controller", "--port",
                                "0", "--device", "0", "--medium", floppy_});
            ASSERT_EQ(s.status, 0) << s.all();
        }
    }

    // Success here means that the tool reported a start, not that the guest runs: under the
    // never-running rule it reports the same. Tests that need the running state wait for it with
    // wait_state().
    void start_vm(const std::string& vm) {
        RUN_RESULT r = vbm({"startvm", vm, "--type", "headless"});
        ASSERT_EQ(r.status, 0) << r.all();
        ASSERT_EQ(r.out, "Waiting for VM \"" + vm + "\" to power on...\nVM \"" + vm +
                             "\" has been successfully started.\n");
    }

    std::string root_, home_, slot_, disk_, floppy_;
};

// ------------------------------------------------------------------ call record

TEST_F(VboxSim, CallRecordKeepsEveryArgumentExactly) {
    // Each entry breaks one kind of careless quoting or splitting: blanks, quotes, shell
    // characters, backslashes, an empty argument, line breaks, control bytes and bytes above 127.
    const std::vector<std::string> awkward = {
        "plain",
        "with blank",
        "it's",
        "say \"hi\"",
        "$HOME",
        "`uname`",
        "a; rm -rf /",
        "back\\slash",
        "",
        "tab\there",
        "new\nline",
        "\x01\x7f",
        "caf\xc3\xa9",
        "--machinereadable=\"x\"",
    };
    // No such machines exist, so these calls fail; what counts is that they are recorded all the
    // same.
    for (const auto& arg : awkward) vbm({"showvminfo", arg, "--machinereadable"});
    auto calls = vboxsim::read_calls(home_);
    // An equal count shows that the argument with the line break has not split its call into two
    // records.
    ASSERT_EQ(calls.size(), awkward.size());
    for (size_t i = 0; i < awkward.size(); ++i) {
        // Four entries: -q, the command, the argument and the option. The program's own name is
        // not recorded.
        ASSERT_EQ(calls[i].size(), 4u);
        EXPECT_EQ(calls[i][0], "-q");
        EXPECT_EQ(calls[i][1], "showvminfo");
        EXPECT_EQ(calls[i][2], awkward[i]) << "argument " << i;
        EXPECT_EQ(calls[i][3], "--machinereadable");
    }
    // The search is given without the leading -q and still finds the call, and "$HOME" is matched
    // as text, not as a variable.
    EXPECT_EQ(vboxsim::calls_starting_with(home_, {"showvminfo", "$HOME"}).size(), 1u);
}

TEST(VboxSimCallLine, RejectsMalformedLines) {
    // Arguments are quoted and divided by a blank, so two that touch are refused. An empty line is
    // a call without arguments, while a pair of quotes is one empty argument. \x needs two hex
    // digits.
    const struct {
        const char* line;
        bool ok;
        size_t count;
    } cases[] = {
        {"", true, 0},
        {"\"a\" \"b c\"", true, 2},
        {"\"\"", true, 1},
        {"\"a\\x41\"", true, 1},
        {"a", false, 0},
        {"\"unterminated", false, 0},
        {"\"a\"\"b\"", false, 0},
        {"\"bad\\x4\"", false, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args;
        EXPECT_EQ(vboxsim::parse_call_line(c.line, args), c.ok) << c.line;
        // The list is looked at for accepted lines alone; what a refused line leaves in it is not
        // fixed.
        if (c.ok) {
            EXPECT_EQ(args.size(), c.count) << c.line;
        }
    }
    std::vector<std::string> args;
    // After the C++ escapes the line reads "a\x41\"\\": an a, then \x41 as A, a quote and one
    // backslash.
    ASSERT_TRUE(vboxsim::parse_call_line("\"a\\x41\\\"\\\\\"", args));
    EXPECT_EQ(args[0], "aA\"\\");
}

// ------------------------------------------------------------------ syntax

TEST_F(VboxSim, WrongCommandLinesAreSyntaxErrors) {
    // No machine named vm exists, yet each line must give exit code 2 and not the 1 of a missing
    // machine, so the syntax is checked before the machine is looked up.
    const std::vector<std::vector<std::string>> wrong = {
        {"frobnicate"},
        {"modifyvm", "vm", "--no-such-option", "1"},
        {"modifyvm", "vm", "--acpi", "maybe"},
        {"modifyvm", "vm", "--memory"},
        {"storagectl", "vm", "--name", "x", "--add", "floppydisk"},
        {"storageattach", "vm", "--storagectl", "x", "--type", "disk"},
        {"controlvm", "vm", "explode"},
        {"snapshot", "vm", "take"},
        {"debugvm", "vm", "statistics", "--patern", "x"},
        {"createvm", "--basefolder", "."},
        {"list", "everything"},
    };
    for (const auto& args : wrong) {
        RUN_RESULT r = vbm(args);
        EXPECT_EQ(r.status, 2) << args[0] << " " << r.all();
        // The error has to open stderr, with no logo or usage in front of it.
        EXPECT_EQ(r.err.rfind("VBoxManage: error: ", 0), 0u) << r.err;
    }
    std::string errors;
    ASSERT_TRUE(read_file(home_ + "/vboxsim-errors.log", errors));
    // One line per refused call: a test that drives other code against the tool can find wrong
    // command lines in this file afterwards.
    EXPECT_EQ(split_lines(errors).size(), wrong.size());
}

// Port 0 already holds the disk of create_vm(), so this also checks that a refused attachment does
// not throw out the medium that was there.
TEST_F(VboxSim, AttachingAMissingMediumIsRefusedAndLeavesNoAttachment) {
    const std::string vm = "tavro_attach";
    create_vm(vm);
    const std::string missing = slot_ + "/no_such_disk.vdi";
    RUN_RESULT r = vbm({"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0",
                        "--device", "0", "--type", "hdd", "--medium", missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("VBoxManage: error: Could not find file for the medium '" + missing +
                              "' (VERR_FILE_NOT_FOUND)\n",
                          0),
              0u)
        << r.err;
    EXPECT_NE(r.err.find("Details: code VBOX_E_FILE_ERROR (0x80bb0004), component MediumWrap"),
              std::string::npos)
        << r.err;
    RUN_RESULT info = vbm({"showvminfo", vm, "--machinereadable"});
    // The missing path must not show up, while the old disk must still be attached.
    EXPECT_EQ(info.out.find(missing), std::string::npos);
    EXPECT_NE(info.out.find(disk_), std::string::npos);
}

// ------------------------------------------------------------------ life of a VM

TEST_F(VboxSim, MachineLifeFromCreateToUnregister) {
    // The blank in the name also goes into the folder and file names, so the whole life of the
    // machine is gone through with it.
    const std::string vm = "tavro_life test";
    // Asked before the machine exists: an unknown name gives exit code 1 and the not-found code,
    // unlike a syntax error with its 2.
    RUN_RESULT missing = vbm({"showvminfo", vm, "--machinereadable"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"), std::string::npos);

    create_vm(vm);
    // The log folder comes with the first start.
    EXPECT_FALSE(path_exists(slot_ + "/" + vm + "/Logs"));
    EXPECT_TRUE(path_exists(slot_ + "/" + vm + "/" + vm + ".vbox"));
    // The machine's settings file is already there, so a second createvm is refused with the file
    // error.
    RUN_RESULT again = vbm({"createvm", "--name", vm, "--basefolder", slot_, "--register"});
    EXPECT_NE(again.err.find("VBOX_E_FILE_ERROR (0x80bb0004)"), std::string::npos);

    RUN_RESULT info = vbm({"showvminfo", vm, "--machinereadable"});
    EXPECT_NE(info.out.find("name=\"" + vm + "\"\n"), std::string::npos);
    EXPECT_NE(info.out.find("memory=256\n"), std::string::npos);
    EXPECT_NE(info.out.find("VMState=\"poweroff\"\n"), std::string::npos);

    RUN_RESULT hd = vbm({"showhdinfo", disk_});
    ASSERT_EQ(hd.status, 0);
    // Skips the 6 characters of UUID=" and takes the 36 of a UUID's text form.
    size_t uuid_at = info.out.find("UUID=\"") + 6;
    std::string vm_uuid = info.out.substr(uuid_at, 36);
    // The tie works from both ends: the disk's information names the machine that uses it, with
    // the same UUID.
    EXPECT_NE(hd.out.find("In use by VMs:  " + vm + " (UUID: " + vm_uuid + ")"), std::string::npos);

    start_vm(vm);
    int pid = vm_pid(vm);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_running(pid));
    EXPECT_NE(getsid(pid), getsid(0)) << "the VM process is detached from the caller's session";
    EXPECT_EQ(state(vm), "running");
    EXPECT_NE(vbm({"showhdinfo", disk_}).out.find("State:          locked write"),
              std::string::npos);
    // The running VM holds the machine's lock, so a second start is refused instead of starting
    // another process.
    RUN_RESULT twice = vbm({"startvm", vm});
    EXPECT_NE(twice.err.find("is already locked by a session"), std::string::npos);
    EXPECT_NE(twice.err.find("(0x80bb0007)"), std::string::npos);
    EXPECT_NE(vbm({"list", "runningvms"}).out.find("\"" + vm + "\" {" + vm_uuid + "}"),
              std::string::npos);

    RUN_RESULT off = vbm({"controlvm", vm, "poweroff"});
    EXPECT_EQ(off.status, 0);
    EXPECT_EQ(off.out, "");
    // The progress bar goes to stderr even on success, so text on stderr alone does not mean that
    // a call failed.
    EXPECT_EQ(off.err, "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n");
    // Checked without polling: poweroff returns after the VM process has ended.
    EXPECT_FALSE(process_running(pid));
    EXPECT_EQ(state(vm), "poweroff");
    EXPECT_NE(vm_log(vm).find("Console: Machine state changed to 'PoweredOff'"), std::string::npos);
    // Commands for a running machine are refused with a plain sentence once it is off.
    EXPECT_NE(vbm({"controlvm", vm, "pause"}).err.find("is not currently running."),
              std::string::npos);

    // The VM controller's tear-down order.
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"storagectl", vm, "--name", "Hard Disk Controller", "--remove"},
          std::vector<std::string>{"unregistervm", vm, "--delete"},
          std::vector<std::string>{"closemedium", "disk", disk_, "--delete"}}) {
        RUN_RESULT r = vbm(step);
        EXPECT_EQ(r.status, 0) << step[0] << ": " << r.all();
    }
    EXPECT_FALSE(path_exists(slot_ + "/" + vm));
    EXPECT_FALSE(path_exists(disk_));
    EXPECT_NE(vbm({"showvminfo", vm, "--machinereadable"}).err.find("VBOX_E_OBJECT_NOT_FOUND"),
              std::string::npos);
    // The disk is unknown to the registry and its file is gone, so even a look at it fails.
    EXPECT_NE(vbm({"showhdinfo", disk_}).err.find("VBOX_E_FILE_ERROR"), std::string::npos);
}

TEST_F(VboxSim, RunningMachineRefusesSettingChanges) {
    const std::string vm = "tavro_locked";
    create_vm(vm);
    start_vm(vm);
    // These calls change the stored settings, which the running VM holds locked, so each must fail
    // with 0x80bb0007.
    const std::vector<std::vector<std::string>> refused = {
        {"modifyvm", vm, "--cableconnected1", "off"},
        {"storagectl", vm, "--name", "Hard Disk Controller", "--remove"},
        {"unregistervm", vm, "--delete"},
    };
    for (const auto& args : refused) {
        RUN_RESULT r = vbm(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_NE(r.err.find("(0x80bb0007)"), std::string::npos) << r.err;
    }
    // controlvm talks to the running VM and is not stopped by the lock; the new value can be read
    // back at once.
    EXPECT_EQ(vbm({"controlvm", vm, "cpuexecutioncap", "50"}).status, 0);
    EXPECT_NE(vbm({"showvminfo", vm, "--machinereadable"}).out.find("cpuexecutioncap=50\n"),
              std::string::npos);
    // The rule opens the lock for the cable setting; a change of the memory is still refused.
    write_home_file("vboxsim-faults", "modify-running\n");
    EXPECT_EQ(vbm({"modifyvm", vm, "--cableconnected1", "off"}).status, 0);
    EXPECT_NE(vbm({"modifyvm", vm, "--memory", "512"}).err.find("(0x80bb0007)"), std::string::npos);
}

// As the real tool answers: removed once, then not found, with its error
// lines word for word.
TEST_F(VboxSim, SharedFolderRemovedOnceThenNotFound) {
    // Starts with the folder create_vm() added, so the first removal has something to remove and
    // the second has not.
    const std::string vm = "tavro_folder";
    create_vm(vm);
    RUN_RESULT removed = vbm({"sharedfolder", "remove", vm, "--name", "shared"});
    EXPECT_EQ(removed.status, 0) << removed.all();
    EXPECT_EQ(vbm({"showvminfo", vm, "--machinereadable"}).out.find("SharedFolderNameMachine"),
              std::string::npos);
    RUN_RESULT again = vbm({"sharedfolder", "remove", vm, "--name", "shared"});
    EXPECT_EQ(again.status, 1);
    // Compared whole, since a caller may tell "already gone" from other errors by these very
    // lines.
    EXPECT_EQ(again.err,
              "VBoxManage: error: Could not find a shared folder named 'shared'\n"
              "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component "
              "SessionMachine, interface IMachine, callee nsISupports\n"
              "VBoxManage: error: Context: \"RemoveSharedFolder(Bstr(pszName).raw())\" at line "
              "1836 of file VBoxManageMisc.cpp\n");
}

// A startvm killed before the VM process began (with the task that ran it)
// leaves no launch and no session behind: the VM is off and starts again.
TEST_F(VboxSim, LaunchOfAStartvmThatDiedIsDropped) {
    const std::string vm = "tavro_dropped";
    create_vm(vm);
    // A child that exits at once supplies a pid known to be dead. Collecting it with waitpid
    // matters, since a zombie would still look like a process.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    const std::string settings = slot_ + "/" + vm + "/" + vm + ".vbox";
    std::string text;
    ASSERT_TRUE(read_file(settings, text));
    // The state startvm leaves while it launches; later lines win.
    text += "state\tstarting\nlaunch\tpending\npid\t0\nstart_from\tpoweroff\nlauncher\t" +
            std::to_string(gone) + "\n";
    // Written straight into the settings file, past the tool, because a start that was really
    // killed could not be timed to leave exactly this state.
    std::ofstream(settings, std::ios::trunc) << text;
    RUN_RESULT info = vbm({"showvminfo", vm, "--machinereadable"});
    // The first call that looks finds the launcher dead, drops the launch and gives back the state
    // named by start_from.
    EXPECT_NE(info.out.find("VMState=\"poweroff\"\n"), std::string::npos) << info.out;
    // A start must succeed too, which shows that the lock of the dead launch is gone and not just
    // the shown state.
    RUN_RESULT start = vbm({"startvm", vm, "--type", "headless"});
    EXPECT_EQ(start.status, 0) << start.all();
    vbm({"controlvm", vm, "poweroff"});
}

// The service carries a snapshot on without its client: a snapshot take whose
// VBoxManage was killed (with the task that ran it) still ends, with the
// snapshot made and the VM back in its state, not stuck in the middle.
TEST_F(VboxSim, SnapshotOfAKilledTakeIsFinished) {
    const std::string vm = "tavro_orphan_take";
    // The snapshot is made long enough for the kill to land in the middle of it.
    write_home_file("vboxsim-guest", "snapshot-seconds 1000\n");
    create_vm(vm);
    start_vm(vm);
    // Pausing first gives the snapshot a state to return to that differs from the usual running
    // one.
    ASSERT_EQ(vbm({"controlvm", vm, "pause"}).status, 0);
    std::string program = std::string(VBOXSIM_BIN_DIR) + "/VBoxManage";
    // Forked by hand and not through vbm(), which would wait for the end and not give away the pid
    // to kill.
    pid_t take = fork();
    if (take == 0) {
        int nothing = open("/dev/null", O_WRONLY);
        dup2(nothing, 1);
        // The argument list of execl has no fixed types, so its end has to be a null of pointer
        // type; a bare 0 might be passed as an int.
        execl(program.c_str(), program.c_str(), "-q", "snapshot", vm.c_str(), "take", "tavro_10",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(take, 0);
    // The result is kept and asserted after the kill, so the child is killed and collected even
    // when the state did not come.
    bool taking = wait_state(vm, "onlinesnapshotting", 10);
    kill(take, SIGKILL);
    waitpid(take, nullptr, 0);
    ASSERT_TRUE(taking);
    // Asked once without polling: the snapshot has to be complete by the time the next call
    // answers.
    EXPECT_EQ(state(vm), "paused");
    EXPECT_NE(vbm({"snapshot", vm, "list"}).out.find("Name: tavro_10 (UUID: "), std::string::npos);
    EXPECT_EQ(vbm({"controlvm", vm, "poweroff"}).status, 0);
}

// A restore brings back the settings the snapshot was taken with, so a folder
// removed since is there again, and one added since is gone.
TEST_F(VboxSim, RestoreBringsBackTheSnapshotsSharedFolders) {
    const std::string vm = "tavro_folder_snap";
    create_vm(vm);
    // Collects the mapping lines of the shared folders, one per line, so that two listings can be
    // compared as text. Each search starts one character after the last hit, so it moves on; a
    // machine without folders gives "".
    auto folders = [&] {
        std::string out = vbm({"showvminfo", vm, "--machinereadable"}).out;
        std::string names;
        for (size_t at = out.find("SharedFolderNameMachineMapping"); at != std::string::npos;
             at = out.find("SharedFolderNameMachineMapping", at + 1)) {
            names += out.substr(at, out.find('\n', at) - at) + "\n";
        }
        return names;
    };
    // Taken before the snapshot as the listing that the restore has to bring back exactly.
    const std::string with_shared = folders();
    ASSERT_NE(with_shared.find("=\"shared\""), std::string::npos) << with_shared;
    ASSERT_EQ(vbm({"snapshot", vm, "take", "tavro_10"}).status, 0);
    ASSERT_EQ(vbm({"sharedfolder", "remove", vm, "--name", "shared"}).status, 0);
    ASSERT_EQ(folders(), "");
    RUN_RESULT restore = vbm({"snapshot", vm, "restorecurrent"});
    ASSERT_EQ(restore.status, 0) << restore.all();
    EXPECT_EQ(folders(), with_shared);

    // The reverse case: the folder is missing in the snapshot and added afterwards. restorecurrent
    // goes to tavro_20, the newest snapshot, so the folder has to vanish again.
    ASSERT_EQ(vbm({"sharedfolder", "remove", vm, "--name", "shared"}).status, 0);
    ASSERT_EQ(vbm({"snapshot", vm, "take", "tavro_20"}).status, 0);
    ASSERT_EQ(vbm({"sharedfolder", "add", vm, "--name", "shared", "--hostpath", slot_ + "/shared"})
                  .status,
              0);
    ASSERT_EQ(vbm({"snapshot", vm, "restorecurrent"}).status, 0);
    EXPECT_EQ(folders(), "");
}

TEST_F(VboxSim, RegistrationSurvivesUnregisterAndRegisterAgain) {
    const std::string vm = "tavro_again";
    create_vm(vm);
    std::string settings = slot_ + "/" + vm + "/" + vm + ".vbox";
    // Without --delete the registry alone forgets the machine; its settings file is what
    // registervm reads next.
    ASSERT_EQ(vbm({"unregistervm", vm}).status, 0);
    EXPECT_TRUE(path_exists(settings)) << "without --delete the files stay";
    EXPECT_NE(vbm({"showvminfo", vm}).err.find("VBOX_E_OBJECT_NOT_FOUND"), std::string::npos);
    RUN_RESULT r = vbm({"registervm", settings});
    EXPECT_EQ(r.status, 0);
    // A successful registration prints nothing on either stream.
    EXPECT_EQ(r.all(), "");
    RUN_RESULT twice = vbm({"registervm", settings});
    // A second registration of the same file is refused by its UUID, so the registry cannot hold
    // one machine twice.
    EXPECT_EQ(twice.status, 1);
    EXPECT_NE(twice.err.find("which has the same UUID as an existing virtual machine\n"
                             "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), "
                             "component MachineWrap, interface IMachine"),
              std::string::npos)
        << twice.err;
    // The disk attachment is part of the settings file and comes back with it.
    EXPECT_NE(vbm({"showhdinfo", disk_}).out.find("In use by VMs:  " + vm + " (UUID: "),
              std::string::npos);
    EXPECT_NE(vbm({"registervm", slot_ + "/missing.vbox"}).err.find("VBOX_E_FILE_ERROR"),
              std::string::npos);
}

TEST_F(VboxSim, MachinesAreFoundByNameOrUuid) {
    create_vm("tavro_a");
    create_vm("tavro_b");
    // A new name takes effect for look-ups at once: the new one is found below and the old one is
    // not.
    ASSERT_EQ(vbm({"modifyvm", "tavro_b", "--name", "tavro renamed"}).status, 0);
    RUN_RESULT renamed = vbm({"showvminfo", "tavro renamed", "--machinereadable"});
    ASSERT_EQ(renamed.status, 0);
    EXPECT_NE(renamed.out.find("name=\"tavro renamed\""), std::string::npos);
    EXPECT_NE(vbm({"showvminfo", "tavro_b"}).err.find("VBOX_E_OBJECT_NOT_FOUND"),
              std::string::npos);
    // The leading line break ties the match to the start of a line, so another key that ends in
    // UUID cannot match. With it, 7 characters are skipped.
    size_t at = renamed.out.find("\nUUID=\"") + 7;
    std::string uuid = renamed.out.substr(at, 36);
    // A UUID is accepted bare and in braces, the form in which list vms prints it.
    for (const std::string& ref : {uuid, "{" + uuid + "}"}) {
        RUN_RESULT r = vbm({"showvminfo", ref, "--machinereadable"});
        EXPECT_NE(r.out.find("name=\"tavro renamed\""), std::string::npos) << ref;
    }
    EXPECT_NE(vbm({"showvminfo", "tavro_a", "--machinereadable"}).out.find("name=\"tavro_a\""),
              std::string::npos);
}

// A VM whose folder is gone: known by its UUID only, its settings path told
// only by the long listing, and still unregistered by UUID.
TEST_F(VboxSim, InaccessibleMachineAnswersAsTheRealOne) {
    create_vm("tavro_gone");
    // The second machine shows that one broken entry does not spoil the listing of the others.
    create_vm("tavro_here");
    // UUID and settings path are noted now, since the tool will not tell them this way once the
    // folder is gone.
    RUN_RESULT info = vbm({"showvminfo", "tavro_gone", "--machinereadable"});
    size_t at = info.out.find("\nUUID=\"") + 7;
    std::string uuid = info.out.substr(at, 36);
    std::string settings = slot_ + "/tavro_gone/tavro_gone.vbox";
    ASSERT_NE(info.out.find("CfgFile=\"" + settings + "\""), std::string::npos) << info.out;
    // Deleted behind the tool's back, so the registry still knows the machine but cannot read its
    // settings.
    std::filesystem::remove_all(slot_ + "/tavro_gone");

    EXPECT_NE(vbm({"list", "vms"}).out.find("\"<inaccessible>\" {" + uuid + "}\n"),
              std::string::npos);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"showvminfo", uuid},
          std::vector<std::string>{"showvminfo", uuid, "--machinereadable"}}) {
        RUN_RESULT r = vbm(args);
        EXPECT_EQ(r.status, 1) << r.all();
        EXPECT_NE(r.err.find("VBoxManage: error: The object functionality is limited\n"),
                  std::string::npos)
            << r.all();
        EXPECT_NE(r.err.find("Details: code E_ACCESSDENIED (0x80070005)"), std::string::npos)
            << r.all();
        // Neither form of the answer may give the settings path away; the long listing is the
        // place to learn it.
        EXPECT_EQ(r.all().find("Config file:"), std::string::npos) << r.all();
        EXPECT_EQ(r.all().find("CfgFile="), std::string::npos) << r.all();
    }
    RUN_RESULT listing = vbm({"list", "--long", "vms"});
    // The listing as a whole succeeds with 0 although the broken machine puts an error on stderr.
    EXPECT_EQ(listing.status, 0) << listing.all();
    // Pads the label to the column where values start: "UUID:" at width 17 gets 12 blanks. The
    // label must be shorter than the width, or the subtraction wraps around.
    auto row = [](const std::string& label, const std::string& value, size_t width) {
        return label + std::string(width - label.size(), ' ') + value + "\n";
    };
    // An inaccessible machine is listed with values from column 17 on and an accessible one with
    // 28. The encryption line has its value one column earlier, so it is spelled out and not built
    // by row().
    EXPECT_NE(listing.out.find(row("Name:", "<inaccessible!>", 17) + row("UUID:", uuid, 17) +
                               row("Config file:", settings, 17) +
                               "Encryption:     disabled\nAccess error details:\n"),
              std::string::npos)
        << listing.out;
    EXPECT_NE(listing.err.find("VERR_FILE_NOT_FOUND"), std::string::npos) << listing.err;
    EXPECT_NE(listing.out.find(row("Name:", "tavro_here", 28)), std::string::npos) << listing.out;
    EXPECT_NE(listing.out.find(row("Config file:", slot_ + "/tavro_here/tavro_here.vbox", 28)),
              std::string::npos)
        << listing.out;

    // The UUID is the one handle left, and it has to be enough to clear the entry.
    ASSERT_EQ(vbm({"unregistervm", uuid}).status, 0);
    EXPECT_EQ(vbm({"list", "vms"}).out.find(uuid), std::string::npos);
}

TEST_F(VboxSim, StaleMachineIsFoundAndRemovedThroughItsDisk) {
    // Plays a caller that finds a machine left from an earlier run and knows nothing but the
    // disk's path.
    create_vm("tavro_stale");
    RUN_RESULT hd = vbm({"showhdinfo", disk_});
    size_t at = hd.out.find("(UUID: ");
    ASSERT_NE(at, std::string::npos);
    // Takes the text between "(UUID: ", which has 7 characters, and the closing parenthesis.
    std::string uuid = hd.out.substr(at + 7, hd.out.find(')', at) - at - 7);
    // Removed by UUID, the VM controller's way, keeping the disk image.
    ASSERT_EQ(vbm({"storagectl", uuid, "--name", "Hard Disk Controller", "--remove"}).status, 0);
    // Closing without --delete just makes the registry forget the disk; the file stays.
    RUN_RESULT attached = vbm({"closemedium", "disk", disk_});
    EXPECT_EQ(attached.status, 0) << "detached media can be closed" << attached.all();
    ASSERT_EQ(vbm({"unregistervm", uuid, "--delete"}).status, 0);
    // The machine's folder was deleted with it, but the disk was detached before and so survives.
    EXPECT_TRUE(path_exists(disk_));
    EXPECT_EQ(vbm({"list", "vms"}).out, "");
    EXPECT_EQ(vbm({"showhdinfo", disk_}).out.find("(UUID: "), std::string::npos);
    // The same name can be used again, which proves that no file or entry of the old machine is
    // left.
    create_vm("tavro_stale");
}

TEST_F(VboxSim, AttachedDiskCannotBeClosedAndGoesWithItsMachine) {
    create_vm("tavro_attached");
    // Even with --delete a disk in use is refused, and the file must be untouched afterwards.
    RUN_RESULT r = vbm({"closemedium", "disk", disk_, "--delete"});
    EXPECT_NE(r.err.find("VBOX_E_OBJECT_IN_USE (0x80bb000c)"), std::string::npos);
    EXPECT_TRUE(path_exists(disk_));
    // Here the disk is still attached, so it goes with the machine; detach it first to keep the
    // image.
    ASSERT_EQ(vbm({"unregistervm", "tavro_attached", "--delete"}).status, 0);
    EXPECT_FALSE(path_exists(disk_)) << "a hard disk still attached is deleted with the VM";
}

TEST_F(VboxSim, UnregisteredDiskFileStillShowsItsInformation) {
    // No machine was created, so the disk is a bare file: it can be described and closed, and no
    // user is named for it.
    RUN_RESULT r = vbm({"showhdinfo", disk_});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Location:       " + disk_), std::string::npos);
    EXPECT_EQ(r.out.find("(UUID: "), std::string::npos);
    EXPECT_EQ(vbm({"closemedium", "disk", disk_}).status, 0);
    EXPECT_TRUE(path_exists(disk_));
}

// ------------------------------------------------------------------ the guest

TEST_F(VboxSim, PauseStopsCpuTimeAndGuestProgress) {
    const std::string vm = "tavro_pause";
    // Makes the guest use CPU time steadily, so that a stop can be measured from outside.
    write_home_file("vboxsim-guest", "cpu 0.6\n");
    create_vm(vm);
    start_vm(vm);
    int pid = vm_pid(vm);
    // Lets the start-up pass before the first measurement, so that its CPU time does not count as
    // the guest's.
    sleep_real(0.4);
    double cpu_running = process_cpu(pid);
    sleep_real(0.6);
    // The bound asks for little more than 0.1 CPU second in 0.6 s, which leaves room for a loaded
    // host.
    EXPECT_GT(process_cpu(pid), cpu_running + 0.1) << "a running guest burns CPU";

    ASSERT_EQ(vbm({"controlvm", vm, "pause"}).status, 0);
    EXPECT_EQ(state(vm), "paused");
    double cpu_paused = process_cpu(pid);
    sleep_real(0.1);  // let the last progress write land
    double guest_paused = progress(vm);
    sleep_real(0.9);
    // Exact equality is meant: the count moves in whole ticks, and a paused process must not gain
    // one in the 0.9 s or so.
    EXPECT_DOUBLE_EQ(process_cpu(pid), cpu_paused);
    EXPECT_DOUBLE_EQ(progress(vm), guest_paused);
    // A second pause is an error of state, not a silent success.
    RUN_RESULT again = vbm({"controlvm", vm, "pause"});
    EXPECT_NE(again.err.find("VBOX_E_INVALID_VM_STATE (0x80bb0002)"), std::string::npos);

    // Taken before the resume command, so the measured span includes the command itself and the
    // upper limit below cannot come out too small.
    double resumed_at = real_now();
    ASSERT_EQ(vbm({"controlvm", vm, "resume"}).status, 0);
    EXPECT_EQ(state(vm), "running");
    sleep_real(0.6);
    EXPECT_GT(process_cpu(pid), cpu_paused + 0.1);
    // Guest time counts the run since the resume, not the 1 s pause: allow
    // one clipped tick of it and one progress write not yet made before it.
    double now_progress = progress(vm);
    double running = real_now() - resumed_at;
    EXPECT_GT(now_progress, guest_paused);
    // With a span of 0.7 s the limit is (0.7 + 0.3) * 20 = 20 guest seconds. Counting the pause of
    // about 1 s as well would add about 20 to the 12 or more of the real run and break it.
    EXPECT_LT(now_progress, guest_paused + (running + 0.3) * kSpeedup);
}

// Each change of state, whoever makes it, leaves the VM state machine's
// lines in the VM's log, then the console's, as a real VM process writes
// them; the new lines of each step are compared whole.
TEST_F(VboxSim, EveryStateChangeIsLoggedByTheStateMachineAndTheConsole) {
    const std::string vm = "tavro_lines";
    // The rule makes the VM claim another state once, after one simulated second, which has to
    // appear in the log like a real change.
    write_home_file("vboxsim-faults", "state-word onlinesnapshotting 1 1\n");
    create_vm(vm);
    start_vm(vm);
    ASSERT_TRUE(wait_state(vm, "running"));
    // The state lines since the last look, without their time stamps.
    size_t seen = 0;
    // Returns the state lines written since the last call and moves seen past them. With
    // wait_for_more it first polls for up to 200 * 20 ms = 4 s until a new one appears.
    auto new_state_lines = [&](bool wait_for_more = false) {
        std::string log;
        for (int i = 0; i < 200; ++i) {
            log = vm_log(vm);
            if (!wait_for_more || log.find("Changing the VM", seen) != std::string::npos ||
                log.find("Console: Machine", seen) != std::string::npos)
                break;
            sleep_real(0.02);
        }
        std::vector<std::string> lines;
        for (size_t at = seen; at < log.size();) {
            size_t end = log.find('\n', at);
            // A last line without its line break is still being written; it is left for the next
            // look because seen stays in front of it.
            if (end == std::string::npos) break;
            std::string line = log.substr(at, end - at);
            size_t text = line.find(' ');
            if (line.find("Changing the VM state") != std::string::npos ||
                line.find("Console: Machine state") != std::string::npos)
                lines.push_back(line.substr(text + 1));
            at = end + 1;
            // Moves on for every complete line, kept or not, so no line is looked at twice.
            seen = at;
        }
        return lines;
    };
    typedef std::vector<std::string> Lines;
    // The rule's state is one the VM goes through: it says so, after the
    // start's lines (on a loaded machine, perhaps before the first look).
    Lines started = new_state_lines();
    // Four lines are expected, three of the start and one of the rule; when the rule's line is
    // still to come, one more look waits for it.
    if (started.size() < 4) {
        Lines more = new_state_lines(true);
        started.insert(started.end(), more.begin(), more.end());
    }
    EXPECT_EQ(started, (Lines{"Console: Machine state changed to 'Starting'",
                              "Changing the VM state from 'POWERING_ON' to 'RUNNING'",
                              "Console: Machine state changed to 'Running'",
                              "Console: Machine state changed to 'onlinesnapshotting'"}));
    ASSERT_EQ(vbm({"controlvm", vm, "pause"}).status, 0);
    // No waiting is needed here: the lines are in the log before the command returns. Whether a
    // line ends in a full stop is part of the comparison.
    EXPECT_EQ(new_state_lines(), (Lines{"Changing the VM state from 'RUNNING' to 'SUSPENDING'.",
                                        "Changing the VM state from 'SUSPENDING' to 'SUSPENDED'.",
                                        "Console: Machine state changed to 'Paused'"}));
    ASSERT_EQ(vbm({"controlvm", vm, "resume"}).status, 0);
    EXPECT_EQ(new_state_lines(), (Lines{"Changing the VM state from 'SUSPENDED' to 'RESUMING'.",
                                        "Changing the VM state from 'RESUMING' to 'RUNNING'.",
                                        "Console: Machine state changed to 'Running'"}));
    ASSERT_EQ(vbm({"controlvm", vm, "savestate"}).status, 0);
    // Saving goes through SUSPENDED twice, before and after the write, and ends with the VM off
    // and the console at 'Saved'.
    EXPECT_EQ(new_state_lines(), (Lines{"Changing the VM state from 'RUNNING' to 'SUSPENDING'.",
                                        "Changing the VM state from 'SUSPENDING' to 'SUSPENDED'.",
                                        "Changing the VM state from 'SUSPENDED' to 'SAVING'.",
                                        "Console: Machine state changed to 'Saving'",
                                        "Changing the VM state from 'SAVING' to 'SUSPENDED'",
                                        "Changing the VM state from 'SUSPENDED' to 'POWERING_OFF'",
                                        "Changing the VM state from 'POWERING_OFF' to 'OFF'",
                                        "Console: Machine state changed to 'Saved'"}));
    start_vm(vm);
    ASSERT_TRUE(wait_state(vm, "running"));
    // The start opened a new log, so the old offset means nothing any more. The call after it
    // throws away the lines of the start, and just those of the poweroff remain.
    seen = 0;  // the restored VM's new log
    new_state_lines();
    ASSERT_EQ(vbm({"controlvm", vm, "poweroff"}).status, 0);
    EXPECT_EQ(new_state_lines(), (Lines{"Changing the VM state from 'RUNNING' to 'POWERING_OFF'.",
                                        "Console: Machine state changed to 'Stopping'",
                                        "Changing the VM state from 'POWERING_OFF' to 'OFF'",
                                        "Console: Machine state changed to 'PoweredOff'"}));
}

TEST_F(VboxSim, GuestLogsProgressAndReadsTheFloppy) {
    const std::string vm = "tavro_guest";
    // General lines come first; the part under the machine's name in brackets adds the progress
    // file, which the guest writes into the shared folder.
    write_home_file("vboxsim-guest",
                    "log-interval 1\nwork-seconds 100\n[" + vm + "]\nfraction-file progress.txt\n");
    create_vm(vm, true);
    {
        std::fstream image(floppy_, std::ios::in | std::ios::out | std::ios::binary);
        // The message goes to the front and the flag byte in last, so the flag never stands
        // without its message. The stream closes at the end of the block, which flushes both
        // before the VM starts.
        const std::string message = "<app_init_data>\n<slot>3</slot>";
        image.write(message.data(), static_cast<std::streamsize>(message.size()));
        image.seekp(28670);
        image.put('\x01');
    }
    start_vm(vm);
    EXPECT_TRUE(wait_log(vm, "VMMDev: Guest Log: floppyio> <slot>3</slot>"));
    std::string received;
    read_file(slot_ + "/" + vm + "/vboxsim-floppy-received", received);
    // The guest has to cut the message at its end and not hand on the zero bytes that fill the
    // image.
    EXPECT_EQ(received, "<app_init_data>\n<slot>3</slot>");
    {
        std::ifstream image(floppy_, std::ios::binary);
        image.seekg(28670);
        // The guest clears the flag once it has read the message, which tells the sender that the
        // floppy is free again.
        EXPECT_EQ(image.get(), 0) << "the guest took the message";
    }
    // Waiting for the progress line makes sure that the guest has worked for a while before its
    // file is read.
    EXPECT_TRUE(wait_log(vm, "vboxsim: progress"));
    std::string fraction;
    ASSERT_TRUE(read_file(slot_ + "/shared/progress.txt", fraction));
    EXPECT_GT(atof(fraction.c_str()), 0.0);
    // Guest lines carry the stamp the VM controller parses.
    for (const auto& line : split_lines(vm_log(vm))) {
        if (line.find("Guest Log:") == std::string::npos) continue;
        int h, m, s, f;
        // Four numbers mean that hours, minutes, seconds and the fraction are all there; a line
        // without a stamp gives fewer.
        EXPECT_EQ(sscanf(line.c_str(), "%d:%d:%d.%d", &h, &m, &s, &f), 4) << line;
    }
}

TEST_F(VboxSim, NetworkCountersGrowOnlyWithTheCableConnected) {
    const std::string vm = "tavro_net";
    write_home_file("vboxsim-guest", "net-rate 5000\n");
    // The cable is changed with modifyvm while the VM runs, which the lock would refuse without
    // this rule.
    write_home_file("vboxsim-faults", "modify-running\n");
    create_vm(vm);
    start_vm(vm);
    // Reads the counter from the c attribute of the statistics, skipping the 3 characters of c=".
    // It gives -1 when there is none, so a missing counter fails the check for growth from zero.
    auto received = [&] {
        RUN_RESULT r = vbm({"debugvm", vm, "statistics", "--pattern", "/Devices/*/ReceiveBytes"});
        // The pattern asks for the received bytes, so the sent ones must be filtered out.
        EXPECT_EQ(r.out.find("TransmitBytes"), std::string::npos);
        size_t at = r.out.find("c=\"");
        return at == std::string::npos ? -1.0 : atof(r.out.c_str() + at + 3);
    };
    sleep_real(0.3);
    double first = received();
    EXPECT_GT(first, 0);
    ASSERT_EQ(vbm({"modifyvm", vm, "--cableconnected1", "off"}).status, 0);
    // The guest sees the change within half a second; then the count stands.
    double before = 0, after = 1;
    // Compares two readings 0.6 s apart, longer than the guest needs to notice the change, and
    // repeats for up to 5 s until they agree. The start values differ just to let the loop begin.
    for (double deadline = real_now() + 5; before != after && real_now() < deadline;) {
        before = received();
        sleep_real(0.6);
        after = received();
    }
    EXPECT_DOUBLE_EQ(after, before);
    // The count kept growing until the cable was cut, so the standstill is not that of a counter
    // that never moved.
    EXPECT_GT(before, first);
    ASSERT_EQ(vbm({"controlvm", vm, "poweroff"}).status, 0);
    EXPECT_NE(vbm({"debugvm", vm, "statistics"}).err.find("is not currently running."),
              std::string::npos);
}

TEST_F(VboxSim, GuestEndsItsOwnRun) {
    // Three ways for a guest to end by itself after 4 simulated seconds, each with its own final
    // state.
    const struct {
        const char* guest;
        const char* end_state;
    } cases[] = {
        {"run-for 4\n", "poweroff"},
        {"crash-after 4\n", "aborted"},
        {"guru-after 4\n", "gurumeditation"},
    };
    for (const auto& c : cases) {
        const std::string vm = std::string("tavro_end_") + c.end_state;
        // Written before the start, so the new VM runs with this case's guest and not with the
        // last one.
        write_home_file("vboxsim-guest", c.guest);
        create_vm(vm);
        start_vm(vm);
        EXPECT_TRUE(wait_state(vm, c.end_state)) << c.guest << " ended in " << state(vm);
        // A VM in this state has not ended and still has its process; the other two are over by
        // themselves.
        if (std::string(c.end_state) == "gurumeditation") vbm({"controlvm", vm, "poweroff"});
    }
}

// ------------------------------------------------------------------ snapshots

TEST_F(VboxSim, SnapshotListMarksTheCurrentOne) {
    const std::string vm = "tavro_snaps";
    create_vm(vm);
    RUN_RESULT none = vbm({"snapshot", vm, "list"});
    EXPECT_EQ(none.status, 1);
    // The message goes to stdout although the exit code is 1.
    EXPECT_EQ(none.out, "This machine does not have any snapshots\n");
    std::vector<std::string> uuids;
    for (const char* name : {"first", "second", "third"}) {
        RUN_RESULT r = vbm({"snapshot", vm, "take", name});
        ASSERT_EQ(r.status, 0) << r.all();
        ASSERT_EQ(r.out.rfind("Snapshot taken. UUID: ", 0), 0u);
        // The first 22 characters are "Snapshot taken. UUID: "; the 36 after them are the UUID.
        uuids.push_back(r.out.substr(22, 36));
    }
    // Each snapshot is the child of the one before and is indented by three more blanks; the star
    // marks the current one.
    EXPECT_EQ(vbm({"snapshot", vm, "list"}).out,
              "   Name: first (UUID: " + uuids[0] + ")\n      Name: second (UUID: " + uuids[1] +
                  ")\n         Name: third (UUID: " + uuids[2] + ") *\n");

    // Deleting one in the middle hands its child to its parent: third moves up one step and stays
    // current.
    RUN_RESULT del = vbm({"snapshot", vm, "delete", uuids[1]});
    EXPECT_EQ(del.status, 0);
    EXPECT_EQ(del.out, "Deleting snapshot 'second' (" + uuids[1] + ")\n");
    EXPECT_EQ(
        vbm({"snapshot", vm, "list"}).out,
        "   Name: first (UUID: " + uuids[0] + ")\n      Name: third (UUID: " + uuids[2] + ") *\n");
    // When the current snapshot is deleted, its parent becomes the current one. Here it is named
    // by its name, above by its UUID.
    RUN_RESULT del_current = vbm({"snapshot", vm, "delete", "third"});
    EXPECT_EQ(del_current.status, 0);
    EXPECT_EQ(vbm({"snapshot", vm, "list"}).out, "   Name: first (UUID: " + uuids[0] + ") *\n");
    RUN_RESULT unknown = vbm({"snapshot", vm, "delete", "nope"});
    EXPECT_NE(unknown.err.find("VBOX_E_OBJECT_NOT_FOUND"), std::string::npos);
}

TEST_F(VboxSim, RestoreBringsBackTheGuestProgress) {
    const std::string vm = "tavro_restore";
    // Stretches the snapshot so that the state in between can be caught by polling.
    write_home_file("vboxsim-guest", "snapshot-seconds 10\n");
    create_vm(vm);
    RUN_RESULT none = vbm({"snapshot", vm, "restorecurrent"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "This machine does not have any snapshots\n");
    start_vm(vm);
    sleep_real(0.5);
    ASSERT_EQ(vbm({"controlvm", vm, "pause"}).status, 0);
    // Gives the VM time for its last progress write, so that the value read next is the one the
    // snapshot holds.
    sleep_real(0.15);
    double at_snapshot = progress(vm);
    EXPECT_GT(at_snapshot, 0);

    // The take blocks until the snapshot is done, so it runs on a thread while this one watches
    // the state.
    std::thread take([&] { EXPECT_EQ(vbm({"snapshot", vm, "take", "tavro_10"}).status, 0); });
    // An EXPECT and not an ASSERT, because leaving the test before the join would destroy a
    // running thread object and end the whole program.
    EXPECT_TRUE(wait_state(vm, "onlinesnapshotting", 3));
    take.join();
    EXPECT_EQ(state(vm), "paused");
    ASSERT_EQ(vbm({"controlvm", vm, "resume"}).status, 0);
    sleep_real(0.5);
    // A restore needs the machine to be off; while it runs the call is refused as a wrong state.
    EXPECT_NE(vbm({"snapshot", vm, "restorecurrent"}).err.find("(0x80bb0002)"), std::string::npos);
    ASSERT_EQ(vbm({"controlvm", vm, "poweroff"}).status, 0);
    // 0.5 s of running are worth about 10 guest seconds; asking for 0.3 * 20 = 6 leaves room for a
    // slow host and still proves that the guest moved on.
    EXPECT_GT(progress(vm), at_snapshot + 0.3 * kSpeedup);

    RUN_RESULT restore = vbm({"snapshot", vm, "restorecurrent"});
    EXPECT_EQ(restore.status, 0);
    EXPECT_EQ(restore.out.rfind("Restoring snapshot 'tavro_10' (", 0), 0u);
    // The restore has to set the value back, here to within 0.2 * 20 = 4 guest seconds, well below
    // the 6 or more gained above.
    EXPECT_NEAR(progress(vm), at_snapshot, 0.2 * kSpeedup);
    // The snapshot was taken of a live machine, so the restore leaves a saved state to go on from
    // and not a machine that is off.
    EXPECT_EQ(state(vm), "saved");
    start_vm(vm);
    ASSERT_TRUE(wait_log(vm, "guest resumed at "));
    std::string log = vm_log(vm);
    EXPECT_NE(log.find("Console: Machine state changed to 'Restoring'"), std::string::npos);
    double resumed = atof(log.c_str() + log.find("guest resumed at ") + 17);
    // The exact value comes from the log line of the new run, whose 17 characters "guest resumed
    // at " are skipped. It has to match far more closely than the progress file.
    EXPECT_NEAR(resumed, at_snapshot, 0.01);
}

// ------------------------------------------------------------------ faults

TEST_F(VboxSim, CommandFaultsFailWithTheirCodes) {
    const std::string vm = "tavro_faults";
    create_vm(vm);
    // A rule names a command, or a command and its subcommand with a slash, then the kind of
    // failure and how often it applies. "*" stands for any command, and a raw result code can take
    // the place of a kind.
    const struct {
        const char* rule;
        std::vector<std::string> args;
        const char* marker;  // in the merged output; empty: no output at all
    } cases[] = {
        {"fail showvminfo lock 1", {"showvminfo", vm, "--machinereadable"}, "(0x80bb0007)"},
        {"fail list/hostinfo unreachable 1", {"list", "hostinfo"}, "(0x80080005)"},
        {"fail list/hostinfo svc-race 1",
         {"list", "hostinfo"},
         "VBoxManage: error: Failed to create the VirtualBox object!\n"
         "VBoxManage: error: Code NS_ERROR_FAILURE (0x80004005) - Operation failed (extended info "
         "not available)\n"
         "VBoxManage: error: Most likely, the VirtualBox COM server is not running or failed to "
         "start.\n"},
        {"fail snapshot/take efail 1", {"snapshot", vm, "take", "x"}, "(0x80004005)"},
        {"fail snapshot/restorecurrent rpc 1",
         {"snapshot", vm, "restorecurrent"},
         "RPC_S_SERVER_UNAVAILABLE"},
        {"fail modifyvm 0x80bb000c 1",
         {"modifyvm", vm, "--cpus", "2"},
         "VBOX_E_OBJECT_IN_USE (0x80bb000c)"},
        {"fail * silent 1", {"list", "extpacks"}, ""},
    };
    for (const auto& c : cases) {
        write_home_file("vboxsim-faults", std::string(c.rule) + "\n");
        RUN_RESULT failed = vbm(c.args);
        EXPECT_EQ(failed.status, 1) << c.rule;
        // An empty marker stands for the silent failure, which gives exit code 1 and not a word on
        // either stream.
        if (*c.marker) {
            EXPECT_NE(failed.all().find(c.marker), std::string::npos) << c.rule << failed.all();
        } else {
            EXPECT_EQ(failed.all(), "") << c.rule;
        }
        RUN_RESULT next = vbm(c.args);
        // The second call just has to be free of the simulated error. For the silent rule, which
        // has no marker to look for, another text is searched instead.
        EXPECT_EQ(next.all().find(*c.marker ? c.marker : "simulated fault"), std::string::npos)
            << c.rule << ": the count of one is used up";
        // The uses are counted in a file, since each call is a new process. Deleting it lets the
        // next case start from zero.
        unlink((home_ + "/vboxsim-fault-counts").c_str());
    }
    // Without a count a rule holds for every call; counts are per rule.
    write_home_file("vboxsim-faults", "fail controlvm/pause lock\nfail startvm lock 2\n");
    // Three failures in a row show that a rule without a count does not wear out.
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(vbm({"controlvm", vm, "pause"}).err.find("(0x80bb0007)"), std::string::npos);
    EXPECT_NE(vbm({"startvm", vm}).err.find("locked by a session"), std::string::npos);
    EXPECT_NE(vbm({"startvm", vm}).err.find("(0x80bb0007)"), std::string::npos);
    // The third start goes through: the count of two is used up, and the three failed pauses did
    // not take from it.
    start_vm(vm);
}

TEST_F(VboxSim, HangDelaysTheCommand) {
    // The hang is given in simulated seconds: 20 of them at a speed-up of 20 take 1 s.
    write_home_file("vboxsim-faults", "hang list/hostinfo 20 1\n");
    double start = real_now();
    RUN_RESULT r = vbm({"list", "hostinfo"});
    double took = real_now() - start;
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Processor count: "), std::string::npos);
    // The 0.01 s allows for the rounding of clocks and sleeps; the command must still give its
    // normal answer after the delay.
    EXPECT_GE(took, 20 / kSpeedup - 0.01);
    start = real_now();
    vbm({"list", "hostinfo"});
    // The second call has to stay below 0.9 s, which a further hang of 1 s would exceed.
    EXPECT_LT(real_now() - start, 0.9 * 20 / kSpeedup) << "the single hang is used up";
}

TEST_F(VboxSim, HostFaultsChangeWhatTheHostReports) {
    // The answers without any rule come first, so each change below is known to come from its
    // rule.
    RUN_RESULT plain = vbm({"--version"});
    EXPECT_EQ(plain.out, "7.0.14r161095\n");
    EXPECT_NE(vbm({"list", "extpacks"}).out.find("VRDE Module:    VBoxVRDP"), std::string::npos);

    write_home_file("vboxsim-faults",
                    "version 4.2.18r84988\nhostinfo-no-processor-count\nno-extpack\n"
                    "driver-warning\n");
    RUN_RESULT version = vbm({"--version"});
    // The banner stands before the version, so the last 13 characters are compared, the length of
    // "4.2.18r84988\n".
    EXPECT_EQ(version.out.substr(version.out.size() - 13), "4.2.18r84988\n");
    RUN_RESULT host = vbm({"list", "hostinfo"});
    EXPECT_EQ(host.out.find("Processor count:"), std::string::npos);
    EXPECT_EQ(host.out.rfind("WARNING: The vboxdrv kernel module is not loaded.", 0), 0u);
    // The line about online processors stays when the count is left out, so a caller has to look
    // for the exact label.
    EXPECT_NE(host.out.find("Processor online count:"), std::string::npos);
    RUN_RESULT packs = vbm({"list", "extpacks"});
    // Searched and not compared whole, because the banner precedes this answer too.
    EXPECT_NE(packs.out.find("Extension Packs: 0\n"), std::string::npos);
    EXPECT_EQ(packs.out.find("VBoxVRDP"), std::string::npos);
}

// A caller learns the reason of a failed start from the VM's log, so the marker has to be there as
// well as on stderr.
TEST_F(VboxSim, StartFailuresLeaveTheirMarkerInTheLog) {
    for (const char* marker : {"VERR_NO_MEMORY", "VERR_VMX_MSR_LOCKED_OR_DISABLED",
                               "VERR_SVM_IN_USE", "VERR_VMX_NO_VMX"}) {
        const std::string vm = std::string("tavro_") + marker;
        write_home_file("vboxsim-faults", std::string("start-failure ") + marker + "\n");
        create_vm(vm);
        RUN_RESULT r = vbm({"startvm", vm, "--type", "headless"});
        EXPECT_EQ(r.status, 1) << marker;
        // The waiting line is printed before the failure, and the line of success must not follow
        // it.
        EXPECT_EQ(r.out, "Waiting for VM \"" + vm + "\" to power on...\n");
        EXPECT_NE(r.err.find(std::string("(") + marker + ")"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("NS_ERROR_FAILURE (0x80004005)"), std::string::npos);
        std::string log = vm_log(vm);
        // The VM process did start and write its log before it gave up, unlike the start that
        // fails as "terminated".
        EXPECT_NE(log.find("Process ID: "), std::string::npos);
        EXPECT_NE(log.find(std::string("Power up failed (vrc=") + marker), std::string::npos);
        EXPECT_EQ(state(vm), "poweroff");
    }
}

TEST_F(VboxSim, MachineFaultsChangeHowTheVmBehaves) {
    // The start reports success, but the state stays at starting, which a caller can tell just by
    // watching it over time.
    write_home_file("vboxsim-faults", "never-running\n");
    create_vm("tavro_never");
    start_vm("tavro_never");
    EXPECT_GT(vm_pid("tavro_never"), 0);
    // Half a real second is about 10 simulated ones, time enough for a normal VM to be running.
    sleep_real(0.5);
    EXPECT_EQ(state("tavro_never"), "starting");
    EXPECT_EQ(vbm({"controlvm", "tavro_never", "poweroff"}).status, 0);
    EXPECT_EQ(state("tavro_never"), "poweroff");

    // A word after the rule names the state to stay in, in place of starting.
    write_home_file("vboxsim-faults", "never-running restoring\n");
    start_vm("tavro_never");
    sleep_real(0.5);
    EXPECT_EQ(state("tavro_never"), "restoring");
    EXPECT_EQ(vbm({"controlvm", "tavro_never", "poweroff"}).status, 0);
    EXPECT_EQ(state("tavro_never"), "poweroff");

    write_home_file("vboxsim-faults", "ignore-poweroff\noom-after 4\n");
    create_vm("tavro_stubborn");
    start_vm("tavro_stubborn");
    // The command claims success while the VM runs on, so an exit code of 0 does not prove that a
    // VM is off. TearDown kills this one.
    EXPECT_EQ(vbm({"controlvm", "tavro_stubborn", "poweroff"}).status, 0);
    EXPECT_EQ(state("tavro_stubborn"), "running");
    EXPECT_TRUE(process_running(vm_pid("tavro_stubborn")));
    // The second rule of the same file acts in the same VM: the guest reports that its memory ran
    // out.
    EXPECT_TRUE(wait_log("tavro_stubborn", "VMMDev: Guest Log: EXIT_OUT_OF_MEMORY"));
}

TEST_F(VboxSim, FloodPrintsFillerBeforeTheAnswer) {
    // Three million bytes are far more than a pipe holds, so a caller that does not read while the
    // tool runs would block it.
    write_home_file("vboxsim-faults", "flood list/hostinfo 3000000 1\n");
    RUN_RESULT flooded = vbm({"list", "hostinfo"});
    EXPECT_EQ(flooded.status, 0);
    size_t answer = flooded.out.find("Host Information:");
    // The answer starts right after the filler, so the filler has exactly the length that the rule
    // asks for.
    EXPECT_EQ(answer, 3000000u);
    EXPECT_EQ(flooded.out.compare(0, 17, "vboxsim: flood of"), 0);
    RUN_RESULT plain = vbm({"list", "hostinfo"});
    EXPECT_EQ(plain.out.find("Host Information:"), 0u) << "the single flood is used up";
}

TEST_F(VboxSim, StateWordRuleLiesAboutARunningVm) {
    const std::string vm = "tavro_words";
    // The rule gives the false word, the guest seconds before it starts and the number of answers
    // that carry it.
    write_home_file("vboxsim-faults", "state-word onlinesnapshotting 2 3\n");
    create_vm(vm);
    start_vm(vm);
    ASSERT_TRUE(wait_state(vm, "running"));
    // Not before the guest has run two seconds; then three times; then the truth.
    while (progress(vm) < 2.5) sleep_real(0.02);
    // The time was watched through the progress file and not through state(), because each state()
    // call from here on uses up one of the three false answers.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(state(vm), "onlinesnapshotting") << i;
    EXPECT_EQ(state(vm), "running");
    // The false word changed the answers alone; the VM itself ran on undisturbed.
    EXPECT_TRUE(process_running(vm_pid(vm)));
    ASSERT_EQ(vbm({"controlvm", vm, "poweroff"}).status, 0);
    EXPECT_EQ(state(vm), "poweroff");
}

TEST_F(VboxSim, GuestLogTextAndChatter) {
    const std::string vm = "tavro_chatty";
    // The doubled backslashes put the escapes themselves into the file, and the tool turns them
    // into a carriage return, an escape byte and a zero byte. The burst adds three lines of
    // chatter.
    write_home_file("vboxsim-guest", "log-interval 1\nlog-text a\\rb\\x1bc\\x00d\nlog-burst 3\n");
    create_vm(vm);
    start_vm(vm);
    EXPECT_TRUE(wait_log(vm, "vboxsim: chatter 3 of 3\n"));
    // The text holds a zero byte, so its length of 27 has to be given: 19 for the prefix and 8 for
    // the rest. The literal is split because the c would otherwise be read as a third hex digit of
    // \x1b.
    EXPECT_NE(vm_log(vm).find(std::string("VMMDev: Guest Log: a\rb\x1b"
                                          "c\0d\n",
                                          27)),
              std::string::npos);
    ASSERT_EQ(vbm({"controlvm", vm, "poweroff"}).status, 0);
}

TEST_F(VboxSim, VmProcessEndsWhenItsFolderVanishes) {
    const std::string vm = "tavro_orphan";
    create_vm(vm);
    start_vm(vm);
    // Read before the folder is deleted, since the pid stands in the log inside it.
    int pid = vm_pid(vm);
    // A paused VM is the harder case: its guest does nothing, yet the process still has to notice
    // that its folder is gone.
    ASSERT_EQ(vbm({"controlvm", vm, "pause"}).status, 0);
    // Removed outside the tool, as a clean-up of the whole folder would do it, so no command tells
    // the process to end.
    std::string command = "rm -rf " + shell_word(slot_ + "/" + vm);
    ASSERT_EQ(system(command.c_str()), 0);
    double deadline = real_now() + 10;
    while (process_running(pid) && real_now() < deadline) sleep_real(0.05);
    EXPECT_FALSE(process_running(pid)) << "even a paused VM process must not outlive its files";
}

// ------------------------------------------------------------------ concurrency

TEST_F(VboxSim, ConcurrentCallsKeepTheRegistryWhole) {
    // Eight threads each create and change a machine of their own in the same registry; a write
    // that overwrites another's would lose an entry.
    const int count = 8;
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([this, i] {
            std::string vm = "tavro_many_" + std::to_string(i);
            RUN_RESULT r = vbm({"createvm", "--name", vm, "--basefolder", slot_, "--register"});
            EXPECT_EQ(r.status, 0) << r.all();
            EXPECT_EQ(vbm({"modifyvm", vm, "--memory", std::to_string(100 + i)}).status, 0);
        });
    }
    for (auto& t : threads) t.join();
    RUN_RESULT list = vbm({"list", "vms"});
    // One line per machine: a lost registration shows as a smaller count.
    EXPECT_EQ(split_lines(list.out).size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        RUN_RESULT info =
            vbm({"showvminfo", "tavro_many_" + std::to_string(i), "--machinereadable"});
        // Each machine got another size, from 100 to 107, so a setting that ended up in the wrong
        // machine shows as well.
        EXPECT_NE(info.out.find("memory=" + std::to_string(100 + i) + "\n"), std::string::npos);
    }
}

}  // namespace
