/*
 * Turns a preferences document into a GLOBAL_PREFS, one tag at a time from a shared scanner.
 * read_xml puts down starting values and then runs parse_override, which can also be called alone
 * to lay a document over values already held. Each accepted element overwrites its field, and for
 * most of them a flag in GLOBAL_PREFS_SEEN tells the caller that the value came from the document
 * and not from a default. A venue section that matches the host restarts the collection and ends
 * the read at its close. Weekday windows go through parse_day, which stores them only once the
 * whole element has proved valid.
 */
#include "records/global_prefs.h"

#include <cstring>

#include "os/clock.h"
#include "xml/error_codes.h"
#include "xml/xml_scanner.h"

// Zeroes the hours as well as is_set, so a window filled in later from only one of its two hours
// has 0 for the other.
void HOUR_SCHEDULE::clear() {
    every_day = HOUR_WINDOW{false, 0, 0};
    for (HOUR_WINDOW& d : days) d = HOUR_WINDOW{false, 0, 0};
}

void GLOBAL_PREFS_SEEN::clear() {
    // Filling the object with zero bytes works because it holds nothing but bools. The cast to
    // void* keeps compilers from warning about memset on a class with its own constructor.
    memset(static_cast<void*>(this), 0, sizeof(*this));
}

// The constructor relies on this alone to initialise the object, so a field added to the struct
// needs a line here or it starts out indeterminate.
void GLOBAL_PREFS::reset() {
    mod_time = 0;
    battery_charge_min_pct = 90;
    battery_max_temperature = 40;
    confirm_before_connecting = true;
    cpu_scheduling_period_minutes = 60;
    cpu_hours.clear();
    cpu_usage_limit = 100;
    daily_xfer_limit_mb = 0;
    daily_xfer_period_days = 0;
    disk_interval = 60;
    disk_max_used_gb = 0;
    disk_max_used_pct = 90;
    disk_min_free_gb = 0.1;
    dont_verify_images = false;
    hangup_if_dialed = false;
    idle_time_to_run = 3;
    leave_apps_in_memory = false;
    max_bytes_sec_down = 0;
    max_bytes_sec_up = 0;
    max_cpus = 0;
    max_ncpus_pct = 0;
    net_hours.clear();
    network_wifi_only = false;
    // The RAM and VM limits are kept as fractions (0.5 is 50%), while the disk, CPU and battery
    // percentages above stay on the 0 to 100 scale.
    ram_max_used_busy_fraction = 0.5;
    ram_max_used_idle_fraction = 0.9;
    run_gpu_if_user_active = false;
    run_if_user_active = true;
    run_on_batteries = false;
    suspend_cpu_usage = 25;
    suspend_if_no_recent_input = 0;
    vm_max_used_fraction = 0.75;
    work_buf_additional_days = 0.5;
    work_buf_min_days = 0.1;
    source_project[0] = 0;
    source_scheduler[0] = 0;
    host_specific = false;
}

// Runs at the start of read_xml and again when the wanted venue opens, so an element missing from
// the venue falls back to these values and not to the general section's.
void GLOBAL_PREFS::reset_for_read() {
    reset();
    mod_time = 0;
    source_project[0] = 0;
    source_scheduler[0] = 0;
    host_specific = false;
    // A flag the document leaves out is taken as off, not as the default.
    run_on_batteries = false;
    run_if_user_active = false;
    leave_apps_in_memory = false;
    confirm_before_connecting = false;
    hangup_if_dialed = false;
    dont_verify_images = false;
    // Differs from reset(): a host without preferences gets false, a document that leaves the
    // element out gets true.
    network_wifi_only = true;
}

int GLOBAL_PREFS::read_xml(XML_SCANNER& xp, const char* host_venue, bool& found_venue,
                           GLOBAL_PREFS_SEEN& seen) {
    // Must come before the parse, since parse_override touches only the fields it finds elements
    // for.
    reset_for_read();
    return parse_override(xp, host_venue, found_venue, seen);
}

namespace {

// Reads a double element into field and marks it seen.
bool match_seen(XML_SCANNER& xp, const char* name, double& field, bool& seen_flag) {
    // The overload is picked by the field's type, so changing a preference between double and bool
    // also changes which scanner call reads it.
    if (!xp.match_double(name, field)) return false;
    seen_flag = true;
    return true;
}

bool match_seen(XML_SCANNER& xp, const char* name, bool& field, bool& seen_flag) {
    if (!xp.match_bool(name, field)) return false;
    seen_flag = true;
    return true;
}

// A negative value becomes 0.
bool match_non_negative(XML_SCANNER& xp, const char* name, double& field, bool& seen_flag) {
    double d;
    if (!xp.match_double(name, d)) return false;
    // The flag is set even when the value was raised: -2 is stored as 0 and still counts as given
    // by the document.
    field = d < 0 ? 0 : d;
    seen_flag = true;
    return true;
}

// A percentage stored as a fraction; 0 counts as 100.
bool match_ram_pct(XML_SCANNER& xp, const char* name, double& fraction, bool& seen_flag) {
    double d;
    if (!xp.match_double(name, d)) return false;
    // Must precede the division: 0 becomes 100 and then 1.0, whereas 50 becomes 0.5.
    if (d == 0) d = 100;
    fraction = d / 100;
    seen_flag = true;
    return true;
}

}  // namespace

int GLOBAL_PREFS::parse_override(XML_SCANNER& xp, const char* host_venue, bool& found_venue,
                                 GLOBAL_PREFS_SEEN& seen) {
    char attrs[256];
    bool in_venue = false;
    bool in_wanted_venue = false;
    found_venue = false;
    // Flags describe this call alone; those of an earlier document do not carry over, even when
    // its values do.
    seen.clear();

    // next_tag returns true when there is no further tag to deliver, which leads to the RC_BAD_XML
    // at the bottom.
    while (!xp.next_tag(attrs, sizeof(attrs))) {
        if (!xp.current_is_tag) continue;
        const char* tag = xp.current_tag;
        // Lets the caller hand over the scanner before or after the opening tag.
        if (!strcmp(tag, "global_preferences")) continue;
        if (!strcmp(tag, "/global_preferences")) return 0;
        if (in_venue) {
            if (!strcmp(tag, "/venue")) {
                // Elements that follow the wanted venue are not read, so they can't override it.
                // The scanner is left just after the venue, with the end tag of the preferences
                // still ahead.
                if (in_wanted_venue) return 0;
                in_venue = false;
                continue;
            }
            // Drops the contents of another venue tag by tag. The test for the closing
            // global_preferences tag stands above this one, so it ends the read even inside such a
            // venue.
            if (!in_wanted_venue) continue;
        } else if (strstr(tag, "venue")) {
            char venue_name[256];
            find_attribute_value(attrs, "name", venue_name, sizeof(venue_name));
            in_venue = true;
            // An empty host venue selects none, not the venues without a name.
            if (host_venue && host_venue[0] && !strcmp(venue_name, host_venue)) {
                // The venue's preferences replace everything read so far.
                reset_for_read();
                seen.clear();
                found_venue = true;
                in_wanted_venue = true;
            }
            continue;
        }

        if (xp.match_text("source_project", source_project, sizeof(source_project))) continue;
        if (xp.match_text("source_scheduler", source_scheduler, sizeof(source_scheduler))) continue;
        if (xp.match_double("mod_time", mod_time)) {
            double now = wall_clock();
            // A modification time ahead of this host's clock is pulled back to the present: with
            // the clock at 1000, a value of 1500 is stored as 1000.
            if (mod_time > now) mod_time = now;
            continue;
        }
        if (match_seen(xp, "battery_charge_min_pct", battery_charge_min_pct,
                       seen.battery_charge_min_pct))
            continue;
        if (match_seen(xp, "battery_max_temperature", battery_max_temperature,
                       seen.battery_max_temperature))
            continue;
        if (match_seen(xp, "idle_time_to_run", idle_time_to_run, seen.idle_time_to_run)) continue;
        if (match_seen(xp, "suspend_if_no_recent_input", suspend_if_no_recent_input,
                       seen.suspend_if_no_recent_input))
            continue;
        if (match_seen(xp, "suspend_cpu_usage", suspend_cpu_usage, seen.suspend_cpu_usage))
            continue;
        // These set the window for every day. The same tag names inside a day_prefs element don't
        // arrive here, because parse_day consumes that element through its end tag.
        if (match_seen(xp, "start_hour", cpu_hours.every_day.start_hour, seen.start_hour)) continue;
        if (match_seen(xp, "end_hour", cpu_hours.every_day.end_hour, seen.end_hour)) continue;
        if (match_seen(xp, "net_start_hour", net_hours.every_day.start_hour, seen.net_start_hour))
            continue;
        if (match_seen(xp, "net_end_hour", net_hours.every_day.end_hour, seen.net_end_hour))
            continue;
        if (match_seen(xp, "disk_max_used_gb", disk_max_used_gb, seen.disk_max_used_gb)) continue;
        if (match_seen(xp, "disk_max_used_pct", disk_max_used_pct, seen.disk_max_used_pct))
            continue;
        if (match_seen(xp, "disk_min_free_gb", disk_min_free_gb, seen.disk_min_free_gb)) continue;

        if (match_seen(xp, "run_on_batteries", run_on_batteries, seen.run_on_batteries)) continue;
        if (match_seen(xp, "run_if_user_active", run_if_user_active, seen.run_if_user_active))
            continue;
        if (match_seen(xp, "run_gpu_if_user_active", run_gpu_if_user_active,
                       seen.run_gpu_if_user_active))
            continue;
        if (match_seen(xp, "leave_apps_in_memory", leave_apps_in_memory, seen.leave_apps_in_memory))
            continue;
        if (match_seen(xp, "confirm_before_connecting", confirm_before_connecting,
                       seen.confirm_before_connecting))
            continue;
        if (match_seen(xp, "hangup_if_dialed", hangup_if_dialed, seen.hangup_if_dialed)) continue;
        if (match_seen(xp, "dont_verify_images", dont_verify_images, seen.dont_verify_images))
            continue;

        if (match_non_negative(xp, "work_buf_min_days", work_buf_min_days, seen.work_buf_min_days))
            continue;
        if (match_non_negative(xp, "work_buf_additional_days", work_buf_additional_days,
                               seen.work_buf_additional_days))
            continue;
        if (match_non_negative(xp, "disk_interval", disk_interval, seen.disk_interval)) continue;
        if (match_non_negative(xp, "max_bytes_sec_up", max_bytes_sec_up, seen.max_bytes_sec_up))
            continue;
        if (match_non_negative(xp, "max_bytes_sec_down", max_bytes_sec_down,
                               seen.max_bytes_sec_down))
            continue;

        // Scratch variables for elements whose value is checked or converted before it may replace
        // the field.
        double d;
        int n;
        if (xp.match_double("max_ncpus_pct", d)) {
            // Out-of-range values are clamped and count as seen: 150 gives 100, -5 gives 0.
            if (d < 0) d = 0;
            if (d > 100) d = 100;
            max_ncpus_pct = d;
            seen.max_ncpus_pct = true;
            continue;
        }
        if (xp.match_int("max_cpus", n)) {
            max_cpus = n < 0 ? 0 : n;
            seen.max_cpus = true;
            continue;
        }
        if (xp.match_double("cpu_scheduling_period_minutes", d)) {
            // Zero, negative and tiny periods become 60 minutes, the same figure as the default.
            cpu_scheduling_period_minutes = d < 0.0001 ? 60 : d;
            seen.cpu_scheduling_period_minutes = true;
            continue;
        }
        if (xp.match_double("vm_max_used_pct", d)) {
            // Zero stays 0 here, unlike in the RAM percentages below.
            vm_max_used_fraction = d / 100;
            seen.vm_max_used_pct = true;
            continue;
        }
        if (match_ram_pct(xp, "ram_max_used_busy_pct", ram_max_used_busy_fraction,
                          seen.ram_max_used_busy_pct))
            continue;
        if (match_ram_pct(xp, "ram_max_used_idle_pct", ram_max_used_idle_fraction,
                          seen.ram_max_used_idle_pct))
            continue;
        if (xp.match_double("cpu_usage_limit", d)) {
            // A value outside the range is ignored, not clamped: 0 or 150 leaves both the field
            // and its flag as they were. The element still counts as handled, so the loop moves
            // on.
            if (d > 0 && d <= 100) {
                cpu_usage_limit = d;
                seen.cpu_usage_limit = true;
            }
            continue;
        }
        if (xp.match_double("daily_xfer_limit_mb", d)) {
            // Negative transfer limits are ignored, keeping the earlier value, where the
            // max_bytes_sec elements would store 0.
            if (d >= 0) {
                daily_xfer_limit_mb = d;
                seen.daily_xfer_limit_mb = true;
            }
            continue;
        }
        if (xp.match_int("daily_xfer_period_days", n)) {
            if (n >= 0) {
                daily_xfer_period_days = n;
                seen.daily_xfer_period_days = true;
            }
            continue;
        }
        if (xp.match_bool("network_wifi_only", network_wifi_only)) continue;
        if (xp.match_bool("host_specific", host_specific)) continue;
        if (!strcmp(tag, "day_prefs")) {
            parse_day(xp);  // a malformed day is dropped, the rest still counts
            continue;
        }
        xp.skip_element(tag, false, "GLOBAL_PREFS::parse_override");
    }
    // The tags ran out before an end tag. Values and flags taken so far stay in place, so a caller
    // that needs the old preferences must keep a copy.
    return RC_BAD_XML;
}

int GLOBAL_PREFS::parse_day(XML_SCANNER& xp) {
    // An impossible day, so that a missing day_of_week fails the same range check as a bad one.
    int day_of_week = -1;
    double start = 0, end = 0, net_start = 0, net_end = 0;
    bool cpu_read = false, net_read = false;

    while (!xp.next_tag()) {
        if (!xp.current_is_tag) continue;
        if (!strcmp(xp.current_tag, "/day_prefs")) {
            // Guards the array index below. Nothing has been stored up to here, so a rejected
            // element leaves the schedules untouched.
            if (day_of_week < 0 || day_of_week > 6) return RC_BAD_XML;
            // The CPU and network windows are stored independently: an element with only net hours
            // keeps the CPU window already set for that day.
            if (cpu_read) cpu_hours.days[day_of_week] = HOUR_WINDOW{true, start, end};
            if (net_read) net_hours.days[day_of_week] = HOUR_WINDOW{true, net_start, net_end};
            return 0;
        }
        if (xp.match_int("day_of_week", day_of_week)) continue;
        if (xp.match_double("start_hour", start) || xp.match_double("end_hour", end)) {
            // One of the two hours is enough: start_hour 22 alone gives a window from 22 to 0.
            cpu_read = true;
            continue;
        }
        if (xp.match_double("net_start_hour", net_start) ||
            xp.match_double("net_end_hour", net_end)) {
            net_read = true;
            continue;
        }
        xp.skip_element(xp.current_tag, true, "GLOBAL_PREFS::parse_day");
    }
    return RC_BAD_XML;
}
