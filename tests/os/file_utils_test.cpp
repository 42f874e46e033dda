/*
 * Runs the file helpers against a real file system and checks return codes, errno, content, modes
 * and what is left on disk. A test works in a TestDir of its own, so names from different tests do
 * not meet. Process-wide effects, such as a file size limit, and locks that must hold between
 * processes are tried in a child process, whose exit status carries the verdict back because a
 * failed expectation there would not count in the parent. Retry behaviour is judged by counting
 * pauses, or in one case by elapsed time under the sped-up clock.
 */
#include "os/file_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "retry_pauses.h"
#include "test_clock_speedup.h"
#include "test_dir.h"
#include "xml/error_codes.h"

namespace {

// Twenty times faster, so that the retry pauses of the file operations stay
// short.
KELVORN_TEST_CLOCK_SPEEDUP(20);

// Seconds as a double from a monotonic clock, so setting the system time during a test cannot
// distort an interval. Only differences between two calls mean anything.
double steady_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Repeatable text in which a lost, doubled or shifted block shows up. The i / 26 term moves the
// sequence on by one letter per 26 characters: index 0 gives 'a', index 1 gives 'h', and index 26
// gives (182 + 1) % 26 = 1, 'b', not 'a' again. The pattern repeats after 676 characters, so a
// shift by 4096 bytes does not compare equal. It holds no null byte, which lets tests compare it
// through C strings.
std::string pattern_text(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return text;
}

// Permission bits plus set-user-ID, set-group-ID and sticky. stat follows links, so a link yields
// its target's mode. A failed stat gives 0, the same as a file with no permissions at all.
mode_t mode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(FopenRetry, OpensCloseOnExec) {
    TestDir dir;
    FILE* f = fopen_retry((dir / "new.txt").c_str(), "w");
    ASSERT_NE(nullptr, f);
    EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
    fputs("hello", f);
    fclose(f);

    // Opened again for reading, since the flag has to be set for an existing file as well as for a
    // newly created one.
    f = fopen_retry((dir / "new.txt").c_str(), "r");
    ASSERT_NE(nullptr, f);
    EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
    char text[16] = {0};
    EXPECT_NE(nullptr, fgets(text, sizeof text, f));
    EXPECT_STREQ("hello", text);
    fclose(f);
}

TEST(FopenRetry, MissingFileForReadingFailsWithoutPause) {
    TestDir dir;
    // These modes all need an existing file, so its absence is final and waiting would gain
    // nothing.
    for (const char* mode : {"r", "rb", "r+"}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(0, pauses_during(
                         [&] { EXPECT_EQ(nullptr, fopen_retry((dir / "absent").c_str(), mode)); }));
    }
}

TEST(FopenRetry, OrdinaryFailureGivesUpAfterOnePause) {
    TestDir dir;
    // One random pause, no more: the failure is not a signal's.
    EXPECT_EQ(1, pauses_during([&] {
                  // The missing parent gives ENOENT, the same error as an absent file opened for
                  // reading, yet here one retry is made: the write mode makes the difference, not
                  // the error number.
                  EXPECT_EQ(nullptr, fopen_retry((dir / "no/such/dir/file").c_str(), "w"));
                  // errno must still describe the failed open after the pause in between.
                  EXPECT_EQ(ENOENT, errno);
              }));
}

TEST(FopenRetry, RefusedLinkOrSpecialFileFailsWithoutPause) {
    TestDir dir;
    write_test_file(dir / "target", "kept\n");
    ASSERT_EQ(0, symlink((dir / "target").c_str(), (dir / "link").c_str()));
    ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0600));
    // Refusals come with distinct errors. Opening a FIFO for writing without blocking gives ENXIO
    // when nobody reads it. Opening one for reading would normally succeed or wait, so the EINVAL
    // has to come from a check on the kind of file.
    const struct {
        const char* name;
        const char* mode;
        int error;
    } cases[] = {
        {"link", "w", ELOOP}, {"link", "a", ELOOP}, {"fifo", "w", ENXIO}, {"fifo", "r", EINVAL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.mode);
        EXPECT_EQ(0, pauses_during([&] {
                      EXPECT_EQ(nullptr, fopen_retry((dir / c.name).c_str(), c.mode));
                      EXPECT_EQ(c.error, errno);
                  }));
    }
    // A "w" open that went through the link would have emptied the target.
    EXPECT_EQ("kept\n", read_test_file(dir / "target"));
}

TEST(FileTests, TellFilesDirectoriesAndLinksApart) {
    TestDir dir;
    write_test_file(dir / "file", "x");
    ASSERT_EQ(0, mkdir((dir / "dir").c_str(), 0755));
    // Relative link targets are resolved from the directory that holds the link, so the test's
    // working directory does not matter.
    ASSERT_EQ(0, symlink("file", (dir / "link_file").c_str()));
    ASSERT_EQ(0, symlink("dir", (dir / "link_dir").c_str()));
    ASSERT_EQ(0, symlink("absent", (dir / "dangling").c_str()));

    // file_exists follows links while the other two look at the name itself. A dangling link
    // therefore does not exist but is a link, and a link to a directory is not reported as a
    // directory.
    struct Case {
        const char* name;
        bool exists, directory, link;
    } cases[] = {
        {"file", true, false, false},     {"dir", true, true, false},
        {"link_file", true, false, true}, {"link_dir", true, false, true},
        {"dangling", false, false, true}, {"absent", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / c.name;
        EXPECT_EQ(c.exists, file_exists(path.c_str()));
        EXPECT_EQ(c.directory, is_directory(path.c_str()));
        EXPECT_EQ(c.link, is_symbolic_link(path.c_str()));
    }
}

TEST(SizeOfFile, FollowsLinksAndReportsMissingFiles) {
    TestDir dir;
    write_test_file(dir / "file", pattern_text(12345));
    ASSERT_EQ(0, symlink("file", (dir / "link").c_str()));
    ASSERT_EQ(0, symlink("absent", (dir / "dangling").c_str()));
    double size = -1;
    EXPECT_EQ(0, size_of_file((dir / "file").c_str(), size));
    EXPECT_EQ(12345.0, size);
    size = -1;
    EXPECT_EQ(0, size_of_file((dir / "link").c_str(), size));
    EXPECT_EQ(12345.0, size);
    size = -1;
    // A link whose target is absent counts as not found, just like a name that is absent itself.
    EXPECT_EQ(RC_NOT_FOUND, size_of_file((dir / "dangling").c_str(), size));
    EXPECT_EQ(RC_NOT_FOUND, size_of_file((dir / "absent").c_str(), size));
    // Neither failing call may write to the output, so the -1 set before them survives.
    EXPECT_EQ(-1.0, size);
}

TEST(MakeDirectory, CreatesWithFixedModeWhateverTheMask) {
    TestDir dir;
    // With this mask a plain mkdir with mode 0771 would yield 0700, so the mode expected below is
    // reached only if make_directory deals with the mask itself.
    mode_t old_mask = umask(077);
    EXPECT_EQ(0, make_directory((dir / "shared").c_str()));
    // umask returns the mask it replaces, so one call both checks that 077 was still in force and
    // restores the process's own mask for later tests.
    EXPECT_EQ(077u, umask(old_mask));  // the mask is put back
    EXPECT_TRUE(is_directory((dir / "shared").c_str()));
    EXPECT_EQ(0771u, mode_of(dir / "shared"));
    // Existing directory: nothing to do.
    EXPECT_EQ(0, make_directory((dir / "shared").c_str()));
}

TEST(MakeDirectory, FailsOnLinksFilesAndMissingParents) {
    TestDir dir;
    ASSERT_EQ(0, mkdir((dir / "real").c_str(), 0755));
    ASSERT_EQ(0, symlink("real", (dir / "link").c_str()));
    write_test_file(dir / "file", "x");
    // An existing directory is accepted, but a link to one is not: the check for an existing
    // directory must not follow links.
    for (const char* name : {"link", "file", "missing/child"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(RC_MKDIR_FAILED, make_directory((dir / name).c_str()));
    }
}

TEST(CopyFile, CopiesContentAndPermissionBits) {
    TestDir dir;
    // Covers an empty file, one far smaller than a block, a size that is a power of two and one
    // that leaves an odd remainder.
    struct Case {
        size_t size;
        mode_t mode;
    } cases[] = {{0, 0640}, {3, 0600}, {65536, 0755}, {200001, 0644}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::string source = dir / ("src" + std::to_string(c.size));
        std::string destination = dir / ("dst" + std::to_string(c.size));
        write_test_file(source, pattern_text(c.size));
        ASSERT_EQ(0, chmod(source.c_str(), c.mode));
        // The destination already exists, so for the 0 and 3 byte sources leftover text would show
        // if it were not truncated.
        write_test_file(destination, "old content that is longer than some sources");
        EXPECT_EQ(0, copy_file(source.c_str(), destination.c_str()));
        EXPECT_EQ(pattern_text(c.size), read_test_file(destination));
        // Creation modes do not apply to a file that already exists, so equality here means the
        // source's bits were set explicitly.
        EXPECT_EQ(c.mode, mode_of(destination));
    }
}

TEST(CopyFile, UnopenableEndsReportFopenFailure) {
    TestDir dir;
    write_test_file(dir / "src", "data");
    EXPECT_EQ(RC_FOPEN_FAILED, copy_file((dir / "absent").c_str(), (dir / "dst").c_str()));
    // The source has to be opened before the destination is created, or a failed copy would leave
    // an empty file behind.
    EXPECT_FALSE(file_exists((dir / "dst").c_str()));
    EXPECT_EQ(RC_FOPEN_FAILED, copy_file((dir / "src").c_str(), (dir / "no/dst").c_str()));
}

TEST(CopyFile, UnreadableSourceIsNoSuccess) {
    TestDir dir;
    // On Linux a directory can be opened for reading and fails only when read, so the error may
    // surface after the open. The test accepts any nonzero code.
    ASSERT_EQ(0, mkdir((dir / "folder").c_str(), 0755));
    EXPECT_NE(0, copy_file((dir / "folder").c_str(), (dir / "dst").c_str()));
}

// A destination that cannot take the data (here: a file-size limit) is a
// write failure, whether it shows in a block write or only when the last
// buffered bytes are flushed at close.
TEST(CopyFile, WriteFailureIsReported) {
    TestDir dir;
    for (size_t size : {size_t(3000), size_t(200000)}) {
        SCOPED_TRACE(size);
        write_test_file(dir / "src", pattern_text(size));
        int status = run_in_child(dir.path(), [] {
            // Crossing the size limit raises SIGXFSZ, which ends the process by default. With the
            // signal ignored, the write fails with EFBIG and copy_file can report it.
            signal(SIGXFSZ, SIG_IGN);
            // The hard limit is lowered too, and an unprivileged process cannot raise it again.
            // That is why this runs in a child: the tests that follow keep their own limit.
            struct rlimit limit = {1000, 1000};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 99;
            int rc = copy_file("src", "dst");
            // An exit status holds eight bits, so an unexpected code is folded to its last two
            // digits: -108 becomes 100 + 8 = 108, and a wrong success becomes 100. 99 is kept for
            // a failed setrlimit.
            return rc == RC_FWRITE_FAILED ? 0 : 100 + (rc < 0 ? -rc % 100 : rc);
        });
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
    }
}

TEST(DeleteFile, RemovesFilesAndIgnoresMissingOnes) {
    TestDir dir;
    write_test_file(dir / "doomed", "x");
    EXPECT_EQ(0, delete_file((dir / "doomed").c_str()));
    EXPECT_FALSE(file_exists((dir / "doomed").c_str()));

    // An absent file is already the wanted result, so it counts as success at once and no retry is
    // spent on it.
    EXPECT_EQ(0, pauses_during([&] { EXPECT_EQ(0, delete_file((dir / "absent").c_str())); }));
}

TEST(DeleteFile, GivesUpAfterFiveSecondsAndNamesThePath) {
    TestDir dir;
    std::string path = dir / "not_a_file";
    // unlink refuses a directory on every attempt, which forces delete_file through its whole
    // retry period.
    ASSERT_EQ(0, mkdir(path.c_str(), 0755));
    // Cleared first so that the path found afterwards can only come from this call.
    tavro_failed_file[0] = '\0';
    double start = steady_now();
    EXPECT_EQ(RC_UNLINK_FAILED, delete_file(path.c_str()));
    // Five clock seconds, at least 5/20 real seconds under the test clock.
    EXPECT_GE(steady_now() - start, 5.0 / 20 - 0.02);
    EXPECT_STREQ(path.c_str(), tavro_failed_file);
}

TEST(LoadFileText, HonoursMaximumAndTail) {
    TestDir dir;
    std::string content = pattern_text(10000);
    write_test_file(dir / "log", content);
    // A maximum of 0 means no limit, and one at or above the file size yields the whole file.
    // Otherwise tail picks which end is kept: 8192 of 10000 bytes is offset 1808 onwards with
    // tail, offsets 0 to 8191 without.
    struct Case {
        size_t maximum;
        bool tail;
        std::string expected;
    } cases[] = {
        {8192, true, content.substr(10000 - 8192)},
        {8192, false, content.substr(0, 8192)},
        {0, true, content},
        {0, false, content},
        {10000, true, content},
        {20000, true, content},
        {1, true, content.substr(9999)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.maximum) + (c.tail ? " tail" : " head"));
        char* text = nullptr;
        ASSERT_EQ(0, load_file_text((dir / "log").c_str(), text, c.maximum, c.tail));
        ASSERT_NE(nullptr, text);
        EXPECT_EQ(c.expected, std::string(text));
        // The buffer belongs to the caller and is released with free, not delete.
        free(text);

        // Prefilled to show that the string is replaced, not appended to.
        std::string s = "stale";
        ASSERT_EQ(0, load_file_string((dir / "log").c_str(), s, c.maximum, c.tail));
        EXPECT_EQ(c.expected, s);
    }
}

TEST(LoadFileText, EmptyAndMissingFiles) {
    TestDir dir;
    write_test_file(dir / "empty", "");
    char* text = nullptr;
    ASSERT_EQ(0, load_file_text((dir / "empty").c_str(), text));
    // An empty file still yields a buffer holding just the terminator, which the caller must free.
    // Null stands for a failed load.
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("", text);
    free(text);

    text = nullptr;
    EXPECT_EQ(RC_NOT_FOUND, load_file_text((dir / "absent").c_str(), text));
    EXPECT_EQ(nullptr, text);
    std::string s = "stale";
    EXPECT_EQ(RC_NOT_FOUND, load_file_string((dir / "absent").c_str(), s));
    // On failure the string is emptied, so a caller that ignores the return code does not go on
    // with old content.
    EXPECT_EQ("", s);
}

TEST(FollowSoftLink, ResolvesLinkFilesOnly) {
    TestDir dir;
    write_test_file(dir / "target.xml", "<vbox_job>\n</vbox_job>\n");
    ASSERT_EQ(0, symlink("target.xml", (dir / "symlink.xml").c_str()));
    // A link file counts only if its first line holds the complete element. Its content is trimmed
    // and its entities decoded, so "  a&amp;b &lt;c&gt;  " gives "a&b <c>". In the other cases the
    // path comes back unchanged, including for a symbolic link, which is not resolved here.
    struct Case {
        const char* name;
        const char* content;   // null: do not create
        const char* expected;  // null: the name itself
    } cases[] = {
        {"link.xml", "<soft_link>../../projects/x/job_1.xml</soft_link>\n",
         "../../projects/x/job_1.xml"},
        {"spaced.xml", "<soft_link>  a&amp;b &lt;c&gt;  </soft_link>", "a&b <c>"},
        {"unclosed.xml", "<soft_link>somewhere\n", nullptr},
        {"second_line.xml", "<?xml version=\"1.0\"?>\n<soft_link>x</soft_link>\n", nullptr},
        {"plain.xml", "<vbox_job>\n<os_name>Linux</os_name>\n</vbox_job>\n", nullptr},
        {"empty.xml", "", nullptr},
        {"absent.xml", nullptr, nullptr},
        {"symlink.xml", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / c.name;
        if (c.content) write_test_file(path, c.content);
        char out[1024];
        // Filled with a non-null byte so that a result left unwritten or unterminated cannot pass
        // by chance.
        memset(out, 'z', sizeof out);
        // An absent file is no error either: the call returns 0 and hands back the name.
        ASSERT_EQ(0, follow_soft_link(path.c_str(), out, sizeof out));
        EXPECT_STREQ(c.expected ? c.expected : path.c_str(), out);
    }
}

TEST(FollowSoftLink, NullNameAndSmallBuffers) {
    char out[8] = "keep";
    EXPECT_EQ(RC_NULL_POINTER, follow_soft_link(nullptr, out, sizeof out));
    EXPECT_STREQ("keep", out);

    TestDir dir;
    write_test_file(dir / "link.xml", "<soft_link>abcdefghijkl</soft_link>\n");
    // Six bytes hold five characters and the terminator, so the twelve-letter target is cut to
    // "abcde". The cut still returns 0, so callers must pass a buffer large enough for the path.
    char small[6];
    ASSERT_EQ(0, follow_soft_link((dir / "link.xml").c_str(), small, sizeof small));
    EXPECT_STREQ("abcde", small);
}

TEST(WriteFileAtomic, ReplacesWholeAndLeavesNoTemporary) {
    TestDir dir;
    std::string path = dir / "vbox_checkpoint.txt";
    ASSERT_EQ(0, write_file_atomic(path.c_str(), std::string("first version\n")));
    EXPECT_EQ("first version\n", read_test_file(path));
    // Shorter than the first version, and the next one is empty: remains of the older content
    // would show.
    ASSERT_EQ(0, write_file_atomic(path.c_str(), std::string("2\n")));
    EXPECT_EQ("2\n", read_test_file(path));
    ASSERT_EQ(0, write_file_atomic(path.c_str(), std::string()));
    EXPECT_EQ("", read_test_file(path));

    int entries = 0;
    // -A lists names that start with a dot but leaves out . and .., so a hidden temporary would be
    // counted too.
    FILE* listing = popen(("ls -A '" + dir.path() + "'").c_str(), "r");
    ASSERT_NE(nullptr, listing);
    char line[256];
    while (fgets(line, sizeof line, listing)) ++entries;
    pclose(listing);
    EXPECT_EQ(1, entries);

    EXPECT_EQ(RC_FOPEN_FAILED, write_file_atomic((dir / "no/file").c_str(), std::string("x")));
}

TEST(WriteFileAtomic, StepsPastStaleTemporaries) {
    TestDir dir;
    std::string path = dir / "vbox_checkpoint.txt";
    // What a killed run with this process id would have left behind.
    std::string stale = path + ".tmp" + std::to_string(getpid()) + ".";
    // Occupies the names path.tmpPID.1 to path.tmpPID.3000. The writes below must succeed although
    // such names are taken, so a collision cannot be treated as a failure.
    for (int n = 1; n <= 3000; ++n) write_test_file(stale + std::to_string(n), "stale\n");
    for (int round = 0; round < 20; ++round) {
        std::string text = "version " + std::to_string(round) + "\n";
        ASSERT_EQ(0, write_file_atomic(path.c_str(), text)) << round;
        EXPECT_EQ(text, read_test_file(path));
    }
}

TEST(WriteFileAtomic, ReplacesALinkWithoutTouchingItsTarget) {
    TestDir dir;
    write_test_file(dir / "target", "outside\n");
    ASSERT_EQ(0, symlink((dir / "target").c_str(), (dir / "file").c_str()));
    ASSERT_EQ(0, write_file_atomic((dir / "file").c_str(), std::string("inside\n")));
    // The rename replaces the directory entry, so the link itself gives way to a regular file and
    // its target is never opened for writing.
    EXPECT_FALSE(is_symbolic_link((dir / "file").c_str()));
    EXPECT_EQ("inside\n", read_test_file(dir / "file"));
    EXPECT_EQ("outside\n", read_test_file(dir / "target"));
}

// Every kind of thing that may stand at a name the program reads, with what
// the checked openers make of it.
struct SPECIAL_NAMES {
    TestDir dir;
    // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
    // allow.
    SPECIAL_NAMES() {
        write_test_file(dir / "regular", "regular\n");
        write_test_file(dir / "target", "outside\n");
        EXPECT_EQ(0, mkfifo((dir / "fifo").c_str(), 0644));
        EXPECT_EQ(0, mkdir((dir / "directory").c_str(), 0755));
        // A device that never ends: a reader that accepted it without a limit would not return.
        EXPECT_EQ(0, symlink("/dev/zero", (dir / "zero").c_str()));
        EXPECT_EQ(0, symlink((dir / "target").c_str(), (dir / "link").c_str()));
        EXPECT_EQ(0, symlink((dir / "fifo").c_str(), (dir / "link_to_fifo").c_str()));
        EXPECT_EQ(0, symlink((dir / "absent").c_str(), (dir / "dangling").c_str()));
    }
};

TEST(OpenRegularFile, TakesRegularFilesOnlyAndNeverBlocks) {
    SPECIAL_NAMES names;
    // Only the link to a regular file depends on whether links are followed. A link to a FIFO or
    // device is refused in both settings, so the kind is checked on what the name leads to.
    const struct {
        const char* name;
        bool opens;
        bool opens_without_links;  // follow_links false
    } cases[] = {{"regular", true, true},    {"link", true, false},
                 {"fifo", false, false},     {"link_to_fifo", false, false},
                 {"zero", false, false},     {"directory", false, false},
                 {"dangling", false, false}, {"absent", false, false}};
    for (const auto& c : cases) {
        for (bool follow : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (follow ? "" : " not following links"));
            int fd = open_regular_file((names.dir / c.name).c_str(), follow);
            EXPECT_EQ(follow ? c.opens : c.opens_without_links, fd >= 0);
            std::string text;
            // Loads the same name with the same link setting, so the loader and the opener must
            // agree on what is acceptable.
            int loaded = load_file_string((names.dir / c.name).c_str(), text, 0, false, follow);
            EXPECT_EQ(fd >= 0, loaded == 0);
            if (loaded == 0) {
                // Only "regular" and "link" can get here, and the link delivers its target's text.
                EXPECT_EQ(c.name == std::string("link") ? "outside\n" : "regular\n", text);
            }
            if (fd < 0) continue;
            EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
            // A non-blocking open keeps a FIFO from stalling the call, but the flag must be gone
            // from the returned descriptor so that callers get ordinary blocking behaviour.
            EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
            close(fd);
        }
    }
    // The readers built on it refuse the same names.
    for (const char* name : {"fifo", "zero", "link_to_fifo"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(nullptr, fopen_retry((names.dir / name).c_str(), "r"));
        std::string text;
        // A limit does not make these names acceptable: even a request for 32 bytes from the end
        // is refused.
        EXPECT_NE(0, load_file_string((names.dir / name).c_str(), text, 32, true));
        EXPECT_NE(0, copy_file((names.dir / name).c_str(), (names.dir / "copy").c_str()));
    }
}

TEST(OpenFileForWriting, NeverFollowsALinkNorBlocks) {
    SPECIAL_NAMES names;
    // The cases share one directory and run in order. The first cuts "regular" to "x", the second
    // appends to give "xx", and the third must leave that alone with EEXIST. An exclusive open of
    // a dangling link reports ELOOP, not the EEXIST that O_EXCL alone would give.
    const struct {
        const char* name;
        bool append;
        bool exclusive;
        int error;  // 0: opens
    } cases[] = {
        {"regular", false, false, 0},        {"regular", true, false, 0},
        {"regular", false, true, EEXIST},    {"new", false, true, 0},
        {"link", false, false, ELOOP},       {"link", true, false, ELOOP},
        {"dangling", false, false, ELOOP},   {"dangling", false, true, ELOOP},
        {"zero", true, false, ELOOP},        {"fifo", false, false, ENXIO},
        {"directory", false, false, EISDIR},
    };
    // Captured across the whole loop because the number of warnings over several opens is checked
    // afterwards.
    testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.append ? " append" : "") +
                     (c.exclusive ? " exclusive" : ""));
        // Reset so that an error left by an earlier case cannot satisfy the check below.
        errno = 0;
        int fd = open_file_for_writing((names.dir / c.name).c_str(), c.append, c.exclusive);
        EXPECT_EQ(c.error == 0, fd >= 0);
        if (fd < 0) {
            EXPECT_EQ(c.error, errno);
            continue;
        }
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_EQ(1, write(fd, "x", 1));
        close(fd);
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ("outside\n", read_test_file(names.dir / "target"));
    // Creating through the dangling link would have brought its target into being.
    EXPECT_FALSE(file_exists((names.dir / "absent").c_str()));
    // Appended last, after a truncation to one byte.
    EXPECT_EQ("xx", read_test_file(names.dir / "regular"));
    // Each link is reported once, however often it is met.
    for (const char* name : {"link", "dangling", "zero"}) {
        std::string line =
            "WARNING: '" + (names.dir / name) + "' is a symbolic link; it is not written.\n";
        size_t at = log.find(line);
        EXPECT_NE(std::string::npos, at) << log;
        // Searching on from just past the first hit finds any repeat. "link" and "dangling" are
        // each opened twice in the table, so they test the once-only rule.
        EXPECT_EQ(std::string::npos, log.find(line, at + 1)) << log;
    }
    // fopen_retry's plain write modes and copy_file's destination take the
    // same path.
    EXPECT_EQ(nullptr, fopen_retry((names.dir / "link").c_str(), "w"));
    EXPECT_EQ(nullptr, fopen_retry((names.dir / "dangling").c_str(), "a"));
    EXPECT_NE(0, copy_file((names.dir / "regular").c_str(), (names.dir / "link").c_str()));
    EXPECT_NE(0,
              copy_file((names.dir / "regular").c_str(), (names.dir / "dangling").c_str(), true));
    EXPECT_EQ("outside\n", read_test_file(names.dir / "target"));
    EXPECT_FALSE(file_exists((names.dir / "absent").c_str()));
}

// A slot file with a second hard link, perhaps to a file outside the slot:
// every writer leaves the linked file as it was and gives the name a new
// file of its own (the linked file's bytes are not taken along, not even
// for an append).
TEST(OpenFileForWriting, NeverWritesIntoAFileWithOtherHardLinks) {
    // The routes by which a name gets written: the opener in its two modes, fopen_retry in "w" and
    // "a", and copy_file's destination.
    enum WRITER { TRUNCATE, APPEND, FOPEN_W, FOPEN_A, COPY_TO };
    const struct {
        const char* name;
        WRITER writer;
        const char* expected;
    } cases[] = {
        {"truncate", TRUNCATE, "new\n"},        {"append", APPEND, "new\n"},
        {"fopen_w", FOPEN_W, "new\n"},          {"fopen_a", FOPEN_A, "new\n"},
        {"copy_destination", COPY_TO, "new\n"},
    };
    TestDir dir;
    ASSERT_EQ(0, mkdir((dir / "outside").c_str(), 0755));
    write_test_file(dir / "source", "new\n");
    testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string outside = dir / (std::string("outside/") + c.name);
        std::string name = dir / c.name;
        write_test_file(outside, "outside\n");
        // A mode unlike the usual defaults, so the check at the end can tell whether it was
        // carried over to the new file.
        ASSERT_EQ(0, chmod(outside.c_str(), 0640));
        ASSERT_EQ(0, link(outside.c_str(), name.c_str()));
        // Twice: the second write finds the name's own file.
        for (int round = 0; round < 2; ++round) {
            if (c.writer == TRUNCATE || c.writer == APPEND) {
                int fd = open_file_for_writing(name.c_str(), c.writer == APPEND);
                ASSERT_GE(fd, 0);
                EXPECT_EQ(4, write(fd, "new\n", 4));
                close(fd);
            } else if (c.writer == COPY_TO) {
                EXPECT_EQ(0, copy_file((dir / "source").c_str(), name.c_str()));
            } else {
                FILE* f = fopen_retry(name.c_str(), c.writer == FOPEN_A ? "a" : "w");
                ASSERT_NE(nullptr, f);
                fputs("new\n", f);
                fclose(f);
            }
            // After the first round the appenders too must hold just "new\n", since the linked
            // file's bytes are dropped.
            if (round == 0) {
                EXPECT_EQ(c.expected, read_test_file(name));
            }
        }
        EXPECT_EQ("outside\n", read_test_file(outside));
        struct stat st;
        // lstat looks at the name itself, so a symbolic link put in its place would fail the
        // regular file check.
        ASSERT_EQ(0, lstat(name.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(1u, st.st_nlink);
        // The second round finds a file with a single link and writes to it normally: appenders
        // end with "new\nnew\n", the others with "new\n".
        bool appends = c.writer == APPEND || c.writer == FOPEN_A;
        EXPECT_EQ(appends ? std::string(c.expected) + "new\n" : std::string(c.expected),
                  read_test_file(name));
        // The replacement keeps the linked file's 0640 although its content is discarded.
        // copy_file instead applies the mode of its source.
        EXPECT_EQ(c.writer == COPY_TO ? mode_of(dir / "source") : 0640u, mode_of(name));
    }
    std::string log = testing::internal::GetCapturedStderr();
    for (const auto& c : cases) {
        std::string line = "WARNING: '" + (dir / c.name) +
                           "' had other hard links; it was replaced by a file of its own.\n";
        size_t at = log.find(line);
        EXPECT_NE(std::string::npos, at) << log;
        // One warning for two writes: by the second round the name has no other hard link, so
        // nothing is replaced.
        EXPECT_EQ(std::string::npos, log.find(line, at + 1)) << log;
    }
    // No temporary file is left beside the names.
    int entries = 0;
    std::string listing;
    if (DIR* d = opendir(dir.path().c_str())) {
        while (struct dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            ++entries;
            listing += std::string(e->d_name) + " ";
        }
        closedir(d);
    }
    // Five case names plus "outside" and "source" make 7. The listing is printed on failure to
    // show which name is extra.
    EXPECT_EQ(static_cast<int>(sizeof cases / sizeof cases[0]) + 2, entries) << listing;
}

TEST(ResolvesInside, FollowsLinksToTheirEnd) {
    TestDir dir;
    ASSERT_EQ(0, mkdir((dir / "slot").c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir / "slot/sub").c_str(), 0755));
    write_test_file(dir / "slot/sub/file", "in\n");
    write_test_file(dir / "secret", "out\n");
    ASSERT_EQ(0, symlink("sub/file", (dir / "slot/inner").c_str()));
    ASSERT_EQ(0, symlink((dir / "secret").c_str(), (dir / "slot/outer").c_str()));
    // Leads to the slot's parent, so a path that starts with the slot's name can still end outside
    // it.
    ASSERT_EQ(0, symlink(dir.path().c_str(), (dir / "slot/up").c_str()));
    // Its name begins with "slot", so comparing path prefixes without requiring a slash after the
    // directory would wrongly accept it.
    ASSERT_EQ(0, mkdir((dir / "slot2").c_str(), 0755));
    write_test_file(dir / "slot2/file", "beside\n");
    const std::string slot = dir / "slot";
    EXPECT_TRUE(resolves_inside((slot + "/sub/file").c_str(), slot.c_str()));
    EXPECT_TRUE(resolves_inside((slot + "/inner").c_str(), slot.c_str()));
    EXPECT_FALSE(resolves_inside((slot + "/outer").c_str(), slot.c_str()));
    EXPECT_FALSE(resolves_inside((slot + "/up/secret").c_str(), slot.c_str()));
    EXPECT_FALSE(resolves_inside((slot + "/../slot2/file").c_str(), slot.c_str()));
    // The directory does not count as inside itself.
    EXPECT_FALSE(resolves_inside(slot.c_str(), slot.c_str()));
    // A path that cannot be resolved gives false, so callers cannot use this to approve a file
    // before it is created.
    EXPECT_FALSE(resolves_inside((slot + "/absent").c_str(), slot.c_str()));
}

// The lock must hold against other processes, which is the whole point.
int try_lock_in_child(const std::string& dir) {
    // Exit status 0 means the lock was obtained and 1 that both tries were refused as expected. 90
    // means the failed try did not keep its descriptor, 91 that the second try gave another
    // result. A child is needed because fcntl locks do not conflict within one process.
    return run_in_child(dir, [] {
        SLOT_LOCK lock;
        int first = lock.acquire("tavro_lockfile");
        if (first != 0) {
            if (lock.descriptor == -1) return 90;  // kept open for another try
            int second = lock.acquire("tavro_lockfile");
            return second == RC_FCNTL_FAILED ? 1 : 91;
        }
        return 0;
    });
}

TEST(SlotLock, RefusesASecondProcessUntilReleased) {
    TestDir dir;
    std::string path = dir / "tavro_lockfile";
    SLOT_LOCK lock;
    EXPECT_EQ(-1, lock.descriptor);
    EXPECT_FALSE(lock.locked);
    ASSERT_EQ(0, lock.acquire(path.c_str()));
    EXPECT_TRUE(lock.locked);
    EXPECT_NE(-1, lock.descriptor);
    EXPECT_TRUE(file_exists(path.c_str()));
    EXPECT_TRUE(fcntl(lock.descriptor, F_GETFD) & FD_CLOEXEC);

    int status = try_lock_in_child(dir.path());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status)) << "second process must get the fcntl failure";

    EXPECT_EQ(0, lock.release(path.c_str()));
    EXPECT_FALSE(lock.locked);
    EXPECT_EQ(-1, lock.descriptor);
    // Releasing also removes the lock file, not just the lock.
    EXPECT_FALSE(file_exists(path.c_str()));

    status = try_lock_in_child(dir.path());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    // The child ended without calling release: its lock went with the process, but the file
    // stayed. A lock file on disk therefore does not prove that anyone holds the lock.
    EXPECT_TRUE(file_exists(path.c_str()));  // the child took it afresh

    // Released twice, or without having held it: still 0.
    EXPECT_EQ(0, lock.release(path.c_str()));
}

TEST(SlotLock, DiesWithItsHolder) {
    TestDir dir;
    // Tells the parent when the child has tried the lock. Without it the parent could get there
    // first and take the lock itself.
    int pipe_fds[2];
    ASSERT_EQ(0, pipe(pipe_fds));
    pid_t holder = fork();
    if (holder == 0) {
        SLOT_LOCK lock;
        char result = lock.acquire((dir / "tavro_lockfile").c_str()) == 0 ? 'y' : 'n';
        // _exit skips exit handlers and destructors, so the child does not run the cleanup of
        // objects it inherited from the parent.
        if (write(pipe_fds[1], &result, 1) != 1) _exit(1);
        // Holds the lock until the signal arrives.
        pause();
        _exit(0);
    }
    char result = 0;
    ASSERT_EQ(1, read(pipe_fds[0], &result, 1));
    EXPECT_EQ('y', result);
    close(pipe_fds[0]);
    close(pipe_fds[1]);

    SLOT_LOCK lock;
    EXPECT_EQ(RC_FCNTL_FAILED, lock.acquire((dir / "tavro_lockfile").c_str()));
    kill(holder, SIGKILL);
    // kill may return before the process is gone. Waiting for it ensures that its locks have been
    // dropped before the next try.
    waitpid(holder, nullptr, 0);
    // The same object is used again after its refusal, so a failed acquire must leave it fit for
    // another try.
    EXPECT_EQ(0, lock.acquire((dir / "tavro_lockfile").c_str()));
    EXPECT_TRUE(lock.locked);
}

TEST(SlotLock, UnopenablePathLeavesNoDescriptor) {
    TestDir dir;
    SLOT_LOCK lock;
    // Unlike a refusal by another holder, which keeps the descriptor for a retry, a failed open
    // leaves nothing to keep.
    EXPECT_EQ(RC_OPEN_FAILED, lock.acquire((dir / "missing/tavro_lockfile").c_str()));
    EXPECT_EQ(-1, lock.descriptor);
    EXPECT_FALSE(lock.locked);
}

// A link planted where the lock file goes must not lead the lock, or the file
// it creates, out of the slot.
TEST(SlotLock, RefusesAPlantedLink) {
    TestDir dir;
    const std::string existing = dir / "outside";
    write_test_file(existing, "keep");
    // The missing target matters as well, because a creating open that follows a dangling link
    // would make the file outside.
    struct {
        const char* what;
        std::string target;
    } cases[] = {
        {"to a file", existing},
        {"to a missing file", dir / "created"},
    };
    for (const auto& c : cases) {
        const std::string path = dir / "tavro_lockfile";
        // Clears the link of the previous round. In the first round there is nothing to remove, so
        // the result is ignored.
        unlink(path.c_str());
        ASSERT_EQ(0, symlink(c.target.c_str(), path.c_str())) << c.what;
        SLOT_LOCK lock;
        EXPECT_EQ(RC_OPEN_FAILED, lock.acquire(path.c_str())) << c.what;
        EXPECT_EQ(-1, lock.descriptor) << c.what;
        EXPECT_FALSE(lock.locked) << c.what;
    }
    EXPECT_EQ("keep", read_test_file(existing));
    EXPECT_FALSE(file_exists((dir / "created").c_str()));
}

}  // namespace
