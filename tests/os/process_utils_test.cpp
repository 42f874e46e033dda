#include "os/process_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "test_clock_speedup.h"
#include "test_dir.h"
#include "xml/error_codes.h"

namespace {

// Twenty times faster, so that the retry pauses of the file operations stay
// short.
KELVORN_TEST_CLOCK_SPEEDUP(20);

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

// A proc file system of files: stat records, and the children lists of the
// threads where the kernel would keep them.
class FakeProc {
  public:
    void add(int pid, int ppid, unsigned long long utime, unsigned long long stime) {
        stat(pid, stat_record(pid, "p", ppid, utime, stime));
    }
    void stat(int pid, const std::string& record) {
        std::string dir = dir_ / std::to_string(pid);
        mkdir(dir.c_str(), 0755);
        mkdir((dir + "/task").c_str(), 0755);
        write_test_file(dir + "/stat", record);
        thread(pid, pid);
    }
    // A thread of pid, with its stat file as the kernel shows it.
    void thread(int pid, int tid) {
        std::string dir = dir_ / (std::to_string(pid) + "/task/" + std::to_string(tid));
        mkdir(dir.c_str(), 0755);
        write_test_file(dir + "/stat", read_test_file(dir_ / (std::to_string(pid) + "/stat")));
    }
    void children(int pid, int tid, const std::string& list) {
        thread(pid, tid);
        write_test_file(dir_ / (std::to_string(pid) + "/task/" + std::to_string(tid) + "/children"),
                        list);
    }
    const char* root() const { return dir_.path().c_str(); }

  private:
    TestDir dir_;
};

// Root 10 (threads 10 and 15) -> 11 -> 12; 20 is a stranger; 30 was listed
// as a child of 10 but is some other process by now (its parent is 1), with
// a child 31 of its own; 13 was listed and has exited. The lists hold the
// ids as the kernel writes them, and one id across the 1024-byte read.
void build_fake_tree(FakeProc& proc, bool lists, int broken) {
    proc.add(1, 0, 5, 5);
    proc.add(10, 1, 100, 1);
    proc.add(11, 10, 250, 3);
    proc.add(12, 11, 7, 0);
    proc.add(20, 1, 900, 90);
    proc.add(30, 1, 40, 4);
    proc.add(31, 30, 60, 6);
    if (broken != 0) proc.stat(broken, std::to_string(broken) + " (p) S 1 2");
    proc.thread(10, 15);
    if (!lists) return;
    proc.children(1, 1, "10 20 30 ");
    proc.children(10, 10, "13 30 ");
    proc.children(10, 15, std::string(1023, ' ') + "11 ");
    proc.children(11, 11, "12");
    proc.children(12, 12, "");
    proc.children(20, 20, "");
    proc.children(30, 30, "31 ");
    proc.children(31, 31, "");
}

TEST(ProcessTreeCpuTime, ReadsOnlyTheTreeWhereTheKernelListsChildren) {
    const double tree = 1.01 + 2.53 + 0.07;
    struct Case {
        const char* what;
        bool lists;
        int broken;  // a process whose stat record does not parse, or 0
        int pid;
        double want, want_scanned;
        bool logs, scanned_logs;
    } cases[] = {
        {"lists", true, 0, 10, tree, tree, false, false},
        {"lists, a stranger unparsable", true, 20, 10, tree, 0.0, false, true},
        {"lists, the stale id's child unparsable", true, 31, 10, tree, 0.0, false, true},
        {"lists, a descendant unparsable", true, 12, 10, 0.0, 0.0, true, true},
        {"lists, from a descendant", true, 0, 11, 2.53 + 0.07, 2.53 + 0.07, false, false},
        {"lists, not running", true, 0, 99, 0.0, 0.0, false, false},
        {"no lists", false, 0, 10, tree, tree, false, false},
        {"no lists, a stranger unparsable", false, 20, 10, 0.0, 0.0, true, true},
        {"no lists, not running", false, 0, 99, 0.0, 0.0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeProc proc;
        build_fake_tree(proc, c.lists, c.broken);
        ::testing::internal::CaptureStderr();
        double seconds = process_tree_cpu_time_at(proc.root(), c.pid);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_DOUBLE_EQ(c.want, seconds);
        EXPECT_EQ(c.logs, err.find("can't parse /proc/x/stat file: ") != std::string::npos) << err;
        ::testing::internal::CaptureStderr();
        double scanned = scanned_tree_cpu_time(proc.root(), c.pid);
        err = ::testing::internal::GetCapturedStderr();
        EXPECT_DOUBLE_EQ(c.want_scanned, scanned);
        EXPECT_EQ(c.scanned_logs, err.find("can't parse /proc/x/stat file: ") != std::string::npos)
            << err;
        if (c.want == c.want_scanned) {
            EXPECT_EQ(scanned, seconds);  // to the last bit
        }
    }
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
// stopping itself so that its times hold still while they are compared. The
// parameter names the three processes ("" keeps the test's own name).
class ProcessTree : public ::testing::TestWithParam<std::vector<std::string>> {
  protected:
    void SetUp() override {
        const std::vector<std::string> names = GetParam();
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        pid_t root = fork();
        ASSERT_GE(root, 0);
        if (root == 0) {
            close(fds[0]);
            for (int level = 0; level < 3; ++level) {
                if (level > 0 && fork() != 0) break;  // the parent stays at its level
                if (!names[level].empty()) prctl(PR_SET_NAME, names[level].c_str(), 0, 0, 0);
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

TEST_P(ProcessTree, SumsTheProcessAndAllDescendants) {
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

// The children lists and the scan of the whole table find the same tree and
// sum it in the same order.
TEST_P(ProcessTree, ChildrenListsGiveTheWholeTableFigure) {
    for (int pid : pids_) {
        SCOPED_TRACE(pid);
        double scanned = 0;
        for (int attempt = 0; attempt < 5 && scanned == 0.0; ++attempt)
            scanned = scanned_tree_cpu_time("/proc", pid);
        EXPECT_GT(scanned, 0.0);
        EXPECT_EQ(scanned, process_tree_cpu_time(pid));
    }
}

INSTANTIATE_TEST_SUITE_P(Names, ProcessTree,
                         ::testing::Values(std::vector<std::string>{"", "", ""},
                                           std::vector<std::string>{"evil) R 1 2", ")", "a\nb"}));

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
