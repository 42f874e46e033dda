#include "os/process_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "xml/error_codes.h"

namespace {

// A stat record as the kernel prints it, with the given name, parent and
// user/system ticks.
std::string stat_record(int pid, const std::string& name, int ppid, unsigned long long utime,
                        unsigned long long stime) {
    char tail[512];
    snprintf(tail, sizeof tail,
             " S %d %d %d 0 -1 4194560 1024 0 3 0 %llu %llu 0 0 20 0 1 0 12345 10485760 256 "
             "18446744073709551615 94000000000000 94000000100000 140700000000000 0 0 0 0 0 0 0 "
             "0 0 17 3 0 0 0 0 0\n",
             ppid, pid, pid, utime, stime);
    return std::to_string(pid) + " (" + name + ")" + tail;
}

TEST(ParseStatLine, ReadsIdParentAndTimes) {
    struct Case {
        std::string name;
    } cases[] = {{"bash"}, {"VBoxHeadless"}, {"a) b"},      {") S 1 2 3 ("}, {"x)"}, {"(("},
                 {""},     {"two\nlines"},   {"tab\there"}, {"sp ace"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PROCESS_ENTRY entry;
        entry.visited = true;
        entry.children.push_back(99);
        std::string line = stat_record(31337, c.name, 4242, 1234, 56);
        ASSERT_EQ(0, parse_stat_line(entry, line.c_str()));
        EXPECT_EQ(31337, entry.id);
        EXPECT_EQ(4242, entry.parent_id);
        EXPECT_DOUBLE_EQ(12.34, entry.user_seconds);
        EXPECT_DOUBLE_EQ(0.56, entry.kernel_seconds);
        EXPECT_TRUE(entry.children.empty());
        EXPECT_FALSE(entry.visited);
    }
}

TEST(ParseStatLine, TicksAreHundredthsWhateverTheirSize) {
    PROCESS_ENTRY entry;
    // More ticks than a 32-bit number holds.
    std::string line = stat_record(7, "burn", 1, 5000000000ull, 4294967296ull);
    ASSERT_EQ(0, parse_stat_line(entry, line.c_str()));
    EXPECT_DOUBLE_EQ(50000000.0, entry.user_seconds);
    EXPECT_DOUBLE_EQ(42949672.96, entry.kernel_seconds);
}

TEST(ParseStatLine, RejectsShortOrMalformedRecords) {
    std::string good = stat_record(12, "ok", 1, 5, 6);
    std::string cut = good.substr(0, good.find(" 17 3 "));  // stops before field 39
    std::string letters = good;
    letters.replace(letters.find(" 1024 "), 6, " many ");
    const std::string lines[] = {
        "",           "garbage", "12 ok S 1 2 3", "12 (unclosed S 1 2 3 4 5 6 7 8 9 10",
        "(name) S 1", cut,       letters,
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        PROCESS_ENTRY entry;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(1, parse_stat_line(entry, line.c_str()));
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ("can't parse /proc/x/stat file: " + line + "\n", err);
    }
}

TEST(LinkChildren, ListsChildrenInAscendingOrder) {
    PROCESS_TABLE table;
    const int links[][2] = {{1, 0}, {5, 1}, {3, 1}, {9, 5}, {7, 5}, {8, 42}, {4, 3}};
    for (const auto& link : links) {
        PROCESS_ENTRY e;
        e.id = link[0];
        e.parent_id = link[1];
        table[e.id] = e;
    }
    link_children(table);
    EXPECT_EQ((std::vector<int>{3, 5}), table[1].children);
    EXPECT_EQ((std::vector<int>{4}), table[3].children);
    EXPECT_EQ((std::vector<int>{7, 9}), table[5].children);
    EXPECT_TRUE(table[8].children.empty());
    EXPECT_TRUE(table[9].children.empty());
}

int max_pid() {
    FILE* f = fopen("/proc/sys/kernel/pid_max", "r");
    int value = 4194304;
    if (f) {
        if (fscanf(f, "%d", &value) != 1) value = 4194304;
        fclose(f);
    }
    return value;
}

TEST(ProcessIsAlive, TellsLivingFromGone) {
    EXPECT_TRUE(process_is_alive(getpid()));
    EXPECT_TRUE(process_is_alive(1));
    EXPECT_FALSE(process_is_alive(max_pid()));  // ids stay below the maximum

    pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(process_is_alive(child));
}

// The stat record of a process read straight from /proc, parsed without the
// code under test: (user + system ticks) / 100 and the state letter.
bool read_proc_stat(int pid, double& seconds, char& state, std::string& name) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY);
    if (fd < 0) return false;
    char buffer[2048];
    ssize_t n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (n <= 0) return false;
    buffer[n] = '\0';
    char* open_paren = strchr(buffer, '(');
    char* close_paren = strrchr(buffer, ')');
    if (!open_paren || !close_paren) return false;
    name.assign(open_paren + 1, close_paren);
    // Fields from 3 on: state, then fields 4.. ; utime is field 14.
    std::vector<std::string> fields;
    char* save = nullptr;
    for (char* tok = strtok_r(close_paren + 1, " \n", &save); tok;
         tok = strtok_r(nullptr, " \n", &save))
        fields.push_back(tok);
    if (fields.size() < 13) return false;
    state = fields[0][0];
    seconds = (std::stod(fields[11]) + std::stod(fields[12])) / 100.0;
    return true;
}

bool wait_for(int pid, bool (*condition)(char state, const std::string& name), const char* what) {
    for (int i = 0; i < 2000; ++i) {
        double seconds;
        char state;
        std::string name;
        if (read_proc_stat(pid, seconds, state, name) && condition(state, name)) return true;
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    ADD_FAILURE() << "process " << pid << " never became " << what;
    return false;
}

bool is_stopped(char state, const std::string&) {
    return state == 'T' || state == 't';
}

void burn_cpu(double seconds) {
    struct rusage usage;
    for (;;) {
        getrusage(RUSAGE_SELF, &usage);
        double used = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                      usage.ru_stime.tv_usec / 1e6;
        if (used >= seconds) return;
        for (volatile int i = 0; i < 100000; ++i) {
        }
    }
}

// A real tree: root -> child -> grandchild, each burning CPU and then
// stopping itself so that its times hold still while they are compared.
class ProcessTree : public ::testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        pid_t root = fork();
        ASSERT_GE(root, 0);
        if (root == 0) {
            close(fds[0]);
            for (int level = 0; level < 3; ++level) {
                if (level > 0 && fork() != 0) break;  // the parent stays at its level
                int me = getpid();
                if (write(fds[1], &me, sizeof me) != sizeof me) _exit(1);
                if (level == 2) break;
            }
            burn_cpu(0.3);
            raise(SIGSTOP);
            pause();
            _exit(0);
        }
        close(fds[1]);
        for (int i = 0; i < 3; ++i) {
            int pid = 0;
            ASSERT_EQ(static_cast<ssize_t>(sizeof pid), read(fds[0], &pid, sizeof pid));
            pids_.push_back(pid);
        }
        close(fds[0]);
        ASSERT_EQ(root, pids_[0]);
        for (int pid : pids_) ASSERT_TRUE(wait_for(pid, is_stopped, "stopped"));
    }

    void TearDown() override {
        for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) kill(*it, SIGKILL);
        if (!pids_.empty()) waitpid(pids_[0], nullptr, 0);
    }

    double measured(int from) {
        double total = 0;
        for (size_t i = from; i < pids_.size(); ++i) {
            double seconds = 0;
            char state;
            std::string name;
            EXPECT_TRUE(read_proc_stat(pids_[i], seconds, state, name));
            total += seconds;
        }
        return total;
    }

    // A process exiting elsewhere on the host in the middle of a scan makes
    // that one scan return 0.0, which callers tolerate; try again then.
    static double tree_time(int pid) {
        double value = 0;
        for (int attempt = 0; attempt < 5 && value == 0.0; ++attempt)
            value = process_tree_cpu_time(pid);
        return value;
    }

    std::vector<int> pids_;
};

TEST_F(ProcessTree, SumsTheProcessAndAllDescendants) {
    double whole = measured(0);
    EXPECT_GE(whole, 0.8);  // three processes, 0.3 s each
    EXPECT_NEAR(whole, tree_time(pids_[0]), 1e-9);
    EXPECT_NEAR(measured(1), tree_time(pids_[1]), 1e-9);
    EXPECT_NEAR(measured(2), tree_time(pids_[2]), 1e-9);

    PROCESS_TABLE table;
    int rc = scan_processes(table);
    EXPECT_TRUE(rc == 0 || rc == RC_NULL_POINTER) << rc;
    ASSERT_EQ(1u, table.count(pids_[0]));
    EXPECT_EQ(getpid(), table[pids_[0]].parent_id);
    EXPECT_EQ((std::vector<int>{pids_[1]}), table[pids_[0]].children);
    EXPECT_EQ((std::vector<int>{pids_[2]}), table[pids_[1]].children);
    EXPECT_TRUE(table[pids_[2]].children.empty());
    EXPECT_EQ(1u, table.count(getpid()));
}

TEST(ProcessTreeCpuTime, UnknownProcessGivesZero) {
    EXPECT_EQ(0.0, process_tree_cpu_time(max_pid()));
    EXPECT_EQ(0.0, process_tree_cpu_time(-1));
}

// Any local user may name a process freely; such names must not blind the
// CPU accounting of every task on the host.
TEST(ProcessTreeCpuTime, HostileProcessNamesDoNotBreakTheScan) {
    const char* names[] = {"evil) R 1 2", ")", "a\nb", ""};
    struct Children : std::vector<pid_t> {
        ~Children() {
            for (pid_t child : *this) kill(child, SIGKILL);
            for (pid_t child : *this) waitpid(child, nullptr, 0);
        }
    } children;
    for (const char* name : names) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            prctl(PR_SET_NAME, name, 0, 0, 0);
            pause();
            _exit(0);
        }
        children.push_back(child);
    }
    for (size_t i = 0; i < children.size(); ++i) {
        static std::string wanted;
        wanted = names[i];
        EXPECT_TRUE(wait_for(
            children[i], [](char, const std::string& name) { return name == wanted; }, "renamed"));
    }

    PROCESS_TABLE table;
    int rc = 1;
    for (int attempt = 0; attempt < 5 && rc != 0; ++attempt) {
        table.clear();
        ::testing::internal::CaptureStderr();
        rc = scan_processes(table);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ("", err);
    }
    EXPECT_EQ(0, rc);
    for (pid_t child : children) {
        ASSERT_EQ(1u, table.count(child));
        EXPECT_EQ(getpid(), table[child].parent_id);
    }
    burn_cpu(0.05);
    double own = 0;
    for (int attempt = 0; attempt < 5 && own == 0.0; ++attempt)
        own = process_tree_cpu_time(getpid());
    EXPECT_GT(own, 0.0);
}

}  // namespace
