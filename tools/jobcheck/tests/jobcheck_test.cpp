/*
 * Runs the built jobcheck through the shell, as a user would, and compares its exit status and
 * both output streams with what is expected. Each test has a temporary directory of its own, puts
 * job files there with write() and then calls run(). That call leaves the program's output in out
 * and err, and the next run() overwrites them, so checks must come before it. Messages are looked
 * for as substrings, so other lines may be added to the output without breaking most checks.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "shell_word.h"

namespace {

class JobcheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "jobcheck_XXXXXX").string();
        char* made = mkdtemp(&pattern[0]);
        ASSERT_NE(made, nullptr);
        dir = made;
    }
    void TearDown() override {
        std::string command = "rm -rf " + shell_word(dir);
        if (system(command.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir;
    }

    // The name may lead into a subdirectory, which must exist already, because the stream creates
    // just the file. The stream is closed on return, so the contents are in place before run()
    // starts the program.
    void write(const std::string& name, const std::string& contents) {
        std::ofstream out(dir + "/" + name);
        out << contents;
    }
    static std::string slurp(const std::string& path) {
        std::ifstream in(path);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Runs jobcheck with the argument from the test directory; returns its
    // exit status and fills out and err.
    int run(const std::string& argument) {
        // KELVORN_JOBCHECK_PROGRAM: another build of it, such as a release artefact.
        const char* other = getenv("KELVORN_JOBCHECK_PROGRAM");
        // An empty variable counts as unset.
        std::string program = other && *other ? other : JOBCHECK_PATH;
        // The argument goes in unquoted, unlike the paths: "" therefore passes no argument at all,
        // and one with spaces would be split by the shell.
        std::string command = "cd " + shell_word(dir) + " && " + shell_word(program) + " " +
                              argument + " >" + shell_word(dir + "/.out") + " 2>" +
                              shell_word(dir + "/.err");
        int status = system(command.c_str());
        out = slurp(dir + "/.out");
        err = slurp(dir + "/.err");
        // A shell ended by a signal gives -1, which matches none of the statuses the tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string dir, out, err;
};

TEST_F(JobcheckTest, PrintsSettingsOfAGoodFile) {
    write("vbox_job.xml",
          "<vbox_job><os_name>Linux26_64</os_name><job_duration>3600</job_duration>"
          "<enable_floppyio/><pf_guest_port>80</pf_guest_port></vbox_job>");
    // With no argument jobcheck falls back to the current directory, which run() has made the
    // test's own.
    ASSERT_EQ(run(""), 0) << err;
    EXPECT_NE(out.find("os_name: Linux26_64\n"), std::string::npos) << out;
    EXPECT_NE(out.find("needs hardware acceleration"), std::string::npos);
    EXPECT_NE(out.find("job_duration: 3600.000000 seconds"), std::string::npos);
    EXPECT_NE(out.find("enable_floppyio: yes\n"), std::string::npos);
    EXPECT_NE(out.find("enable_network: no\n"), std::string::npos);
    EXPECT_NE(out.find("pf_guest_port: 80\n"), std::string::npos);
    // The file names no controller, so this checks a default.
    EXPECT_NE(out.find("vm_disk_controller_type: ide\n"), std::string::npos);
    EXPECT_EQ(err, "");
}

TEST_F(JobcheckTest, ReportsWhatTheWrapperWouldLog) {
    write("job.xml",
          "<vbox_job><foo>bar</foo><job_duration>soon</job_duration><enable_shared_directory/>"
          "<copy_to_shared>ok.txt</copy_to_shared><copy_to_shared>../x</copy_to_shared>"
          "</vbox_job>");
    // Unknown tags, a value that does not convert and a refused entry are all reported, yet the
    // status stays 0. "soon" leaves the duration at 0, hence "open-ended" below.
    ASSERT_EQ(run("job.xml"), 0) << err;
    for (const char* message :
         {" parse_job_file(): unexpected tag foo\n", " parse_job_file(): unexpected text bar\n",
          " parse_job_file(): unexpected tag /foo\n",
          " parse_job_file(): unexpected tag job_duration\n",
          " parse_job_file(): unexpected tag /job_duration\n",
          " refused to copy '../x' to the shared directory"}) {
        EXPECT_NE(err.find(message), std::string::npos) << message << "\n" << err;
    }
    EXPECT_NE(out.find("copy_to_shared: 'ok.txt'\n"), std::string::npos) << out;
    EXPECT_NE(out.find("copy_to_shared: '../x' (refused"), std::string::npos) << out;
    EXPECT_NE(out.find("open-ended"), std::string::npos);
}

TEST_F(JobcheckTest, RefusedFilesExitNonZero) {
    struct {
        const char* contents;  // null: no file
        const char* status;
    } cases[] = {
        {nullptr, "status -108"},
        {"<other/>", "status -112"},
        {"<vbox_job><job_duration>3</job_duration>", "status -112"},
    };
    for (const auto& c : cases) {
        // Takes away the previous case's file, so that the case with null contents finds none.
        unlink((dir + "/vbox_job.xml").c_str());
        if (c.contents) write("vbox_job.xml", c.contents);
        EXPECT_EQ(run("."), 1) << (c.contents ? c.contents : "missing");
        EXPECT_NE(out.find(c.status), std::string::npos) << out;
    }
    unlink((dir + "/vbox_job.xml").c_str());
    run(".");
    // The message has the bare file name because jobcheck enters the directory before it opens the
    // file.
    EXPECT_NE(err.find(" can't open job file vbox_job.xml\n"), std::string::npos) << err;
}

// jobcheck is started one level above the slot, where "../project" would lead out of the test
// directory. The link resolves only if it is followed from the slot.
TEST_F(JobcheckTest, FollowsSoftLinkFromTheSlot) {
    ASSERT_EQ(
        system(
            ("mkdir -p " + shell_word(dir + "/slot") + " " + shell_word(dir + "/project")).c_str()),
        0);
    write("project/job_17.xml", "<vbox_job><memory_size_mb>256</memory_size_mb></vbox_job>");
    write("slot/vbox_job.xml", "<soft_link>../project/job_17.xml</soft_link>\n");
    ASSERT_EQ(run("slot"), 0) << err;
    EXPECT_NE(out.find("memory_size_mb: 256\n"), std::string::npos) << out;
}

TEST_F(JobcheckTest, BadCommandLine) {
    EXPECT_EQ(run("--bogus"), 2);
    EXPECT_NE(err.find("usage: jobcheck"), std::string::npos);
    EXPECT_EQ(run("--help"), 0);
    EXPECT_NE(out.find("usage: jobcheck"), std::string::npos);
}

}  // namespace
