// kelvorn-try against the simulator: what it prints, in order, and how it ends.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell_word.h"
#include "task_log.h"

namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode, so bytes come back unchanged. A file that can't be opened
// gives an empty string and no error, which lets the interrupt test poll an output file that may
// not exist yet.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives each test a temporary directory of its own, holding a small image file and a job, and a
// scratch path for kelvorn-try to work in. The helpers run the simulator's VBoxManage and
// kelvorn-try through the shell, keep their output in files under that directory and read it back
// as strings.
class KelvornTryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so pattern holds the real directory name
        // only after the call. A failed ASSERT here skips the test body, but googletest still runs
        // TearDown.
        std::string pattern = (fs::temp_directory_path() / "kelvorn_try_XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        base = pattern;
        // The space in the name makes every command that passes the image on quote it properly.
        image = base + "/app image.vdi";
        // The temporary stream closes at the end of this statement, so the text is written out
        // before utime sets the date. A later write would move the date to now.
        std::ofstream(image) << "disk image\n";
        // An image dated at the epoch keeps the first checkpoint's random
        // offset small (the copy in the slot keeps the date).
        struct utimbuf epoch = {0, 0};
        ASSERT_EQ(utime(image.c_str(), &epoch), 0);
        job = base + "/vbox_job.xml";
        // The job asks for 600, while the tests pass shorter values with --duration, so the two
        // can be told apart in the slot's copy.
        std::ofstream(job) << "<vbox_job>\n  <job_duration>600</job_duration>\n"
                              "  <minimum_checkpoint_interval>10</minimum_checkpoint_interval>\n"
                              "</vbox_job>\n";
        // A scratch path with what a shell or an XML file would take apart.
        scratch = base + "/try & <it> 'now'";
    }
    void TearDown() override {
        // No VM process outlives the test.
        std::string home = scratch + "/virtualbox-home";
        // vbox gives an empty string when the command fails, for example when the test made no
        // simulator home, and then there is nothing to loop over.
        for (const std::string& line : lines(vbox("list vms"))) {
            // A listed VM reads "name" {id}. The search runs from the right, so end is the index
            // of the closing quote; for "ab" {1} it is 3, and substr(1, 2) gives ab.
            size_t end = line.rfind("\" {");
            if (line.size() > 1 && line[0] == '"' && end != std::string::npos)
                vbox("controlvm " + shell_word(line.substr(1, end - 1)) + " poweroff");
        }
        // A failed test leaves its directory behind, with the logs and outputs needed to look into
        // it.
        if (!HasFailure()) fs::remove_all(base);
    }

    // Splits at newlines without keeping them. Empty text gives no lines, so the size of the
    // result counts the VMs in a listing.
    std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) out.push_back(line);
        return out;
    }
    // Uses the simulator home inside the scratch directory, where the runs made with --simulate
    // keep their VMs.
    std::string vbox(const std::string& args) {
        return vbox_in(scratch + "/virtualbox-home", args);
    }
    // The two variables are set for this one command only and override what the test process has
    // in its environment. Standard output and standard error go to the same file, which each call
    // overwrites.
    std::string vbox_in(const std::string& home, const std::string& args) {
        std::string out = base + "/vbox.out";
        std::string command = "VBOX_USER_HOME=" + shell_word(home) + " HOME=" + shell_word(home) +
                              " " + shell_word(std::string(VBOXSIM_DIR) + "/VBoxManage") + " -q " +
                              args + " >" + shell_word(out) + " 2>&1";
        // An empty result can mean an empty listing or a command that failed; callers see no
        // difference.
        if (system(command.c_str()) != 0) return "";
        return slurp(out);
    }
    // Runs kelvorn-try; its status and standard output (stderr apart).
    int run(const std::vector<std::string>& args, std::string* out, std::string* err = nullptr) {
        // Each argument is quoted as a shell word of its own, since the paths hold spaces, an
        // ampersand, angle brackets and single quotes.
        std::string command = shell_word(KELVORN_TRY_PATH);
        for (const auto& a : args) command += " " + shell_word(a);
        command += " >" + shell_word(base + "/out.txt") + " 2>" + shell_word(base + "/err.txt");
        // system returns a wait status, not an exit code. It is decoded below, and -1 stands for
        // anything but a normal exit, so it can't be mistaken for a status from 0 to 255.
        int raw = system(command.c_str());
        *out = slurp(base + "/out.txt");
        if (err) *err = slurp(base + "/err.txt");
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    // Checks that the lines come in this order in the text, each once at least.
    void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
        // Each search starts where the last match ended, so a part listed twice must occur twice.
        // Other text may stand between the parts. A missing part is reported and leaves the offset
        // alone, so the parts after it are still checked.
        size_t at = 0;
        for (const auto& p : parts) {
            size_t found = text.find(p, at);
            EXPECT_NE(found, std::string::npos) << "'" << p << "' after offset " << at << "\n"
                                                << text;
            if (found != std::string::npos) at = found + p.size();
        }
    }

    std::string base, image, job, scratch;
};

// One run to the end, with a suspend and resume on the way. The status is 0 only if the task
// itself finished well.
TEST_F(KelvornTryTest, FinishedRunShowsWhatTheClientSaw) {
    std::string out;
    int status = run({"--image", image, "--job", job, "--simulate", "--speedup", "20", "--duration",
                      "40", "--suspend-at", "12:5", "--checkpoint-period", "10", "--dir", scratch},
                     &out);
    EXPECT_EQ(status, 0) << out;
    expect_in_order(
        out, {"== slot directory:     " + scratch + "/slot\n", "] task started (pid ",
              "] client: suspend\n", "] client: resume\n",
              "] progress: ", "] checkpoint: taken at elapsed time ", "] progress: 100.00% done",
              "] task ended: status=0\n", "== the task ended: finished (0)\n", "== exit status 0\n",
              "== logs: the task's " + scratch + "/slot/stderr.txt\n"});
    EXPECT_EQ(out.find("temporary exit"), std::string::npos) << out;
    // The job in the slot runs for the time asked; the packager's files are
    // left as they were, though the finished task deleted its disk.
    EXPECT_NE(slurp(scratch + "/slot/vbox_job.xml").find("<job_duration>40</job_duration>"),
              std::string::npos);
    // The duration of 40 goes into the slot's copy of the job; the file the packager gave still
    // says 600.
    EXPECT_NE(slurp(job).find("<job_duration>600</job_duration>"), std::string::npos);
    EXPECT_FALSE(fs::exists(scratch + "/slot/vm_image.vdi"));
    EXPECT_EQ(slurp(image), "disk image\n");
    // The finished task took its VM out of the simulator.
    EXPECT_EQ(vbox("list vms"), "");
}

// The quit at 8 comes before the 25 the job runs for, so the first run ends in a temporary exit
// and the second finishes. The task asks for a retry in 86400 s, but --restart-after makes the
// client start it again after 30.
TEST_F(KelvornTryTest, QuitAndRestartRehearsesTheClient) {
    std::string out;
    int status = run({"--image", image, "--job", job, "--simulate", "--speedup", "20", "--duration",
                      "25", "--quit-at", "8", "--restart-after", "30", "--dir", scratch},
                     &out);
    EXPECT_EQ(status, 0) << out;
    expect_in_order(out, {"] client: quit\n", "] task ended: status=0\n",
                          "] temporary exit: retry in 86400 s\n",
                          "== the client starts the task again in 30 s\n", "] task started (pid ",
                          "] task ended: status=0\n", "== the task ended: finished (0)\n",
                          "   (2 runs of the task in this slot)\n", "== exit status 0\n",
                          "the client's " + scratch + "/transcript.1.txt\n",
                          "the client's " + scratch + "/transcript.2.txt\n"});
    std::vector<triage::RUN> runs;
    ASSERT_TRUE(triage::read_task_log(scratch + "/slot/stderr.txt", runs, nullptr));
    // Fatal, because the next lines index both runs. Both are in one log, as the second run uses
    // the same slot and adds to it.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].end.kind, triage::EndKind::temporary_exit);
    EXPECT_EQ(runs[1].end.kind, triage::EndKind::finished);
}

TEST_F(KelvornTryTest, FailedTaskGivesItsStatusAndMeaning) {
    std::string guest = base + "/guest";
    // The guest stops after 5 of the 60 asked for, so the VM ends before the job's time is up.
    // That gives status 194, which kelvorn-try passes on as its own.
    std::ofstream(guest) << "run-for 5\n";
    std::string out;
    int status = run({"--image", image, "--job", job, "--simulate", "--speedup", "20", "--guest",
                      guest, "--duration", "60", "--dir", scratch},
                     &out);
    EXPECT_EQ(status, 194) << out;
    expect_in_order(out,
                    {"] task ended: status=194\n", "== the task ended: premature shutdown (194)\n",
                     "   the VM stopped before the job's time was up; the task failed\n",
                     "== exit status 194\n", "VirtualBox's " + scratch + "/slot/VBox.log\n"});
}

// Ctrl-C is passed on as the client's quit: the task powers its VM off and
// takes its temporary exit, and kelvorn-try waits for that end and says
// whether the VM still runs.
TEST_F(KelvornTryTest, InterruptIsTheClientsQuit) {
    std::string out_path = base + "/out.txt";
    // Forks directly instead of calling run, which would block until the end. With no shell
    // between, pid is kelvorn-try itself and the signal reaches it.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Both streams share one file, so the messages can be checked in order whichever stream
        // they were written to.
        dup2(fd, 1);
        dup2(fd, 2);
        execl(KELVORN_TRY_PATH, KELVORN_TRY_PATH, "--image", image.c_str(), "--job", job.c_str(),
              "--simulate", "--speedup", "20", "--dir", scratch.c_str(),
              static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit leaves without running the test process's exit
        // handlers or flushing its copied buffers a second time.
        _exit(127);
    }
    // Interrupted once the VM runs and reports progress.
    bool running = false;
    // Waits at most about 60 s, 6000 rounds of 10 ms, and stops as soon as a progress line shows
    // up.
    for (int i = 0; i < 6000 && !running; ++i) {
        running = slurp(out_path).find("] progress: ") != std::string::npos;
        if (!running) usleep(10000);
    }
    // The signal and the wait come before the assertions, so the child is ended and reaped even
    // when no progress was seen.
    kill(pid, SIGINT);
    int raw = 0;
    waitpid(pid, &raw, 0);
    std::string out = slurp(out_path);
    ASSERT_TRUE(running) << out;
    ASSERT_TRUE(WIFEXITED(raw)) << out;
    EXPECT_EQ(WEXITSTATUS(raw), 0) << out;
    expect_in_order(out, {"== interrupted: the client tells the task to quit", "] client: quit\n",
                          "] task ended: status=0\n", "] temporary exit: retry in 86400 s\n",
                          "== exit status 0\n", "== the VM tavro_", " is not running\n"});
    EXPECT_EQ(out.find("stops the task"), std::string::npos) << out;
    // The VM is kept, powered off, for the task's next run.
    EXPECT_EQ(lines(vbox("list vms")).size(), 1u) << out;
    EXPECT_EQ(vbox("list runningvms"), "") << out;
}

// A VirtualBox shared by two tries, as on a packager's machine: each try
// names its own VM, so the second, which ends for good, leaves the first's VM
// (kept by its temporary exit) alone.
TEST_F(KelvornTryTest, EachTryNamesItsOwnVm) {
    // One simulator home for both tries, outside their own directories, so that the VMs of both
    // land in the same list.
    std::string home = base + "/shared-home";
    fs::create_directories(home);
    std::string path = std::string(VBOXSIM_DIR) + ":" + (getenv("PATH") ? getenv("PATH") : "");
    // These tries run without --simulate, so VBoxManage is found through PATH, where the
    // simulator's directory now comes first. The speedup goes through the environment because
    // --speedup is refused without --simulate.
    setenv("PATH", path.c_str(), 1);
    setenv("VBOX_USER_HOME", home.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    setenv("KELVORN_TEST_SPEEDUP", "20", 1);
    std::string first_out, second_out;
    // Quits at 8 of 60 with no restart asked for, so this try stops at its temporary exit and its
    // VM stays registered.
    int first = run({"--image", image, "--job", job, "--program", KELVORN_TRY_TESTCLOCK_PATH,
                     "--duration", "60", "--quit-at", "8", "--dir", base + "/first try"},
                    &first_out);
    int second = run({"--image", image, "--job", job, "--program", KELVORN_TRY_TESTCLOCK_PATH,
                      "--duration", "15", "--dir", base + "/second try"},
                     &second_out);
    // Taken after both tries and before the power-offs, for the checks further down. The power-off
    // is done here because TearDown looks only in the scratch directory's home, and before the
    // assertions so that a fatal one can't skip it.
    std::string vms = vbox_in(home, "list vms");
    for (const std::string& line : lines(vms)) {
        size_t end = line.rfind("\" {");
        if (line.size() > 1 && line[0] == '"' && end != std::string::npos)
            vbox_in(home, "controlvm " + shell_word(line.substr(1, end - 1)) + " poweroff");
    }
    EXPECT_EQ(first, 0) << first_out;
    EXPECT_NE(first_out.find("] temporary exit: retry in 86400 s\n"), std::string::npos)
        << first_out;
    EXPECT_EQ(second, 0) << second_out;
    EXPECT_NE(second_out.find("== the task ended: finished (0)\n"), std::string::npos)
        << second_out;
    auto name_of = [&](const std::string& out) {
        // The label is 23 characters long, spaces included, and the name runs from there to the
        // end of the line. Without the label both names would be empty, hence equal, and the check
        // below would fail.
        size_t at = out.find("== result name:        ");
        return at == std::string::npos ? std::string()
                                       : out.substr(at + 23, out.find('\n', at) - at - 23);
    };
    EXPECT_NE(name_of(first_out), name_of(second_out)) << first_out << second_out;
    // The first try's VM is the one still registered.
    ASSERT_EQ(lines(vms).size(), 1u) << vms << second_out;
    size_t vm_at = first_out.find("== the VM tavro_");
    ASSERT_NE(vm_at, std::string::npos) << first_out;
    // "== the VM " is 10 characters, so the name starts at vm_at + 10. It is 22 long: the 6 of
    // tavro_ and 16 more. The quotes around it make the match cover the whole name in the list.
    EXPECT_NE(vms.find("\"" + first_out.substr(vm_at + 10, 22) + "\""), std::string::npos)
        << vms << first_out;
}

// The verdict follows the exit status, whatever the log seems to say: here a
// program whose log reads as a finish but which ends with 194.
TEST_F(KelvornTryTest, VerdictFollowsTheExitStatus) {
    std::string program = base + "/misleading";
    // The script writes its log in its working directory: a starting line with date and time, then
    // a finish line with the time alone, both carrying its process id. The stream closes with the
    // statement, so the file isn't open for writing when it is run.
    std::ofstream(program) << "#!/bin/sh\n"
                              "t=$(date '+%Y-%m-%d %H:%M:%S')\n"
                              "echo \"$t ($$): kelvorn (7.3.1): starting\" >> stderr.txt\n"
                              "echo \"$(date +%H:%M:%S) ($$): called tavro_finish(0)\" >> "
                              "stderr.txt\n"
                              "exit 194\n";
    // A file made by ofstream has no execute permission, so the owner is given it here.
    fs::permissions(program, fs::perms::owner_all);
    std::string out;
    int status = run({"--image", image, "--job", job, "--simulate", "--speedup", "20", "--program",
                      program, "--dir", scratch},
                     &out);
    EXPECT_EQ(status, 194) << out;
    expect_in_order(out, {"] task ended: status=194\n",
                          "== the task ended with exit status 194; its log's last end "
                          "(finished (0)) says otherwise",
                          "== exit status 194\n"});
    // Neither the usual finish line nor a word of success may appear, even though the log's last
    // end reads as finished (0).
    EXPECT_EQ(out.find("== the task ended: finished"), std::string::npos) << out;
    EXPECT_EQ(out.find("succeeded"), std::string::npos) << out;
}

struct RefusalCase {
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    std::vector<std::string> args;  // IMAGE, JOB and DIR stand for the test's files
    const char* message;
};

class KelvornTryRefusalTest : public KelvornTryTest,
                              public ::testing::WithParamInterface<RefusalCase> {};

// A refused command line gives status 2, puts its reason on standard error and starts no task.
TEST_P(KelvornTryRefusalTest, RefusesAndRunsNothing) {
    std::vector<std::string> args;
    fs::create_directories(base + "/full");
    // One file makes the directory non-empty. The same directory serves two cases: as an image
    // that isn't a file, and as a scratch directory already in use.
    std::ofstream(base + "/full/something") << "x";
    for (const std::string& a : GetParam().args) {
        // The parameters are built before any fixture exists, so they can't hold real paths. The
        // placeholder words are swapped for them here, and other arguments pass unchanged.
        args.push_back(a == "IMAGE" ? image : a == "JOB" ? job : a == "FULL" ? base + "/full" : a);
    }
    std::string out, err;
    EXPECT_EQ(run(args, &out, &err), 2) << out << err;
    EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
    EXPECT_EQ(out.find("task started"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, KelvornTryRefusalTest,
    ::testing::Values(
        RefusalCase{"no_image", {"--job", "JOB", "--simulate"}, "--image is required"},
        RefusalCase{"no_job", {"--image", "IMAGE"}, "--job is required"},
        RefusalCase{"speedup_without_simulator",
                    {"--image", "IMAGE", "--job", "JOB", "--speedup", "5"},
                    "--speedup and --guest need --simulate"},
        RefusalCase{"bad_number",
                    {"--image", "IMAGE", "--job", "JOB", "--simulate", "--quit-at", "soon"},
                    "--quit-at needs a number"},
        RefusalCase{"unknown_option",
                    {"--image", "IMAGE", "--job", "JOB", "--fast"},
                    "unknown option '--fast'"},
        RefusalCase{"missing_job",
                    {"--image", "IMAGE", "--job", "/nonexistent/job.xml"},
                    "can't read the job"},
        RefusalCase{"image_is_a_directory",
                    {"--image", "FULL", "--job", "JOB", "--simulate"},
                    "is no disk image file"},
        RefusalCase{"scratch_not_empty",
                    {"--image", "IMAGE", "--job", "JOB", "--simulate", "--dir", "FULL"},
                    "must be a new or empty directory"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

}  // namespace
