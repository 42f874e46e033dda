/*
 * Feeds init data documents to parse_init_data_file and compares three outcomes: the return code,
 * the text written to standard error and the fields left in the record. Input comes either from a
 * string held in memory or from a fixture on disk, and both routes hand back the same small result
 * struct. Table-driven tests wrap an element in the root, read it into a new record and run that
 * row's check on it. The ownership tests also compare pointers, because the preferences text is
 * heap memory belonging to one record, which copying, assigning, rereading and resetting must each
 * handle.
 */
#include "records/task_init_data.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "records_test_util.h"
#include "xml/error_codes.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The member order matters: both readers below return it by brace initialisation, code first and
// captured text second.
struct ReadResult {
    int rc;
    std::string err;
};

// The parse runs between the two capture calls, so err holds what that read alone wrote.
// googletest allows one standard error capture at a time, so each start must be matched by a fetch
// before the next read. The MemFile lives until the return, after parsing is over.
ReadResult read_text(const std::string& text, TASK_INIT_DATA& ai) {
    MemFile f(text);
    CaptureStderr();
    int rc = parse_init_data_file(f.get(), ai);
    return {rc, GetCapturedStderr()};
}

// Returns a value, so the fatal ASSERT macros cannot be used here. A fixture that does not open is
// recorded as a failure and reported as code 1, and the early return comes before the capture
// starts, so no capture is left open for the next read.
ReadResult read_fixture(const char* name, TASK_INIT_DATA& ai) {
    FILE* f = fopen(fixture_path(name).c_str(), "r");
    EXPECT_NE(f, nullptr) << name;
    if (!f) return {1, ""};
    CaptureStderr();
    int rc = parse_init_data_file(f, ai);
    std::string err = GetCapturedStderr();
    fclose(f);
    return {rc, err};
}

// Puts the body on lines of its own between the root tags. That matters for the preferences block,
// which is kept by lines, and it lets a test append further elements after a newline.
std::string doc(const std::string& body) {
    return "<app_init_data>\n" + body + "\n</app_init_data>\n";
}

// Expected values mirror the fixture, which CopyAssignAndReread reads as well. Changing the
// fixture means changing both tests.
TEST(InitDataFixture, ReadsEveryPartOfARealisticFile) {
    TASK_INIT_DATA ai;
    ReadResult r = read_fixture("init_data.xml", ai);
    // Fatal, because after a failed read the field checks below would only add noise.
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "");

    EXPECT_EQ(ai.major_version, 7);
    EXPECT_EQ(ai.minor_version, 16);
    EXPECT_EQ(ai.release, 6);
    EXPECT_EQ(ai.app_version, 1102);
    EXPECT_STREQ(ai.app_name, "vmwork");
    EXPECT_EQ(ai.userid, 48213);
    EXPECT_EQ(ai.teamid, 977);
    EXPECT_EQ(ai.hostid, 1520344);
    EXPECT_STREQ(ai.user_name, "Ann & Bo Lindqvist");
    EXPECT_STREQ(ai.team_name, "Crunchers & Co");
    EXPECT_STREQ(ai.project_dir, "/var/lib/tavro-client/projects/tavro.example.org_vm");
    EXPECT_STREQ(ai.tavro_dir, "/var/lib/tavro-client");
    EXPECT_STREQ(ai.authenticator, "6f2d0b9e41c7a85f3e2d1c0b9a887766");
    EXPECT_STREQ(ai.wu_name, "vm_task_2026_12_21_000417");
    EXPECT_STREQ(ai.result_name, "vm_task_2026_12_21_000417_0");
    EXPECT_EQ(ai.slot, 3);
    EXPECT_EQ(ai.client_pid, 2874);
    EXPECT_EQ(ai.shm_key, 1627390022);
    EXPECT_DOUBLE_EQ(ai.wu_cpu_time, 1234.5);
    EXPECT_DOUBLE_EQ(ai.starting_elapsed_time, 1500.25);
    EXPECT_TRUE(ai.using_sandbox);
    EXPECT_FALSE(ai.vm_extensions_disabled);
    EXPECT_DOUBLE_EQ(ai.user_total_credit, 152340.125);
    EXPECT_DOUBLE_EQ(ai.host_total_credit, 48200.75);
    EXPECT_DOUBLE_EQ(ai.resource_share_fraction, 0.5);
    EXPECT_DOUBLE_EQ(ai.checkpoint_period, 600);
    EXPECT_DOUBLE_EQ(ai.fraction_done_end, 1.0);
    EXPECT_STREQ(ai.gpu_type, "");
    // -1 is also the reset value. An element that is present but empty gives 0 instead, as
    // ScalarEdgeCases shows.
    EXPECT_EQ(ai.gpu_device_num, -1);
    EXPECT_DOUBLE_EQ(ai.ncpus, 2);
    // This is 2 to the power 31, one more than a signed 32-bit integer can hold, so it also shows
    // that the bound is not squeezed through an int.
    EXPECT_DOUBLE_EQ(ai.rsc_memory_bound, 2147483648.0);
    EXPECT_DOUBLE_EQ(ai.computation_deadline, 1767225600.0);
    EXPECT_FALSE(ai.vbox_window);
    ASSERT_NE(ai.project_preferences, nullptr);
    // The blank second line is expected: the start tag is stored with a newline of its own,
    // followed by the rest of its line in the file, which here is just another newline.
    EXPECT_STREQ(ai.project_preferences,
                 "<project_preferences>\n\n<color_scheme>Tahiti Sunset</color_scheme>\n"
                 "<max_frames_sec>100</max_frames_sec>\n</project_preferences>\n");

    const HOST_DESCRIPTION& h = ai.host_info;
    EXPECT_EQ(h.p_ncpus, 8);
    EXPECT_STREQ(h.p_vendor, "GenuineIntel");
    // The spaces on both sides make this a whole-word match, so a longer feature name containing
    // the same letters would not satisfy it. The next check shows that no upper-case form is
    // present either.
    EXPECT_NE(strstr(h.p_features, " vmx "), nullptr);
    EXPECT_EQ(strstr(h.p_features, "VMX"), nullptr);
    EXPECT_STREQ(h.virtualbox_version, "4.2.16");
    EXPECT_DOUBLE_EQ(h.m_nbytes, 16723771392.0);
    // Fatal, because the checks below index entries 0 to 2. The count includes the CPU, which
    // takes entry 0 ahead of the two cards.
    ASSERT_EQ(h.coprocs.count, 3);
    EXPECT_STREQ(h.coprocs.entries[0].type, "CPU");
    EXPECT_STREQ(h.coprocs.entries[1].type, "NVIDIA");
    EXPECT_STREQ(h.coprocs.entries[2].type, "ATI");
    // No peak_flops given for the NVIDIA card: 2 x 192 x 1084500 kHz x 1000 x 5.
    EXPECT_DOUBLE_EQ(h.coprocs.entries[1].peak_flops, 2.08224e12);
    EXPECT_DOUBLE_EQ(h.coprocs.entries[2].peak_flops, 2.56e12);
    EXPECT_EQ(h.coprocs.amd.version_num, 10041848);
    // The largest signed 32-bit value, which must arrive without wrapping to a negative number.
    EXPECT_EQ(h.coprocs.nvidia.maxGridSize[0], 2147483647);
    EXPECT_EQ(h.coprocs.nvidia.pci_info_count, 1);
    EXPECT_EQ(h.coprocs.nvidia.pci_info[0].bus_id, 1);
    EXPECT_EQ(h.coprocs.amd.opencl_prop.opencl_version_num, 102);
    EXPECT_EQ(h.coprocs.amd.opencl_prop.bracket_version_num, 144550);

    const PROXY_SETTINGS& p = ai.proxy_info;
    EXPECT_TRUE(p.has_server);
    EXPECT_TRUE(p.use_http_proxy);
    EXPECT_TRUE(p.use_http_auth);
    EXPECT_FALSE(p.use_socks_proxy);
    EXPECT_STREQ(p.http_server_name, "proxy.lan");
    EXPECT_EQ(p.http_server_port, 3128);
    EXPECT_STREQ(p.http_user_passwd, "pr0xy-s3cret");
    // The SOCKS password is stored although use_socks_proxy is false: credentials are read
    // independently of the flags.
    EXPECT_STREQ(p.socks5_user_passwd, "s0cks-s3cret");
    EXPECT_STREQ(p.no_proxy, "localhost,127.0.0.1");

    const GLOBAL_PREFS& g = ai.global_preferences;
    EXPECT_STREQ(g.source_project, "https://tavro.example.org/vm/");
    EXPECT_DOUBLE_EQ(g.mod_time, 1766102400.0);
    // The "work" venue is not selected: the general values stand.
    EXPECT_DOUBLE_EQ(g.cpu_usage_limit, 80);
    EXPECT_DOUBLE_EQ(g.max_ncpus_pct, 75);
    EXPECT_DOUBLE_EQ(g.daily_xfer_limit_mb, 2048);
    EXPECT_DOUBLE_EQ(g.max_bytes_sec_up, 250000);
    EXPECT_DOUBLE_EQ(g.max_bytes_sec_down, 1000000);
    EXPECT_DOUBLE_EQ(g.ram_max_used_busy_fraction, 0.5);
    EXPECT_TRUE(g.run_if_user_active);
    EXPECT_TRUE(g.leave_apps_in_memory);
    EXPECT_FALSE(g.network_wifi_only);
    // The two schedules are separate tables with the same day index: day 1 is set for computing
    // but not for the network.
    EXPECT_TRUE(g.cpu_hours.days[1].is_set);
    // A window from 18 to 8 runs past midnight. Both hours are kept as given, not swapped or
    // rejected because the end is the smaller one.
    EXPECT_DOUBLE_EQ(g.cpu_hours.days[1].start_hour, 18);
    EXPECT_DOUBLE_EQ(g.cpu_hours.days[1].end_hour, 8);
    EXPECT_FALSE(g.net_hours.days[1].is_set);
    EXPECT_TRUE(g.net_hours.days[6].is_set);
    EXPECT_DOUBLE_EQ(g.net_hours.days[6].end_hour, 5);
}

// Each fault fixture against what it must leave in the record.
TEST(InitDataFixture, FaultFixtures) {
    // The err text is compared in full, so an empty string demands that the read prints nothing at
    // all.
    struct Case {
        const char* file;
        int rc;
        const char* err;
        std::function<void(const TASK_INIT_DATA&)> check;
    };
    // Each read starts with slot 77 and a preferences text in place. A row can therefore tell a
    // record that was left alone (77) from one that was reset (0) or filled from the file.
    const Case cases[] = {
        {"init_data_wrong_root.xml", RC_BAD_XML, "no start tag in app init data\n",
         [](const TASK_INIT_DATA& ai) {
             // With the wrong root the old slot and the old preferences both survive, so the reset
             // must not happen before the root tag has been recognised.
             EXPECT_EQ(ai.slot, 77);  // untouched
             EXPECT_STREQ(ai.project_preferences, "<keep/>");
         }},
        {"init_data_truncated.xml", RC_BAD_XML, "parse_init_data_file: no end tag\n",
         [](const TASK_INIT_DATA& ai) {
             // Values read before the cut stay in the record although the read fails. The old
             // preferences are gone, because the reset had already taken place.
             EXPECT_EQ(ai.slot, 3);
             EXPECT_EQ(ai.client_pid, 2874);
             EXPECT_EQ(ai.project_preferences, nullptr);
         }},
        {"init_data_bad_values.xml", 0, "",
         [](const TASK_INIT_DATA& ai) {
             // Unusable numbers become 0 without a message or an error code, and client_pid is
             // still read correctly beside them.
             EXPECT_EQ(ai.slot, 0);
             EXPECT_EQ(ai.shm_key, 0);
             EXPECT_DOUBLE_EQ(ai.ncpus, 0);
             EXPECT_EQ(ai.client_pid, 2874);
         }},
        {"init_data_stray_text.xml", 0, "unexpected text in init_data.xml: stray words\n",
         [](const TASK_INIT_DATA& ai) { EXPECT_EQ(ai.slot, 4); }},
        {"init_data_open_prefs.xml", RC_BAD_XML, "",
         [](const TASK_INIT_DATA& ai) { EXPECT_EQ(ai.project_preferences, nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TASK_INIT_DATA ai;
        ai.reset();
        ai.slot = 77;
        // Has to be heap memory, since the record owns this text and releases it on the next read
        // or on destruction. A string literal here would be released as if it had been allocated.
        ai.project_preferences = strdup("<keep/>");
        ReadResult r = read_fixture(c.file, ai);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.err, c.err);
        c.check(ai);
    }
}

// The three fields are first set to 5, 300 and 4, so the zeros afterwards prove that the read
// cleared the record rather than that it was clear to begin with.
TEST(InitDataReader, EmptyDocumentGivesResetValues) {
    TASK_INIT_DATA ai;
    ai.reset();
    ai.slot = 5;
    ai.checkpoint_period = 300;
    ai.host_info.p_ncpus = 4;
    ReadResult r = read_text("<app_init_data></app_init_data>", ai);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ai.slot, 0);
    EXPECT_DOUBLE_EQ(ai.checkpoint_period, 0);
    EXPECT_EQ(ai.host_info.p_ncpus, 0);
    EXPECT_DOUBLE_EQ(ai.fraction_done_start, 0);
    // From here on several defaults are not zero: 1.0, -1, port 80 and a limit of 100. Zeroing the
    // record's memory would therefore not be a correct reset.
    EXPECT_DOUBLE_EQ(ai.fraction_done_end, 1.0);
    EXPECT_EQ(ai.gpu_device_num, -1);
    EXPECT_EQ(ai.gpu_opencl_dev_index, -1);
    EXPECT_EQ(ai.proxy_info.http_server_port, 80);
    EXPECT_DOUBLE_EQ(ai.global_preferences.cpu_usage_limit, 100);
    EXPECT_EQ(ai.project_preferences, nullptr);
}

// The commented-out slot holds 9 and comes after the real one holding 2, so a reader that looked
// inside comments would end up with 9.
TEST(InitDataReader, AcceptsDeclarationAndComments) {
    TASK_INIT_DATA ai;
    ReadResult r = read_text(
        "<?xml version=\"1.0\"?>\n<!-- c -->\n<app_init_data>\n<slot>2</slot>\n"
        "<!-- <slot>9</slot> -->\n</app_init_data>\n",
        ai);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(ai.slot, 2);
}

// In the first row the scanner's decoding turns &amp;amp; into &amp; and the second pass turns
// that into a plain ampersand. CDATA content is taken literally by the first pass, so its single
// &amp; is decoded just once, by the second.
TEST(InitDataReader, NamesAreDecodedTwice) {
    struct Case {
        const char* element;
        const char* user_name;
        const char* team_name;
    };
    const Case cases[] = {
        {"<user_name>A &amp;amp; B</user_name>", "A & B", ""},
        {"<team_name><![CDATA[x &amp; y]]></team_name>", "", "x & y"},
        {"<user_name>&amp;lt;b&amp;gt;</user_name>", "<b>", ""},
        // Other texts are decoded once.
        {"<user_name>q</user_name><wu_name>a &amp;amp; b</wu_name>", "q", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        TASK_INIT_DATA ai;
        ASSERT_EQ(read_text(doc(c.element), ai).rc, 0);
        EXPECT_STREQ(ai.user_name, c.user_name);
        EXPECT_STREQ(ai.team_name, c.team_name);
    }
    // The table compares only the two names, so the once-decoded case gets its own check here:
    // &amp;amp; must stop at &amp; for wu_name.
    TASK_INIT_DATA ai;
    ASSERT_EQ(read_text(doc("<wu_name>a &amp;amp; b</wu_name>"), ai).rc, 0);
    EXPECT_STREQ(ai.wu_name, "a &amp; b");
}

// Of 300 characters the first 255 are kept, which leaves one byte of a 256-byte field for the
// terminator. The slot after the long element shows that its unread tail was skipped and not taken
// for further content.
TEST(InitDataReader, OverlongTextKeepsItsStartAndReadingGoesOn) {
    TASK_INIT_DATA ai;
    std::string name(300, 'n');
    ReadResult r = read_text(doc("<user_name>" + name + "</user_name>\n<slot>6</slot>"), ai);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(std::string(ai.user_name), name.substr(0, 255));
    EXPECT_EQ(ai.slot, 6);
}

TEST(InitDataReader, ScalarEdgeCases) {
    struct Case {
        // A std::string rather than a char pointer, because the gpu_type row builds its body by
        // concatenation and a pointer into that temporary would dangle.
        std::string body;
        int rc;
        std::function<void(const TASK_INIT_DATA&)> check;
    };
    const Case cases[] = {
        {"<gpu_device_num></gpu_device_num>", 0,
         [](const TASK_INIT_DATA& ai) { EXPECT_EQ(ai.gpu_device_num, 0); }},
        {"<gpu_device_num>2</gpu_device_num><gpu_opencl_dev_index>1</gpu_opencl_dev_index>", 0,
         [](const TASK_INIT_DATA& ai) {
             // Both indexes reset to -1 and each gets a different value here, so mixing up the two
             // elements would show.
             EXPECT_EQ(ai.gpu_device_num, 2);
             EXPECT_EQ(ai.gpu_opencl_dev_index, 1);
         }},
        {"<vbox_window/>", 0, [](const TASK_INIT_DATA& ai) { EXPECT_TRUE(ai.vbox_window); }},
        {"<vbox_window>1</vbox_window>", 0,
         [](const TASK_INIT_DATA& ai) { EXPECT_TRUE(ai.vbox_window); }},
        {"<using_sandbox>0</using_sandbox>", 0,
         [](const TASK_INIT_DATA& ai) { EXPECT_FALSE(ai.using_sandbox); }},
        // Not a flag: skipping runs to the next </vbox_window>, past the root's end.
        {"<vbox_window></vbox_window><slot>3</slot>", RC_BAD_XML,
         [](const TASK_INIT_DATA& ai) {
             EXPECT_FALSE(ai.vbox_window);
             EXPECT_EQ(ai.slot, 0);
         }},
        {"<slot>0x10</slot><client_pid>010</client_pid>", 0,
         [](const TASK_INIT_DATA& ai) {
             // The base follows the C prefix rules: 0x10 is hexadecimal and gives 16, while a
             // leading zero means octal, so 010 gives 8 and not 10.
             EXPECT_EQ(ai.slot, 16);
             EXPECT_EQ(ai.client_pid, 8);
         }},
        {"<slot>99999999999999999999</slot><shm_key>7</shm_key>", 0,
         [](const TASK_INIT_DATA& ai) {
             // Twenty nines, about 1e20, exceed even an unsigned 64-bit integer. The result is 0,
             // not a clamped maximum, and the element after it is read as usual.
             EXPECT_EQ(ai.slot, 0);
             EXPECT_EQ(ai.shm_key, 7);
         }},
        {"<fraction_done_start>0.25</fraction_done_start><fraction_done_end>0.75</"
         "fraction_done_end>",
         0,
         [](const TASK_INIT_DATA& ai) {
             // The values differ from the reset values 0 and 1.0, so both elements must really
             // have been read.
             EXPECT_DOUBLE_EQ(ai.fraction_done_start, 0.25);
             EXPECT_DOUBLE_EQ(ai.fraction_done_end, 0.75);
         }},
        {"<gpu_type>" + std::string(70, 'g') + "</gpu_type>", 0,
         [](const TASK_INIT_DATA& ai) {
             // 70 characters are cut to 63, again leaving room for the terminator, this time in a
             // 64-byte field.
             EXPECT_EQ(std::string(ai.gpu_type), std::string(63, 'g'));
         }},
        // Closed by another element's end tag: skipping runs to the next
        // </slot>, and then on past the root's end.
        {"<slot>4</b>\n<slot>5</slot>", RC_BAD_XML,
         [](const TASK_INIT_DATA& ai) { EXPECT_EQ(ai.slot, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        TASK_INIT_DATA ai;
        ReadResult r = read_text(doc(c.body), ai);
        EXPECT_EQ(r.rc, c.rc);
        c.check(ai);
    }
}

TEST(InitDataReader, ProjectPreferencesKeptAsLines) {
    struct Case {
        const char* body;
        const char* text;
    };
    // First row traced: start tag and newline, the empty rest of that line, the line with a, then
    // the end tag and newline. In the second row the element b follows the start tag directly, so
    // there is no blank line, and the word last is dropped because it shares a line with the end
    // tag.
    const Case cases[] = {
        {"<project_preferences>\n<a>1</a>\n</project_preferences>",
         "<project_preferences>\n\n<a>1</a>\n</project_preferences>\n"},
        // Text before the end tag on its line is lost; the rest of the start
        // tag's line is kept.
        {"<project_preferences><b>2</b>\nlast</project_preferences>",
         "<project_preferences>\n<b>2</b>\n</project_preferences>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        TASK_INIT_DATA ai;
        // The slot is placed on the line after the block, so reading 1 shows that the reader
        // resumes just behind the end tag.
        ReadResult r = read_text(doc(std::string(c.body) + "\n<slot>1</slot>"), ai);
        ASSERT_EQ(r.rc, 0);
        ASSERT_NE(ai.project_preferences, nullptr);
        EXPECT_STREQ(ai.project_preferences, c.text);
        EXPECT_EQ(ai.slot, 1);
    }
}

// The input ends inside the nested preferences. The failure is passed up without the "no end tag"
// message that the truncated fixture produces, and the slot read earlier keeps its value.
TEST(InitDataReader, GlobalPreferencesFailureEndsTheRead) {
    TASK_INIT_DATA ai;
    ReadResult r =
        read_text("<app_init_data><slot>1</slot><global_preferences><cpu_usage_limit>", ai);
    EXPECT_EQ(r.rc, RC_BAD_XML);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ai.slot, 1);
}

TEST(InitDataReader, NestedRecordFailuresDoNotStopTheRead) {
    TASK_INIT_DATA ai;
    // An opencl_cpu_prop without a vendor fails inside host_info; the host
    // reader still reaches its end and the rest of the file is read.
    ReadResult r = read_text(
        doc("<host_info><p_ncpus>4</p_ncpus><opencl_cpu_prop></opencl_cpu_prop></host_info>"
            "<slot>2</slot>"),
        ai);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(ai.host_info.p_ncpus, 4);
    // The failed entry is not counted, so code that walks the list by this count will not meet a
    // half-filled one.
    EXPECT_EQ(ai.host_info.opencl_cpu_count, 0);
    EXPECT_EQ(ai.slot, 2);
}

// Credentials end up in the record but never on standard error, even when
// their elements are malformed or overflow the reader's buffers.
TEST(InitDataSecrets, NeverWrittenToStandardError) {
    // Made of one repeated letter, so that a search for four of them finds any echoed piece of it,
    // even one that was cut by a buffer.
    const std::string secret(5000, 'S');
    // The rows cover over-long passwords, an over-long authenticator, one closed by another
    // element's end tag, and a short password with an element nested inside it.
    const std::string cases[] = {
        "<proxy_info><http_user_passwd>" + secret +
            "</http_user_passwd></proxy_info><slot>2</slot>",
        "<proxy_info><socks5_user_passwd>" + secret +
            "</socks5_user_passwd><http_server_name>p</http_server_name></proxy_info>",
        "<authenticator>" + secret + "</authenticator><slot>2</slot>",
        "<authenticator>" + secret + "</b><slot>2</slot></authenticator>",
        "<proxy_info><http_user_passwd>SSSS<x/></http_user_passwd></proxy_info>",
    };
    for (const std::string& body : cases) {
        SCOPED_TRACE(body.substr(0, 40));
        TASK_INIT_DATA ai;
        ReadResult r = read_text(doc(body), ai);
        // Zero even for the mismatched end tag: skipping runs on to the real authenticator end
        // tag, which comes before the root's end, so the document still closes properly.
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.err.find("SSSS"), std::string::npos) << r.err.substr(0, 200);
    }
    TASK_INIT_DATA ai;
    ReadResult r = read_fixture("init_data.xml", ai);
    ASSERT_EQ(r.rc, 0);
    // Repeats the check for well-formed credentials, which are stored and so could be echoed from
    // the record as well as from the raw input.
    for (const char* s : {"pr0xy-s3cret", "s0cks-s3cret", "6f2d0b9e41c7a85f3e2d1c0b9a887766"}) {
        EXPECT_EQ(r.err.find(s), std::string::npos) << s;
    }
}

TEST(InitDataSecrets, OverflowedPasswordDoesNotDisturbTheRest) {
    TASK_INIT_DATA ai;
    ReadResult r = read_text(doc("<proxy_info><http_user_passwd>" + std::string(5000, 'S') +
                                 "</http_user_passwd></proxy_info><slot>2</slot>"),
                             ai);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "");
    // The 5000 characters must be consumed completely, or their remainder would be scanned as
    // content and the slot would not be reached cleanly.
    EXPECT_EQ(ai.slot, 2);
}

// Ownership of the preferences text: run under a leak checker to see the
// frees as well as the values.
TEST(InitDataOwnership, CopyAssignAndReread) {
    TASK_INIT_DATA a;
    ASSERT_EQ(read_fixture("init_data.xml", a).rc, 0);
    ASSERT_NE(a.project_preferences, nullptr);
    // An independent copy of the text. It serves as the reference for the whole test and stays
    // valid when a's own text is altered further down.
    const std::string prefs = a.project_preferences;

    TASK_INIT_DATA b(a);
    ASSERT_NE(b.project_preferences, nullptr);
    // The contents must match but the pointers must differ: with a shared pointer both destructors
    // would release the same block.
    EXPECT_NE(b.project_preferences, a.project_preferences);
    EXPECT_EQ(prefs, b.project_preferences);
    EXPECT_STREQ(b.user_name, a.user_name);
    EXPECT_STREQ(b.authenticator, a.authenticator);
    EXPECT_STREQ(b.host_info.p_features, a.host_info.p_features);
    EXPECT_EQ(b.host_info.coprocs.count, 3);
    EXPECT_STREQ(b.proxy_info.http_user_passwd, "pr0xy-s3cret");
    EXPECT_DOUBLE_EQ(b.global_preferences.cpu_usage_limit, 80);
    EXPECT_EQ(b.shm_key, a.shm_key);
    EXPECT_DOUBLE_EQ(b.checkpoint_period, 600);

    // Given a text of its own first, so that the assignment has something to release before it
    // copies a's.
    TASK_INIT_DATA c;
    ASSERT_EQ(read_text(doc("<project_preferences>\n<z/>\n</project_preferences>"), c).rc, 0);
    c = a;  // releases c's own text
    EXPECT_NE(c.project_preferences, a.project_preferences);
    EXPECT_EQ(prefs, c.project_preferences);

    // Assigning through a reference keeps compilers from warning about a plain self-assignment.
    TASK_INIT_DATA& self = c;
    char* before = c.project_preferences;
    c = self;
    // The pointer must not even change. Releasing the old text before copying would, in a
    // self-assignment, destroy the source.
    EXPECT_EQ(c.project_preferences, before);
    EXPECT_EQ(prefs, c.project_preferences);

    // A record without preferences copies as one without.
    TASK_INIT_DATA none;
    ASSERT_EQ(read_text("<app_init_data></app_init_data>", none).rc, 0);
    // At this point c still holds text, so the assignment has to release it and leave null, not
    // merely skip the copy.
    c = none;
    EXPECT_EQ(c.project_preferences, nullptr);
    TASK_INIT_DATA d(none);
    EXPECT_EQ(d.project_preferences, nullptr);

    // Changing the original leaves the copies alone.
    a.project_preferences[1] = 'X';
    EXPECT_EQ(prefs, b.project_preferences);

    // A re-read in place releases the old text and keeps nothing of the
    // previous contents.
    ASSERT_EQ(read_text(doc("<slot>9</slot>"), b).rc, 0);
    EXPECT_EQ(b.project_preferences, nullptr);
    EXPECT_EQ(b.slot, 9);
    EXPECT_STREQ(b.user_name, "");
    EXPECT_STREQ(b.host_info.p_features, "");
    EXPECT_EQ(b.host_info.coprocs.count, 0);
    EXPECT_FALSE(b.proxy_info.has_server);
    EXPECT_DOUBLE_EQ(b.global_preferences.cpu_usage_limit, 100);
    // Reads twice in a row: the second starts from a full record and must release the first one's
    // text before storing an identical one.
    ASSERT_EQ(read_fixture("init_data.xml", b).rc, 0);
    ASSERT_EQ(read_fixture("init_data.xml", b).rc, 0);
    EXPECT_EQ(prefs, b.project_preferences);
}

// Leaks here show under the leak checker of the sanitizer build.
TEST(InitDataOwnership, RepeatedBlockAndResetReleaseTheOldText) {
    // The second block replaces the first; the two are not joined, and the first text has to be
    // released when it is replaced.
    TASK_INIT_DATA ai;
    ASSERT_EQ(read_text(doc("<project_preferences>\n<a>1</a>\n</project_preferences>\n"
                            "<project_preferences>\n<b>2</b>\n</project_preferences>"),
                        ai)
                  .rc,
              0);
    ASSERT_NE(ai.project_preferences, nullptr);
    EXPECT_STREQ(ai.project_preferences,
                 "<project_preferences>\n\n<b>2</b>\n</project_preferences>\n");
    ai.reset();
    // Null and not just released, since the destructor runs on this record next and would
    // otherwise release the same text again.
    EXPECT_EQ(ai.project_preferences, nullptr);
}

TEST(InitDataOwnership, FreshRecordIsResetAndCopiesCleanly) {
    auto* raw = new TASK_INIT_DATA;  // heap: not zero-initialised
    EXPECT_EQ(raw->project_preferences, nullptr);
    EXPECT_EQ(raw->gpu_device_num, -1);
    EXPECT_STREQ(raw->app_name, "");
    EXPECT_STREQ(raw->authenticator, "");
    EXPECT_EQ(raw->proxy_info.http_server_port, 80);
    TASK_INIT_DATA copy(*raw);
    // The original is destroyed before the copy is examined, so anything the copy still shared
    // with it would show under a memory checker.
    delete raw;
    EXPECT_EQ(copy.gpu_opencl_dev_index, -1);
    EXPECT_STREQ(copy.result_name, "");
    EXPECT_EQ(copy.project_preferences, nullptr);
}

}  // namespace
