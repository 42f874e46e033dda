/*
 * Feeds small XML fragments to the readers behind PROXY_SETTINGS and GLOBAL_PREFS and compares the
 * stored fields, the return code and the tag at which the scanner stopped. Most preference tests
 * go through read_prefs, which wraps the fragment in its element and reports what came back. Three
 * states are kept apart throughout: the values a new object holds, the values a read leaves for
 * absent elements, and the GLOBAL_PREFS_SEEN flags that tell whether a usable value was given.
 * Both readers share the rule that running out of input before the end tag gives RC_BAD_XML.
 */
#include "records/global_prefs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "os/clock.h"
#include "records/proxy_settings.h"
#include "records_test_util.h"
#include "xml/error_codes.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Gathers what one read reports besides the preferences themselves, so that a test can check the
// return code, the venue result and the stopping point together.
struct PrefsRead {
    int rc;
    bool found_venue;
    std::string next;  // the tag after the point where the reader stopped
};

// The extra after element sits outside global_preferences, so the stopping point is visible: a
// read that consumes the whole element reports "after/", one that ends early reports a tag from
// the body. Both p and seen belong to the caller and are not reset here, so reusing them across
// calls tests what the reader itself clears. An empty venue means that none is selected.
PrefsRead read_prefs(const std::string& body, GLOBAL_PREFS& p, GLOBAL_PREFS_SEEN& seen,
                     const char* venue = "") {
    XmlDoc d("<global_preferences>" + body + "</global_preferences><after/>");
    bool found = false;
    int rc = p.read_xml(d.xp, venue, found, seen);
    return {rc, found, d.next()};
}

// A new object has both ports at 80, but a read leaves an absent port at 0, so the reader clears
// the record instead of keeping the defaults. Either server name turns has_server on; a port
// alone, such as 8080, does not.
TEST(ProxySettings, ResetAndRead) {
    PROXY_SETTINGS p;
    EXPECT_EQ(p.http_server_port, 80);
    EXPECT_EQ(p.socks_server_port, 80);
    EXPECT_FALSE(p.has_server);

    struct Case {
        const char* body;
        bool has_server;
        int http_port;
    };
    const Case cases[] = {
        {"<http_server_name>p</http_server_name>", true, 0},
        {"<socks_server_name>s</socks_server_name>", true, 0},
        {"<http_server_port>8080</http_server_port>", false, 8080},
        {"", false, 0},
    };
    // The record is built afresh for each row, so has_server cannot carry over from a row that
    // named a server.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        PROXY_SETTINGS s;
        XmlDoc d(std::string("<proxy_info>") + c.body + "</proxy_info><after/>");
        ASSERT_EQ(s.read_xml(d.xp), 0);
        EXPECT_EQ(s.has_server, c.has_server);
        EXPECT_EQ(s.http_server_port, c.http_port);
        EXPECT_EQ(s.socks_server_port, 0);
        EXPECT_EQ(d.next(), "after/");
    }
}

TEST(ProxySettings, EveryField) {
    PROXY_SETTINGS s;
    s.use_socks_proxy = true;  // zeroed by the read
    // Covers both ways to write a true flag, the empty element and the text 1, and an escaped
    // ampersand that has to come out decoded. The unknown element and the loose text near the end
    // must not disturb the fields around them.
    XmlDoc d(
        "<proxy_info><use_http_proxy/><use_http_auth>1</use_http_auth>"
        "<http_server_name>h</http_server_name><http_server_port>3128</http_server_port>"
        "<http_user_name>u</http_user_name><http_user_passwd>pw &amp; more</http_user_passwd>"
        "<socks_server_port>1080</socks_server_port><socks5_user_name>su</socks5_user_name>"
        "<socks5_user_passwd>sp</socks5_user_passwd><no_proxy>a,b</no_proxy>"
        "<unknown>x</unknown>stray</proxy_info>");
    // Capture has to start before the read, since GetCapturedStderr returns just what was written
    // in between. The empty result shows that this reader skips unknown elements without a
    // message, unlike parse_day.
    CaptureStderr();
    ASSERT_EQ(s.read_xml(d.xp), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_TRUE(s.use_http_proxy);
    EXPECT_TRUE(s.use_http_auth);
    EXPECT_FALSE(s.use_socks_proxy);
    EXPECT_STREQ(s.http_server_name, "h");
    EXPECT_EQ(s.http_server_port, 3128);
    EXPECT_STREQ(s.http_user_name, "u");
    EXPECT_STREQ(s.http_user_passwd, "pw & more");
    EXPECT_EQ(s.socks_server_port, 1080);
    EXPECT_STREQ(s.socks5_user_name, "su");
    EXPECT_STREQ(s.socks5_user_passwd, "sp");
    EXPECT_STREQ(s.no_proxy, "a,b");
    EXPECT_TRUE(s.has_server);
}

// The name is well formed and complete, yet the read still fails because the input stops before
// the closing proxy_info tag.
TEST(ProxySettings, EndsWithoutEndTag) {
    PROXY_SETTINGS s;
    XmlDoc d("<proxy_info><http_server_name>h</http_server_name>");
    EXPECT_EQ(s.read_xml(d.xp), RC_BAD_XML);
}

// These are the values before any read. The RAM and VM limits are held as fractions, 0.5 for one
// half, although their XML elements are written in percent. AbsentFlagsReadAsOff shows which of
// these defaults do not survive a read.
TEST(GlobalPrefs, ResetDefaults) {
    GLOBAL_PREFS p;
    EXPECT_DOUBLE_EQ(p.battery_charge_min_pct, 90);
    EXPECT_DOUBLE_EQ(p.battery_max_temperature, 40);
    EXPECT_TRUE(p.confirm_before_connecting);
    EXPECT_DOUBLE_EQ(p.cpu_scheduling_period_minutes, 60);
    EXPECT_DOUBLE_EQ(p.cpu_usage_limit, 100);
    EXPECT_DOUBLE_EQ(p.disk_interval, 60);
    EXPECT_DOUBLE_EQ(p.disk_max_used_pct, 90);
    EXPECT_DOUBLE_EQ(p.disk_min_free_gb, 0.1);
    EXPECT_DOUBLE_EQ(p.idle_time_to_run, 3);
    EXPECT_DOUBLE_EQ(p.ram_max_used_busy_fraction, 0.5);
    EXPECT_DOUBLE_EQ(p.ram_max_used_idle_fraction, 0.9);
    EXPECT_TRUE(p.run_if_user_active);
    EXPECT_FALSE(p.network_wifi_only);
    EXPECT_DOUBLE_EQ(p.suspend_cpu_usage, 25);
    EXPECT_DOUBLE_EQ(p.vm_max_used_fraction, 0.75);
    EXPECT_DOUBLE_EQ(p.work_buf_additional_days, 0.5);
    EXPECT_DOUBLE_EQ(p.work_buf_min_days, 0.1);
    EXPECT_FALSE(p.cpu_hours.every_day.is_set);
    for (const HOUR_WINDOW& w : p.net_hours.days) EXPECT_FALSE(w.is_set);
}

// A flag that is missing from the document does not keep its default: run_if_user_active and
// confirm_before_connecting start true and end false. network_wifi_only goes the other way, from
// false to true. Numeric limits behave differently, and cpu_usage_limit is still 100.
TEST(GlobalPrefs, AbsentFlagsReadAsOff) {
    GLOBAL_PREFS p;
    GLOBAL_PREFS_SEEN seen;
    PrefsRead r = read_prefs("<source_project>sp</source_project>", p, seen);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.next, "after/");
    EXPECT_FALSE(r.found_venue);
    EXPECT_FALSE(p.run_if_user_active);
    EXPECT_FALSE(p.run_on_batteries);
    EXPECT_FALSE(p.leave_apps_in_memory);
    EXPECT_FALSE(p.confirm_before_connecting);
    EXPECT_FALSE(p.hangup_if_dialed);
    EXPECT_FALSE(p.dont_verify_images);
    EXPECT_TRUE(p.network_wifi_only);
    EXPECT_DOUBLE_EQ(p.cpu_usage_limit, 100);
    EXPECT_STREQ(p.source_project, "sp");
    // The value alone cannot tell an absent flag from an explicit 0, so the seen record has to
    // carry that difference.
    EXPECT_FALSE(seen.run_if_user_active);
}

// One element at a time: the value stored and whether its flag is set.
TEST(GlobalPrefs, ValueRules) {
    // Reading the field and the flag through functions lets one table cover bool, integer and
    // floating point members, including nested ones such as cpu_hours.every_day.start_hour.
    struct Case {
        std::string element;
        std::function<double(const GLOBAL_PREFS&)> field;
        double expected;
        std::function<bool(const GLOBAL_PREFS_SEEN&)> flag;
        bool seen;
    };
    auto el = [](const char* name, const char* value) {
        return std::string("<") + name + ">" + value + "</" + name + ">";
    };
// The cast makes a true flag compare as 1, so flags can share the expected column with numbers.
// Being macros, these accept a dotted member path as the argument.
#define FIELD(f) [](const GLOBAL_PREFS& p) { return static_cast<double>(p.f); }
#define SEEN(f) [](const GLOBAL_PREFS_SEEN& s) { return s.f; }
    // Out-of-range input is handled in several ways. max_ncpus_pct 150 is clamped to 100 and
    // counts as seen, while cpu_usage_limit 101 gives 100 but stays unseen. A scheduling period of
    // 0 becomes 60 and is seen. A daily transfer limit of 0 is a real value, but -1 is stored as 0
    // and unseen. Zero percent of busy RAM turns into the fraction 1.0, whereas zero percent for
    // VMs stays 0. Text that is no number leaves the flag off.
    const Case cases[] = {
        {el("max_ncpus_pct", "150"), FIELD(max_ncpus_pct), 100, SEEN(max_ncpus_pct), true},
        {el("max_ncpus_pct", "-5"), FIELD(max_ncpus_pct), 0, SEEN(max_ncpus_pct), true},
        {el("max_ncpus_pct", "50"), FIELD(max_ncpus_pct), 50, SEEN(max_ncpus_pct), true},
        {el("max_cpus", "-2"), FIELD(max_cpus), 0, SEEN(max_cpus), true},
        {el("max_cpus", "3"), FIELD(max_cpus), 3, SEEN(max_cpus), true},
        {el("cpu_scheduling_period_minutes", "0"), FIELD(cpu_scheduling_period_minutes), 60,
         SEEN(cpu_scheduling_period_minutes), true},
        {el("cpu_scheduling_period_minutes", "30"), FIELD(cpu_scheduling_period_minutes), 30,
         SEEN(cpu_scheduling_period_minutes), true},
        {el("cpu_usage_limit", "0"), FIELD(cpu_usage_limit), 100, SEEN(cpu_usage_limit), false},
        {el("cpu_usage_limit", "101"), FIELD(cpu_usage_limit), 100, SEEN(cpu_usage_limit), false},
        {el("cpu_usage_limit", "100"), FIELD(cpu_usage_limit), 100, SEEN(cpu_usage_limit), true},
        {el("cpu_usage_limit", "40"), FIELD(cpu_usage_limit), 40, SEEN(cpu_usage_limit), true},
        {el("daily_xfer_limit_mb", "-1"), FIELD(daily_xfer_limit_mb), 0, SEEN(daily_xfer_limit_mb),
         false},
        {el("daily_xfer_limit_mb", "0"), FIELD(daily_xfer_limit_mb), 0, SEEN(daily_xfer_limit_mb),
         true},
        {el("daily_xfer_limit_mb", "500"), FIELD(daily_xfer_limit_mb), 500,
         SEEN(daily_xfer_limit_mb), true},
        {el("daily_xfer_period_days", "-3"), FIELD(daily_xfer_period_days), 0,
         SEEN(daily_xfer_period_days), false},
        {el("daily_xfer_period_days", "7"), FIELD(daily_xfer_period_days), 7,
         SEEN(daily_xfer_period_days), true},
        {el("ram_max_used_busy_pct", "0"), FIELD(ram_max_used_busy_fraction), 1.0,
         SEEN(ram_max_used_busy_pct), true},
        {el("ram_max_used_idle_pct", "40"), FIELD(ram_max_used_idle_fraction), 0.4,
         SEEN(ram_max_used_idle_pct), true},
        {el("vm_max_used_pct", "0"), FIELD(vm_max_used_fraction), 0, SEEN(vm_max_used_pct), true},
        {el("vm_max_used_pct", "60"), FIELD(vm_max_used_fraction), 0.6, SEEN(vm_max_used_pct),
         true},
        {el("work_buf_min_days", "-1"), FIELD(work_buf_min_days), 0, SEEN(work_buf_min_days), true},
        {el("work_buf_additional_days", "-1"), FIELD(work_buf_additional_days), 0,
         SEEN(work_buf_additional_days), true},
        {el("disk_interval", "-1"), FIELD(disk_interval), 0, SEEN(disk_interval), true},
        {el("max_bytes_sec_up", "-1"), FIELD(max_bytes_sec_up), 0, SEEN(max_bytes_sec_up), true},
        {el("max_bytes_sec_down", "2e6"), FIELD(max_bytes_sec_down), 2e6, SEEN(max_bytes_sec_down),
         true},
        {el("battery_max_temperature", "-4"), FIELD(battery_max_temperature), -4,
         SEEN(battery_max_temperature), true},
        {el("disk_max_used_gb", "12"), FIELD(disk_max_used_gb), 12, SEEN(disk_max_used_gb), true},
        {el("suspend_cpu_usage", "0"), FIELD(suspend_cpu_usage), 0, SEEN(suspend_cpu_usage), true},
        {el("start_hour", "7"), FIELD(cpu_hours.every_day.start_hour), 7, SEEN(start_hour), true},
        {el("net_end_hour", "23"), FIELD(net_hours.every_day.end_hour), 23, SEEN(net_end_hour),
         true},
        {el("run_gpu_if_user_active", "1"), FIELD(run_gpu_if_user_active), 1,
         SEEN(run_gpu_if_user_active), true},
        {"<run_if_user_active/>", FIELD(run_if_user_active), 1, SEEN(run_if_user_active), true},
        {el("confirm_before_connecting", "0"), FIELD(confirm_before_connecting), 0,
         SEEN(confirm_before_connecting), true},
        {el("network_wifi_only", "0"), FIELD(network_wifi_only), 0, SEEN(network_wifi_only), false},
        {el("max_ncpus_pct", "lots"), FIELD(max_ncpus_pct), 0, SEEN(max_ncpus_pct), false},
    };
#undef FIELD
#undef SEEN
    // New objects per row keep a flag or value from one element out of the next row's result. A
    // failed ASSERT_EQ on the return code ends the whole test, so later rows are then not run.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        GLOBAL_PREFS p;
        GLOBAL_PREFS_SEEN seen;
        PrefsRead r = read_prefs(c.element, p, seen);
        ASSERT_EQ(r.rc, 0);
        EXPECT_DOUBLE_EQ(c.field(p), c.expected);
        EXPECT_EQ(c.flag(seen), c.seen);
    }
}

// A time of 1e12 lies far ahead of the clock and must be pulled back to no later than now. The
// clock is sampled after the read, so time passing during the test cannot break the upper bound;
// the lower bound of 1e9 rules out a plain reset to 0.
TEST(GlobalPrefs, ModTimeNotInTheFuture) {
    GLOBAL_PREFS p;
    GLOBAL_PREFS_SEEN seen;
    ASSERT_EQ(read_prefs("<mod_time>1e12</mod_time><host_specific/>", p, seen).rc, 0);
    EXPECT_LE(p.mod_time, wall_clock());
    EXPECT_GT(p.mod_time, 1e9);
    EXPECT_TRUE(p.host_specific);
    // Uses the same object again on purpose: host_specific was true after the first read and must
    // drop to false when its element is absent. A past time such as 1000 is stored as given.
    ASSERT_EQ(read_prefs("<mod_time>1000</mod_time>", p, seen).rc, 0);
    EXPECT_DOUBLE_EQ(p.mod_time, 1000);
    EXPECT_FALSE(p.host_specific);
}

TEST(GlobalPrefs, Venues) {
    // Settings stand before and after the two venues, and the unwanted one comes first. With
    // "home", 75 is discarded because it came before the match, and disk_interval stays at its
    // default 60 because the 5 is never reached.
    const std::string body =
        "<cpu_usage_limit>80</cpu_usage_limit><max_ncpus_pct>75</max_ncpus_pct>"
        "<run_if_user_active>1</run_if_user_active>"
        "<venue name=\"work\"><cpu_usage_limit>10</cpu_usage_limit></venue>"
        "<venue name=\"home\"><cpu_usage_limit>50</cpu_usage_limit></venue>"
        "<disk_interval>5</disk_interval>";
    struct Case {
        const char* venue;
        double cpu_usage_limit, max_ncpus_pct, disk_interval;
        bool run_if_user_active, found;
        // After a match the scanner is still inside global_preferences, so a caller that reads on
        // finds the remaining elements and the end tag ahead of it.
        const char* next;
    };
    const Case cases[] = {
        // The wanted venue replaces everything and ends the read at its end.
        {"home", 50, 0, 60, false, true, "disk_interval"},
        // No such venue: every venue is ignored.
        {"school", 80, 75, 5, true, false, "after/"},
        // No venue selection at all.
        {"", 80, 75, 5, true, false, "after/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.venue);
        GLOBAL_PREFS p;
        GLOBAL_PREFS_SEEN seen;
        PrefsRead r = read_prefs(body, p, seen, c.venue);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.found_venue, c.found);
        EXPECT_DOUBLE_EQ(p.cpu_usage_limit, c.cpu_usage_limit);
        EXPECT_DOUBLE_EQ(p.max_ncpus_pct, c.max_ncpus_pct);
        EXPECT_DOUBLE_EQ(p.disk_interval, c.disk_interval);
        EXPECT_EQ(p.run_if_user_active, c.run_if_user_active);
        EXPECT_EQ(r.next, c.next);
        EXPECT_TRUE(seen.cpu_usage_limit);
        // The 75 was read before the matching venue began, so an unset flag here shows that a
        // match clears the seen flags along with the values.
        EXPECT_EQ(seen.max_ncpus_pct, !c.found);
    }
}

// A missing name must not compare equal to the empty venue argument. If it did, the block would be
// taken as the selected venue and its 10 would replace the 80.
TEST(GlobalPrefs, VenueWithoutNameIsNotTheEmptyVenue) {
    GLOBAL_PREFS p;
    GLOBAL_PREFS_SEEN seen;
    PrefsRead r = read_prefs(
        "<cpu_usage_limit>80</cpu_usage_limit><venue><cpu_usage_limit>10</cpu_usage_limit></venue>",
        p, seen, "");
    ASSERT_EQ(r.rc, 0);
    EXPECT_FALSE(r.found_venue);
    EXPECT_DOUBLE_EQ(p.cpu_usage_limit, 80);
}

// A known tag nested in an unknown element must not be taken for a preference, so the limit stays
// at 100 and not 10. Reading max_cpus afterwards shows that the scan resumes right behind the
// skipped element and the loose text.
TEST(GlobalPrefs, UnknownElementsSkippedWhole) {
    GLOBAL_PREFS p;
    GLOBAL_PREFS_SEEN seen;
    CaptureStderr();
    PrefsRead r = read_prefs(
        "<mystery><cpu_usage_limit>10</cpu_usage_limit></mystery>text"
        "<max_cpus>2</max_cpus>",
        p, seen);
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_EQ(r.rc, 0);
    EXPECT_DOUBLE_EQ(p.cpu_usage_limit, 100);
    EXPECT_EQ(p.max_cpus, 2);
}

TEST(GlobalPrefs, EndsWithoutEndTag) {
    GLOBAL_PREFS p;
    GLOBAL_PREFS_SEEN seen;
    XmlDoc d("<global_preferences><max_cpus>2</max_cpus>");
    // Starts as true so that the later check proves the reader sets the result itself, even on a
    // read that fails.
    bool found = true;
    EXPECT_EQ(p.read_xml(d.xp, "", found, seen), RC_BAD_XML);
    EXPECT_FALSE(found);
    // A failed read does not roll back. Values stored before the input ran out stay in the object,
    // so a caller cannot take it as unchanged after an error.
    EXPECT_EQ(p.max_cpus, 2);
}

// Valid days are 0 to 6. A day of 7, -1 or none at all drops the block without failing the read.
// Either hour is enough to mark a window as set, and the missing one is 0: day 0 with only
// end_hour 6 gives 0 to 6. CPU and network windows are marked independently, and a day with no
// hours marks neither.
TEST(GlobalPrefs, DayPrefs) {
    struct Case {
        const char* day;
        int index;  // -1: no day set
        bool cpu_set;
        double start, end;
        bool net_set;
        double net_start, net_end;
    };
    const Case cases[] = {
        {"<day_of_week>1</day_of_week><start_hour>8</start_hour>", 1, true, 8, 0, false, 0, 0},
        {"<day_of_week>0</day_of_week><end_hour>6</end_hour><net_start_hour>2</net_start_hour>", 0,
         true, 0, 6, true, 2, 0},
        {"<day_of_week>6</day_of_week><net_end_hour>4</net_end_hour>", 6, false, 0, 0, true, 0, 4},
        {"<day_of_week>3</day_of_week>", 3, false, 0, 0, false, 0, 0},
        {"<day_of_week>7</day_of_week><start_hour>8</start_hour>", -1, false, 0, 0, false, 0, 0},
        {"<day_of_week>-1</day_of_week><start_hour>8</start_hour>", -1, false, 0, 0, false, 0, 0},
        {"<start_hour>8</start_hour>", -1, false, 0, 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.day);
        GLOBAL_PREFS p;
        GLOBAL_PREFS_SEEN seen;
        // The max_cpus element after the block is read correctly only if the day reader stops
        // exactly at its own end tag, also when the day is rejected.
        PrefsRead r = read_prefs(
            std::string("<day_prefs>") + c.day + "</day_prefs><max_cpus>1</max_cpus>", p, seen);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(p.max_cpus, 1);
        // Hours inside a day block share their tag names with the general hours, and must not end
        // up in the every-day window.
        EXPECT_FALSE(p.cpu_hours.every_day.is_set);
        for (int i = 0; i < 7; ++i) {
            SCOPED_TRACE(i);
            const HOUR_WINDOW& w = p.cpu_hours.days[i];
            const HOUR_WINDOW& n = p.net_hours.days[i];
            EXPECT_EQ(w.is_set, i == c.index && c.cpu_set);
            EXPECT_EQ(n.is_set, i == c.index && c.net_set);
            // The other days need no more than the unset check above. With index -1 this skips the
            // hour checks for all seven days.
            if (i != c.index) continue;
            if (c.cpu_set) {
                EXPECT_DOUBLE_EQ(w.start_hour, c.start);
                EXPECT_DOUBLE_EQ(w.end_hour, c.end);
            }
            if (c.net_set) {
                EXPECT_DOUBLE_EQ(n.start_hour, c.net_start);
                EXPECT_DOUBLE_EQ(n.end_hour, c.net_end);
            }
        }
    }
}

// Calls the day reader directly to see its diagnostics. The message must match exactly, so the
// unknown element is reported once, under its outer tag, and the nested x is skipped without a
// line of its own. The start_hour that follows is still applied to day 2.
TEST(GlobalPrefs, ParseDayReportsUnknownTags) {
    GLOBAL_PREFS p;
    XmlDoc d(
        "<day_prefs><day_of_week>2</day_of_week><colour>red<x>1</x></colour>"
        "<start_hour>9</start_hour></day_prefs>");
    CaptureStderr();
    EXPECT_EQ(p.parse_day(d.xp), 0);
    EXPECT_EQ(GetCapturedStderr(),
              "Unrecognized XML tag '<colour>' in GLOBAL_PREFS::parse_day; skipping\n");
    EXPECT_TRUE(p.cpu_hours.days[2].is_set);
    EXPECT_DOUBLE_EQ(p.cpu_hours.days[2].start_hour, 9);

    // Input that ends inside a day block is an error even though the day number itself was valid.
    XmlDoc eof("<day_prefs><day_of_week>2</day_of_week>");
    EXPECT_EQ(p.parse_day(eof.xp), RC_BAD_XML);
}

}  // namespace
