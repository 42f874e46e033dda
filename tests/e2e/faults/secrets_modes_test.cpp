// What the task writes: no secret outside the guest hand-off, and no file
// or directory more open than it should be.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fault_harness.h"

namespace {

// Runs the task with known secrets or known file modes and then inspects what it left on disk. The
// secrets test plants three marker strings through the client's options, lets the run end in one
// of several ways, and searches the files below the slot and home directories for them. The modes
// test runs one task under a strict umask, catches the lock file while the task is still alive,
// and compares the slot's files with a list taken before the start to find those the run made.
const char kAuthenticator[] = "auth7Zq9KelvornSecret";
const char kHttpPassword[] = "httpPw'$(x)Secret";
const char kSocksPassword[] = "socksPw`y`Secret";

// One way for a run to end. The name becomes the suffix of the test's name, so it has to be unique
// and made of letters, digits and underscores; options go to the client and task_args to the task.
struct SECRET_CASE {
    const char* name;
    const char* job;
    std::vector<std::string> options;
    std::vector<std::string> task_args;
    const char* faults;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it the
// struct would be shown as raw bytes.
void PrintTo(const SECRET_CASE& c, std::ostream* os) {
    *os << c.name;
}

class SecretsTest : public FaultTest, public ::testing::WithParamInterface<SECRET_CASE> {};

// Files that carry the secrets by design: the client's own init data, the
// floppy image that hands it to the guest, the simulator's record of what
// its guest took from the floppy.
bool carries_secrets_by_design(const std::string& path) {
    std::string name = path.substr(path.rfind('/') + 1);
    // The floppy image is matched by its first 9 characters, the length of "vm_floppy", so that
    // whatever follows in the name does not matter.
    return name == "init_data.xml" || name.compare(0, 9, "vm_floppy") == 0 ||
           name == "vboxsim-floppy-received";
}

TEST_P(SecretsTest, SecretsStayOutOfEveryFileTheTaskWrites) {
    const SECRET_CASE& c = GetParam();
    write_job(c.job);
    if (c.faults[0] != '\0') write_home_file("vboxsim-faults", c.faults);
    std::string proxy = base_dir + "/proxy_info.xml";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the client reads it.
    std::ofstream(proxy) << "<proxy_info>\n<use_http_proxy/>\n<use_http_auth/>\n"
                            "<http_server_name>proxy.lan</http_server_name>\n"
                            "<http_server_port>3128</http_server_port>\n"
                            "<http_user_name>ann</http_user_name>\n"
                         << "<http_user_passwd>" << kHttpPassword << "</http_user_passwd>\n"
                         << "<socks_server_name>socks.lan</socks_server_name>\n"
                            "<socks5_user_name>bo</socks5_user_name>\n"
                         << "<socks5_user_passwd>" << kSocksPassword
                         << "</socks5_user_passwd>\n</proxy_info>\n";
    // The authenticator goes in as a single setting, the two passwords inside the proxy_info
    // block.
    std::vector<std::string> options = {"--set", std::string("authenticator=") + kAuthenticator,
                                        "--block", "proxy_info=" + proxy};
    options.insert(options.end(), c.options.begin(), c.options.end());
    TASK_RESULT r = run_task(options, c.task_args);
    ASSERT_NE(r.log, "<missing>");
    // The secrets did reach the task.
    ASSERT_NE(read_slot_file("init_data.xml").find(kHttpPassword), std::string::npos);

    std::vector<std::string> files = files_below(slot_dir);
    std::vector<std::string> home = files_below(home_dir);
    files.insert(files.end(), home.begin(), home.end());
    int scanned = 0;
    for (const std::string& path : files) {
        if (carries_secrets_by_design(path)) continue;
        scanned++;
        std::istringstream in(read_whole_file(path));
        std::string line;
        while (std::getline(in, line)) {
            // None of the secrets contains a line break, so searching line by line cannot cut one
            // in two, and a failure shows just the line concerned.
            for (const char* secret : {kAuthenticator, kHttpPassword, kSocksPassword}) {
                EXPECT_EQ(line.find(secret), std::string::npos) << path << ": " << line;
            }
        }
    }
    // Guards against an empty pass: with no files listed, the loop above would check nothing and
    // still succeed.
    EXPECT_GT(scanned, 3);
}

// Two runs are ended by the client, with an abort and a quit, and two by a simulated fault, one at
// storageattach and one while the job still has most of its 600 to go.
INSTANTIATE_TEST_SUITE_P(
    Runs, SecretsTest,
    ::testing::Values(
        SECRET_CASE{"init_data_to_guest_then_abort",
                    "<job_duration>60</job_duration><enable_floppyio/><enable_shared_directory/>",
                    {"--at", "15:abort"},
                    {},
                    ""},
        SECRET_CASE{"key_form_to_guest_then_quit",
                    "<job_duration>60</job_duration><enable_floppyio/>"
                    "<enable_vesk_dataformat/><enable_network/><pf_guest_port>80</pf_guest_port>",
                    {"--at", "15:quit"},
                    {"--trickle", "5"},
                    ""},
        SECRET_CASE{"launch_failure_dumps_the_logs",
                    "<job_duration>60</job_duration><enable_floppyio/>",
                    {},
                    {},
                    "fail storageattach efail\n"},
        SECRET_CASE{"premature_shutdown_dumps_the_logs",
                    "<job_duration>600</job_duration><enable_floppyio/>",
                    {},
                    {},
                    "oom-after 20\n"}),
    [](const ::testing::TestParamInfo<SECRET_CASE>& info) { return info.param.name; });

class FileModesTest : public FaultTest {};

mode_t mode_of(const std::string& path) {
    struct stat info;
    // 07777 stands for a missing file. It has all the permission bits set, so it also fails each
    // of the mode checks below. lstat judges a symbolic link itself, not its target.
    if (lstat(path.c_str(), &info) != 0) return 07777;
    return info.st_mode & 07777;
}

TEST_F(FileModesTest, CreatedFilesAreNoWiderThanTheirModes) {
    // The task inherits this mask, so it has to be set before the client starts. It turns 0666
    // into 0640, and would turn a plain mkdir with 0771 into 0750.
    const mode_t mask = 027;
    mode_t old_mask = umask(mask);
    write_job(
        "<job_duration>40</job_duration><minimum_checkpoint_interval>10"
        "</minimum_checkpoint_interval><enable_floppyio/><enable_shared_directory/>"
        "<enable_network/><pf_guest_port>80</pf_guest_port><copy_to_shared>private.txt"
        "</copy_to_shared><copy_to_shared>tool.sh</copy_to_shared>");
    write_slot_file("private.txt", "only for me\n");
    // chmod ignores the mask. Neither 0600 nor the 0750 below equals the 0640 of an ordinary new
    // file, so a copy that lost its source's mode would show.
    ASSERT_EQ(chmod((slot_dir + "/private.txt").c_str(), 0600), 0);
    write_slot_file("tool.sh", "#!/bin/sh\n");
    ASSERT_EQ(chmod((slot_dir + "/tool.sh").c_str(), 0750), 0);
    std::vector<std::string> before = files_below(slot_dir);
    RUNNING_CLIENT client =
        start_client(slot_dir, {"--checkpoint-period", "10"}, {"--trickle", "10"});
    // The lock file lives only while the task runs.
    mode_t lock_mode = 07777;
    wait_until(
        [&] {
            // Each poll overwrites the value, so it ends as the mode that stopped the wait, or
            // stays 07777 if the lock file was never seen.
            lock_mode = mode_of(slot_dir + "/tavro_lockfile");
            return lock_mode != 07777;
        },
        20);
    TASK_RESULT r = wait_client(client);
    umask(old_mask);
    EXPECT_EQ(r.status, 0) << r.log;

    // The shared directory is made with 0771 whatever the mask.
    EXPECT_EQ(mode_of(slot_dir + "/shared"), 0771u);
    // Copies keep the mode of their source.
    EXPECT_EQ(mode_of(slot_dir + "/shared/private.txt"), 0600u);
    EXPECT_EQ(mode_of(slot_dir + "/shared/tool.sh"), 0750u);
    // The lock file: 0664 under the mask.
    EXPECT_EQ(lock_mode, 0664u & ~mask);

    // Every other file the task made: plain data files under the mask, no
    // execute bit, nothing for others.
    int checked = 0;
    for (const std::string& path : files_below(slot_dir)) {
        bool existed = false;
        for (const std::string& old : before) existed = existed || old == path;
        std::string name = path.substr(path.rfind('/') + 1);
        // Files from before the start and the client's init_data.xml are not the task's work; the
        // shared directory and the lock file have their own checks above.
        if (existed || path.find("/shared/") != std::string::npos || name == "tavro_lockfile" ||
            name == "init_data.xml") {
            continue;
        }
        checked++;
        // Keeps only the bits beyond 0640: 0600 leaves 0 and passes, 0644 leaves 0004 and 0750
        // leaves 0110, and both fail.
        EXPECT_EQ(mode_of(path) & ~(0666u & ~mask), 0u)
            << path << " has mode " << std::oct << mode_of(path);
    }
    EXPECT_GT(checked, 4);
}

}  // namespace
