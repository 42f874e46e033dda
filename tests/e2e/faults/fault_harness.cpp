#include "fault_harness.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>

#include "vboxsim_calls.h"

namespace {

const char kShimName[] = "libkelvorn_fault_shim.so";

}  // namespace

std::string read_whole_file(const std::string& path) {
    // Plain reads: files under /proc vanish with their process, and a read
    // error then only ends the text.
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return "<missing>";
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
    fclose(f);
    return text;
}

bool process_alive(int pid) {
    if (pid <= 0) return false;
    if (kill(pid, 0) != 0) return errno == EPERM;
    // A zombie has ended.
    std::string stat = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

bool wait_until(const std::function<bool()>& done, double real_seconds) {
    // On the clock, not by counting rounds: a check that scans /proc can
    // take longer than the pause between rounds on a loaded machine.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(real_seconds));
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        usleep(10000);
    }
    return done();
}

std::vector<int> processes_with_home(const std::string& home) {
    std::vector<int> found;
    std::string wanted = "VBOX_USER_HOME=" + home;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* entry = readdir(proc)) {
        int pid = atoi(entry->d_name);
        if (pid <= 0 || pid == getpid()) continue;
        std::string environ = read_whole_file(std::string("/proc/") + entry->d_name + "/environ");
        size_t at = 0;
        while (at < environ.size()) {
            size_t end = environ.find('\0', at);
            if (end == std::string::npos) end = environ.size();
            if (environ.compare(at, end - at, wanted) == 0) {
                found.push_back(pid);
                break;
            }
            at = end + 1;
        }
    }
    closedir(proc);
    return found;
}

void FaultTest::TearDown() {
    if (!shim_link_dir_.empty()) {
        remove((shim_link_dir_ + "/" + kShimName).c_str());
        rmdir(shim_link_dir_.c_str());
    }
    // A task killed in the middle of a command leaves the tool running.
    for (int pid : processes_with_home(home_dir)) kill(pid, SIGKILL);
    try {
        vboxsim::kill_vm_processes(home_dir);
    } catch (const std::exception&) {
        // A process that ended during the scan of /proc; those still
        // running were killed above.
    }
    TaskTest::TearDown();
}

RUNNING_CLIENT FaultTest::start_client(const std::string& slot,
                                       const std::vector<std::string>& client_options,
                                       const std::vector<std::string>& task_args) {
    RUNNING_CLIENT client;
    client.slot = slot;
    std::string command = "mkdir -p " + shell_word(slot) + " && ";
    std::string path = std::string(VBOXSIM_DIR ":") + "/usr/bin:/bin";
    char speed[64];
    snprintf(speed, sizeof(speed), "%g", clock_speed());
    char limit[64];
    snprintf(limit, sizeof(limit), "%g", timeout);
    command +=
        "exec env -i PATH=" + shell_word(path) + " HOME=" + shell_word(home_dir) +
        " VBOX_USER_HOME=" + shell_word(home_dir) + " KELVORN_TEST_SPEEDUP=" + speed + " " +
        shell_word(TAVROCLIENT_BIN) + " --slot " + shell_word(slot) + " --transcript " +
        shell_word(slot + ".transcript.txt") + " --init-fixture " +
        shell_word(FIXTURE_DIR "/init_data.xml") +
        " --set using_sandbox=0 --set vbox_window=0 --set project_dir=" + shell_word(project_dir) +
        " --timeout " + limit;
    for (const std::string& option : client_options) command += " " + shell_word(option);
    command += " -- " + shell_word(program);
    for (const std::string& arg : task_args) command += " " + shell_word(arg);
    command += " >" + shell_word(slot + ".client_output.txt") + " 2>&1";
    // A new transcript for each run, so that task_pid sees this run's task.
    remove((slot + ".transcript.txt").c_str());
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    client.pid = pid;
    return client;
}

TASK_RESULT FaultTest::wait_client(RUNNING_CLIENT& client) {
    TASK_RESULT result;
    int raw = 0;
    while (client.pid > 0 && waitpid(client.pid, &raw, 0) < 0 && errno == EINTR) {
    }
    client.pid = -1;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.transcript = read_whole_file(client.slot + ".transcript.txt");
    result.log = read_whole_file(client.slot + "/stderr.txt");
    result.client_output = read_whole_file(client.slot + ".client_output.txt");
    return result;
}

int FaultTest::task_pid(const RUNNING_CLIENT& client) const {
    std::string transcript = read_whole_file(client.slot + ".transcript.txt");
    size_t at = transcript.find(" task started pid=");
    if (at == std::string::npos) return -1;
    return atoi(transcript.c_str() + at + 18);
}

// The loader splits LD_PRELOAD at spaces and colons, so the shim must be
// named by a path that has neither, which the build directory's need not
// be. A link to it in the test's own directory (or, when that has one of
// them too, in a directory of its own under /tmp) gives it one. The bare
// file name with its directory on LD_LIBRARY_PATH would not do: that
// variable reaches every program the task starts and changes where each of
// them finds all of its libraries, and it is split at colons too.
std::string FaultTest::preloadable_shim() {
    auto usable = [](const std::string& path) {
        return path.find_first_of(" \t\n:") == std::string::npos;
    };
    std::string dir = base_dir;
    if (!usable(dir)) {
        if (shim_link_dir_.empty()) {
            char pattern[] = "/tmp/kelvorn_shim_XXXXXX";
            if (mkdtemp(pattern) == nullptr) {
                ADD_FAILURE() << "cannot make a directory for the shim's link";
                return SHIM_LIBRARY;
            }
            shim_link_dir_ = pattern;
        }
        dir = shim_link_dir_;
    }
    std::string link = dir + "/" + kShimName;
    struct stat info;
    if (lstat(link.c_str(), &info) != 0 && symlink(SHIM_LIBRARY, link.c_str()) != 0) {
        ADD_FAILURE() << "cannot link " << link << " to the shim: " << strerror(errno);
    }
    return link;
}

std::vector<std::string> FaultTest::shim_options(const std::vector<std::string>& settings) {
    if (is_static_program(program)) {
        ADD_FAILURE() << program << " is statically linked: the shim cannot be preloaded into it";
    }
    std::vector<std::string> options = {
        "--env", "LD_PRELOAD=" + preloadable_shim(), "--env", "KELVORN_SHIM_LOG=" + shim_log(),
        // A sanitizer runtime would otherwise refuse a library loaded first.
        "--env", "ASAN_OPTIONS=verify_asan_link_order=0"};
    for (const std::string& setting : settings) {
        options.push_back("--env");
        options.push_back(setting);
    }
    return options;
}

std::vector<std::string> FaultTest::files_below(const std::string& dir) const {
    std::vector<std::string> found;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return found;
    while (dirent* entry = readdir(d)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        struct stat info;
        if (lstat(path.c_str(), &info) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            std::vector<std::string> inner = files_below(path);
            found.insert(found.end(), inner.begin(), inner.end());
        } else if (S_ISREG(info.st_mode)) {
            found.push_back(path);
        }
    }
    closedir(d);
    return found;
}
