// The command: files and directories in, one table (and a page) out.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell_word.h"

namespace {

namespace fs = std::filesystem;

// The newline is part of the result, so calls can be joined with + into a whole log. This form
// carries the full date, the one below just the time of day.
std::string S(const std::string& text) {
    return "2026-12-22 10:00:00 (100): " + text + "\n";
}
std::string R(const std::string& text) {
    return "10:00:05 (100): " + text + "\n";
}

class TriageCliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place with the name it made, so it needs a writable
        // buffer, and pattern is copied to dir after the call.
        std::string pattern = (fs::temp_directory_path() / "kelvorn_triage_XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    // The name may hold subdirectories, which are made first. A failed assertion here ends this
    // helper but not the calling test.
    void write(const std::string& name, const std::string& text) {
        fs::create_directories(fs::path(dir + "/" + name).parent_path());
        std::ofstream out(dir + "/" + name, std::ios::binary);
        out << text;
        ASSERT_TRUE(out.good());
    }
    // A file that cannot be opened reads as an empty string.
    std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Runs the command with the arguments; its output.
    std::string run(const std::vector<std::string>& args, int* status) {
        std::string out = dir + "/out.txt";
        // system hands the line to a shell, so the program path, the arguments and the output file
        // each go through shell_word. Error output joins the same file, where the usage text can
        // be found whichever stream it went to.
        std::string command = shell_word(TRIAGE_PATH);
        for (const std::string& arg : args) command += " " + shell_word(arg);
        command += " >" + shell_word(out) + " 2>&1";
        // system gives a wait status, not an exit code. If the shell did not exit normally the
        // caller gets -1, which no test expects.
        int raw = system(command.c_str());
        *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return read(out);
    }
    std::string dir;
};

// The opening of one run. Each use starts another: b/stderr.txt below holds it twice and counts as
// two runs.
const std::string kStart =
    S("kelvorn (7.3.26085): starting") + S("Detected: VirtualBox 7.0.14r161095");

TEST_F(TriageCliTest, CountsTasksAndRunsFromDirectoriesAndFiles) {
    // Two tasks finished, one after a quit; one failed for good.
    write("results/a/stderr.txt", kStart + R("called tavro_finish(0)"));
    // The first run has no tavro_finish line, so it counts as a temporary exit without a reason.
    // The second finished, and that is what the task is counted by.
    write("results/b/stderr.txt",
          kStart + S("Successfully powered off VM.") + kStart + R("called tavro_finish(0)"));
    write("results/c/stderr.txt",
          kStart + S("VM Premature Shutdown Detected.") + R("called tavro_finish(194)"));
    // Not a task log by name: skipped inside a directory, read when named.
    write("results/c/stdout.txt", kStart + R("called tavro_finish(0)"));
    write("other/returned.log", kStart + R("called tavro_finish(205)"));
    // A pipe named like a log is not waited on.
    fs::create_directories(dir + "/results/d");
    // Opening a pipe for reading blocks until a writer comes, and none does here, so a command
    // that opened it would hang the test.
    ASSERT_EQ(mkfifo((dir + "/results/d/stderr.txt").c_str(), 0600), 0);
    // A link to a directory is not followed (it would count a task twice).
    fs::create_directory_symlink(dir + "/results/a", dir + "/results/link");

    int status = 0;
    std::string out = run({dir + "/results", dir + "/other/returned.log"}, &status);
    EXPECT_EQ(status, 0) << out;
    // The four are stderr.txt in a, b and c, plus returned.log. With two runs in b, that makes the
    // five runs below.
    EXPECT_NE(out.find("4 task logs read"), std::string::npos) << out;
    size_t by_run = out.find("By run (5 runs)");
    size_t by_task = out.find("By task, as its last run ended (4 tasks)");
    ASSERT_NE(by_task, std::string::npos) << out;
    ASSERT_NE(by_run, std::string::npos) << out;
    // This cut relies on the task table being printed before the run table.
    std::string tasks = out.substr(by_task, by_run - by_task);
    std::string runs = out.substr(by_run);
    // The leading blanks are part of the match and pin the count: a row of 12 would not pass for
    // 2.
    EXPECT_NE(tasks.find("        2  finished (0)"), std::string::npos) << tasks;
    EXPECT_NE(tasks.find("        1  premature shutdown (194)"), std::string::npos) << tasks;
    EXPECT_NE(tasks.find("        1  final error 205"), std::string::npos) << tasks;
    EXPECT_EQ(tasks.find("no reason"), std::string::npos) << tasks;
    EXPECT_NE(runs.find("        1  temporary exit, no reason (the client's quit)"),
              std::string::npos)
        << runs;
    // All five runs name this version, so a count of 2 shows that versions are counted per row:
    // the finished runs of a and b.
    EXPECT_NE(runs.find("VirtualBox:   7.0.14r161095 (2)"), std::string::npos) << runs;
    EXPECT_NE(runs.find("example:      " + dir + "/results/a/stderr.txt"), std::string::npos)
        << runs;
}

TEST_F(TriageCliTest, HtmlPageIsSelfContainedAndEscapesWhatLogsSay) {
    write("x/stderr.txt", S("kelvorn (7.3.26085): starting") +
                              S("Detected: VirtualBox 7.0<script>alert(1)</script>") +
                              S("WARNING: <img src=http://example.invalid/x>") +
                              R("called tavro_finish(0)"));
    write("y/stderr.txt", kStart + R("called tavro_finish(-108)"));
    int status = 0;
    std::string page_path = dir + "/report.html";
    std::string out = run({"--html", page_path, dir + "/x", dir + "/y"}, &status);
    ASSERT_EQ(status, 0) << out;
    std::string page = read(page_path);
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    // The bracket is left open so that a tag with attributes is caught too.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    // The log's text must still be shown in escaped form, not dropped.
    EXPECT_NE(page.find("&lt;script&gt;"), std::string::npos);
    // A chart per grouping, with a bar per way.
    size_t first = page.find("<svg");
    // The next search starts one past this hit, so it has to find a second chart.
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(page.find("<svg", first + 1), std::string::npos);
    EXPECT_NE(page.find("final error -108 (fopen() failed)"), std::string::npos);
    // The log's own src= has no quote after it, so its escaped text does not trip this check.
    EXPECT_EQ(page.find(" src=\""), std::string::npos);
}

TEST_F(TriageCliTest, RefusesBadCommandLines) {
    int status = 0;
    std::string out = run({}, &status);
    EXPECT_EQ(status, 2);
    EXPECT_NE(out.find("usage: kelvorn-triage"), std::string::npos);
    run({dir + "/missing"}, &status);
    EXPECT_EQ(status, 2);
    // The directory exists, so the unknown option alone must cause the refusal.
    run({"--bogus", dir}, &status);
    EXPECT_EQ(status, 2);
    out = run({"--help"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("--html OUT"), std::string::npos);
}

}  // namespace
