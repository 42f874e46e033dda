/*
 * Checks, on real files in a slot directory, how a job file becomes fields of a VM_CONTROLLER and
 * a list of files to copy, and how such a list is carried out in shared/. Each parser test writes
 * its input, runs parse_job_file with standard error captured, then compares the return code, the
 * fields and the logged messages. The copy tests lay out files and links first, run
 * copy_files_to_shared once, and compare both the messages and what ended up on disk. Relative
 * paths in the tests, the shell commands and the tested code must all resolve to the same
 * directory. The log text is compared word for word, so rewording a message in the supervisor
 * breaks these tests.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "shell_word.h"
#include "slot_fixture.h"
#include "supervisor/supervisor.h"
#include "xml/error_codes.h"

namespace {

// The message texts of captured log lines, with their prefix removed.
std::vector<std::string> messages_of(const std::string& captured) {
    std::vector<std::string> out;
    std::istringstream in(captured);
    std::string line;
    while (std::getline(in, line)) {
        // The first "): " has to be the one that ends the prefix, since a message may hold
        // another: "parse_job_file(): unexpected tag foo" would shrink to "unexpected tag foo" if
        // the search ran from the end. A line without the mark is kept whole, so unprefixed output
        // still shows up in the comparison.
        size_t colon = line.find("): ");
        out.push_back(colon == std::string::npos ? line : line.substr(colon + 3));
    }
    return out;
}

class JobFileTest : public SlotTest {
  protected:
    // For tests whose input is a plain vbox_job.xml. Those that need the file absent, or holding a
    // soft link, prepare the slot themselves and call parse_captured().
    int parse(const std::string& contents) {
        write_file("vbox_job.xml", contents);
        return parse_captured();
    }
    int parse_captured() {
        ::testing::internal::CaptureStderr();
        // Nothing may return between the start of the capture and its end: googletest allows one
        // capture of standard error at a time, and the next one would abort the run.
        int r = parse_job_file(vm, copies);
        messages = messages_of(::testing::internal::GetCapturedStderr());
        return r;
    }

    // New for each test, as googletest builds a fixture object per test. Some tests set a field
    // before parsing to tell a kept value from a default one.
    VM_CONTROLLER vm;
    std::vector<std::string> copies;
    std::vector<std::string> messages;
};

TEST_F(JobFileTest, EmptyJobKeepsDefaults) {
    ASSERT_EQ(parse("<vbox_job></vbox_job>"), 0);
    EXPECT_EQ(vm.vm_disk_controller_type, "ide");
    EXPECT_EQ(vm.vm_disk_controller_model, "PIIX4");
    EXPECT_EQ(vm.os_name, "");
    EXPECT_EQ(vm.memory_size_mb, "");
    EXPECT_EQ(vm.job_duration, 0);
    EXPECT_EQ(vm.minimum_checkpoint_interval, 600);
    EXPECT_EQ(vm.fraction_done_filename, "");
    EXPECT_FALSE(vm.enable_vesk_dataformat || vm.enable_network || vm.enable_shared_directory ||
                 vm.enable_floppyio || vm.enable_remotedesktop);
    EXPECT_EQ(vm.pf_guest_port, 0);
    EXPECT_EQ(vm.pf_host_port, 0);
    EXPECT_TRUE(copies.empty());
    EXPECT_TRUE(messages.empty());
}

// The values also pin down the conversions: blanks around os_name are dropped, &amp; becomes &,
// 0x50 is read as hexadecimal (5 * 16 = 80), and a flag is set by an empty-element tag as well as
// by a non-zero number such as 2.
TEST_F(JobFileTest, ReadsEveryField) {
    ASSERT_EQ(parse("<?xml version=\"1.0\"?>\n<vbox_job>\n"
                    "  <vm_disk_controller_type>sata</vm_disk_controller_type>\n"
                    "  <vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>\n"
                    "  <os_name> Linux26_64 </os_name>\n"
                    "  <memory_size_mb>512</memory_size_mb>\n"
                    "  <job_duration>3600</job_duration>\n"
                    "  <minimum_checkpoint_interval>120.5</minimum_checkpoint_interval>\n"
                    "  <fraction_done_filename>progress&amp;log.txt</fraction_done_filename>\n"
                    "  <enable_vesk_dataformat/>\n"
                    "  <enable_network>1</enable_network>\n"
                    "  <enable_shared_directory/>\n"
                    "  <enable_floppyio/>\n"
                    "  <enable_remotedesktop>2</enable_remotedesktop>\n"
                    "  <pf_guest_port>0x50</pf_guest_port>\n"
                    "  <pf_host_port>8080</pf_host_port>\n"
                    "  <copy_to_shared>a.txt</copy_to_shared>\n"
                    "  <copy_to_shared>b.txt</copy_to_shared>\n"
                    "  <copy_to_shared></copy_to_shared>\n"
                    "  <copy_to_shared>a.txt</copy_to_shared>\n"
                    "</vbox_job>\n"),
              0);
    EXPECT_EQ(vm.vm_disk_controller_type, "sata");
    EXPECT_EQ(vm.vm_disk_controller_model, "IntelAHCI");
    EXPECT_EQ(vm.os_name, "Linux26_64");
    EXPECT_EQ(vm.memory_size_mb, "512");
    EXPECT_EQ(vm.job_duration, 3600);
    EXPECT_EQ(vm.minimum_checkpoint_interval, 120.5);
    EXPECT_EQ(vm.fraction_done_filename, "progress&log.txt");
    EXPECT_TRUE(vm.enable_vesk_dataformat);
    EXPECT_TRUE(vm.enable_network);
    EXPECT_TRUE(vm.enable_shared_directory);
    EXPECT_TRUE(vm.enable_floppyio);
    EXPECT_TRUE(vm.enable_remotedesktop);
    EXPECT_EQ(vm.pf_guest_port, 80);
    EXPECT_EQ(vm.pf_host_port, 8080);
    // Order, duplicates and the empty entry all survive parsing; the list is not filtered at this
    // stage.
    EXPECT_EQ(copies, (std::vector<std::string>{"a.txt", "b.txt", "", "a.txt"}));
    // front() is evaluated only when the check fails, so it is not called on an empty vector.
    EXPECT_TRUE(messages.empty()) << messages.front();
}

TEST_F(JobFileTest, RepeatedScalarKeepsLastAndZeroClearsFlag) {
    // Set beforehand because the default is already false: only then does a false result prove
    // that the element with 0 was applied.
    vm.enable_network = true;
    ASSERT_EQ(parse("<vbox_job><job_duration>10</job_duration><job_duration>20</job_duration>"
                    "<enable_network>0</enable_network></vbox_job>"),
              0);
    EXPECT_EQ(vm.job_duration, 20);
    EXPECT_FALSE(vm.enable_network);
}

struct MessageCase {
    // Becomes the end of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    const char* body;  // inside <vbox_job>
    std::vector<std::string> messages;
};

// Found by googletest through the argument's namespace, so it must stay in the same one as
// MessageCase. Without it a case would be printed as raw bytes.
void PrintTo(const MessageCase& c, std::ostream* os) {
    *os << c.name;
}

// WithParamInterface adds just the parameter; TestWithParam would bring in a second testing::Test
// base beside the one from SlotTest.
class JobFileMessages : public JobFileTest, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(JobFileMessages, LogsWhatItPassesOver) {
    const MessageCase& c = GetParam();
    // Whatever is passed over, the parse still succeeds; the log is the one trace of it.
    ASSERT_EQ(parse(std::string("<vbox_job>") + c.body + "</vbox_job>"), 0);
    EXPECT_EQ(messages, c.messages);
}

// The cases differ in how much is consumed. An unknown element gives three messages, for its start
// tag, text and end tag. A failed number gives two, as "soon" itself is not reported. An empty
// flag pair gives one, for the start tag.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobFileMessages,
    ::testing::Values(MessageCase{"unknown_element",
                                  "<foo>bar</foo>",
                                  {"parse_job_file(): unexpected tag foo",
                                   "parse_job_file(): unexpected text bar",
                                   "parse_job_file(): unexpected tag /foo"}},
                      MessageCase{
                          "stray_text", "hello", {"parse_job_file(): unexpected text hello"}},
                      MessageCase{"number_that_does_not_convert",
                                  "<job_duration>soon</job_duration>",
                                  {"parse_job_file(): unexpected tag job_duration",
                                   "parse_job_file(): unexpected tag /job_duration"}},
                      MessageCase{"empty_flag_element",
                                  "<enable_floppyio></enable_floppyio>",
                                  {"parse_job_file(): unexpected tag enable_floppyio"}}),
    [](const ::testing::TestParamInfo<MessageCase>& info) { return info.param.name; });

TEST_F(JobFileTest, FailedConversionKeepsField) {
    // 7 differs from the default 0, so a conversion that failed but still stored 0 would be
    // noticed.
    vm.job_duration = 7;
    ASSERT_EQ(parse("<vbox_job><job_duration>soon</job_duration><enable_floppyio></enable_floppyio>"
                    "</vbox_job>"),
              0);
    EXPECT_EQ(vm.job_duration, 7);
    EXPECT_FALSE(vm.enable_floppyio);
}

TEST_F(JobFileTest, MissingFileNamesPath) {
    ASSERT_EQ(parse_captured(), RC_FOPEN_FAILED);
    // Stops the test here on a wrong count, before messages[0] could index an empty vector.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "can't open job file vbox_job.xml");
}

TEST_F(JobFileTest, MalformedFiles) {
    // In order: a wrong root element, a root that is never closed, an empty file, and an end tag
    // cut short. The second shows that a valid field does not save a file without its closing root
    // tag.
    const char* bad[] = {"<other></other>", "<vbox_job><job_duration>3</job_duration>", "",
                         "<vbox_job><os_name>x</os_name"};
    for (const char* contents : bad) {
        VM_CONTROLLER fresh;
        write_file("vbox_job.xml", contents);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(parse_job_file(fresh, copies), RC_BAD_XML) << contents;
        ::testing::internal::GetCapturedStderr();
    }
}

TEST_F(JobFileTest, FollowsSoftLink) {
    ASSERT_EQ(system("mkdir -p projects/x"), 0);
    write_file("projects/x/job_17.xml", "<vbox_job><job_duration>42</job_duration></vbox_job>");
    // The target is given relative to the slot, like the path written just above.
    write_file("vbox_job.xml", "<soft_link>projects/x/job_17.xml</soft_link>\n");
    ASSERT_EQ(parse_captured(), 0);
    EXPECT_EQ(vm.job_duration, 42);
}

TEST_F(JobFileTest, BrokenSoftLinkNamesTarget) {
    write_file("vbox_job.xml", "<soft_link>projects/none.xml</soft_link>\n");
    ASSERT_EQ(parse_captured(), RC_FOPEN_FAILED);
    ASSERT_EQ(messages.size(), 1u);
    // The message must name the link's target, since vbox_job.xml itself exists and opens.
    EXPECT_EQ(messages[0], "can't open job file projects/none.xml");
}

TEST_F(JobFileTest, OtherJobName) {
    write_file("job.xml", "<vbox_job><os_name>Other</os_name></vbox_job>");
    ::testing::internal::CaptureStderr();
    // Called directly because parse_captured() leaves the file name at its default. No
    // vbox_job.xml is written here, so the name passed must be the one opened.
    EXPECT_EQ(parse_job_file(vm, copies, "job.xml"), 0);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(vm.os_name, "Other");
}

// ---- shared directory entries ----

TEST(SharedEntry, SafeOnlyBelowSharedDirectory) {
    // The rule works on whole path components: "..a" and "a/..b/c" pass, while a component that is
    // exactly ".." is refused even where the path would stay below, as in "a/../b". A leading
    // slash is refused, and a doubled slash does not hide the ".." after it.
    struct {
        const char* entry;
        bool safe;
    } cases[] = {
        {"a.txt", true},    {"sub/a.txt", true}, {"..a", true},     {"a..", true},
        {"a/..b/c", true},  {"", true},          {"./a", true},     {"/etc/passwd", false},
        {"..", false},      {"../a", false},     {"a/../b", false}, {"a/..", false},
        {"a//../b", false}, {"//x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_safe_shared_entry(c.entry), c.safe) << "'" << c.entry << "'";
    }
}

class SharedCopyTest : public SlotTest {};

TEST_F(SharedCopyTest, CopiesSafeEntriesAndRefusesOthers) {
    ASSERT_EQ(system("mkdir -p shared inner"), 0);
    write_file("a.txt", "alpha");
    write_file("b.txt", "beta");
    // Already present with other contents, so "kept" proves that an existing file is not
    // overwritten.
    write_file("shared/b.txt", "kept");
    write_file("inner/secret", "secret");
    // The last two name files that exist, so their refusal comes from the form of the path and not
    // from a failed open.
    std::vector<std::string> entries = {
        "a.txt", "b.txt", "missing.txt", "../a.txt", slot_path + "/inner/secret", "inner/../a.txt"};
    ::testing::internal::CaptureStderr();
    copy_files_to_shared(entries);
    std::vector<std::string> messages = messages_of(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(read_file("shared/a.txt"), "alpha");
    EXPECT_EQ(read_file("shared/b.txt"), "kept");
    EXPECT_EQ(read_file("shared/missing.txt"), "<missing>");
    // Five messages for six entries: b.txt, already in place, is passed over silently.
    std::vector<std::string> expected = {
        "successfully copied 'a.txt' to the shared directory.",
        "failed to copy 'missing.txt' to the shared directory.",
        "refused to copy '../a.txt' to the shared directory: not a path below it.",
        "refused to copy '" + slot_path +
            "/inner/secret' to the shared directory: not a path below it.",
        "refused to copy 'inner/../a.txt' to the shared directory: not a path below it.",
    };
    EXPECT_EQ(messages, expected);
}

// What the guest left in the shared directory, or a source that is a link
// out of the slot, never carries a copy outside the slot.
TEST_F(SharedCopyTest, LinksNeverCarryACopyOutOfTheSlot) {
    // A sibling of the slot directory, sharing its path as a prefix: for a slot /s/1 it is
    // /s/1_outside. A check that compared bare string prefixes would take it for part of the slot.
    std::string outside = slot_path + "_outside";
    ASSERT_EQ(system(("mkdir -p shared/dir sub dir " + shell_word(outside)).c_str()), 0);
    write_file("sub/x", "x");
    write_file("dir/y", "y");
    write_file("z", "z");
    write_file(outside + "/secret", "secret");
    ASSERT_EQ(symlink(outside.c_str(), "shared/sub"), 0);
    // The target does not exist yet. Opening shared/z for writing through the link would create
    // it, which the check of outside + "/z" below would reveal.
    ASSERT_EQ(symlink((outside + "/z").c_str(), "shared/z"), 0);
    ASSERT_EQ(symlink((outside + "/secret").c_str(), "leak"), 0);
    // A link that stays inside the slot is followed, and shared/ receives the contents of dir/y.
    ASSERT_EQ(symlink("dir/y", "inner_link"), 0);
    ::testing::internal::CaptureStderr();
    copy_files_to_shared({"sub/x", "z", "leak", "dir/y", "inner_link"});
    std::vector<std::string> messages = messages_of(::testing::internal::GetCapturedStderr());
    // Six messages for five entries, in the order of the entries: z gives both the warning and the
    // failure.
    std::vector<std::string> expected = {
        "refused to copy 'sub/x' to the shared directory: its place there links out of it.",
        "WARNING: 'shared/z' is a symbolic link; it is not written.",
        "failed to copy 'z' to the shared directory.",
        "refused to copy 'leak' to the shared directory: it links out of the slot.",
        "successfully copied 'dir/y' to the shared directory.",
        "successfully copied 'inner_link' to the shared directory.",
    };
    EXPECT_EQ(messages, expected);
    EXPECT_EQ(read_file(outside + "/x"), "<missing>");
    EXPECT_EQ(read_file(outside + "/z"), "<missing>");
    EXPECT_EQ(read_file("shared/leak"), "<missing>");
    EXPECT_EQ(read_file("shared/dir/y"), "y");
    EXPECT_EQ(read_file("shared/inner_link"), "y");
    // It lies beside the slot and not in it, so the test removes it itself.
    ASSERT_EQ(system(("rm -rf " + shell_word(outside)).c_str()), 0);
}

}  // namespace
