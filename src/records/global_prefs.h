#pragma once

struct XML_SCANNER;

// One window of hours in a day; start after end means it wraps past midnight.
struct HOUR_WINDOW {
    bool is_set;
    double start_hour;
    double end_hour;
};

// A window for every day, and one per weekday (0 Sunday .. 6 Saturday).
struct HOUR_SCHEDULE {
    HOUR_WINDOW every_day;
    HOUR_WINDOW days[7];

    void clear();
};

// Which preference elements a read accepted, one flag per element.
struct GLOBAL_PREFS_SEEN {
    bool battery_charge_min_pct;
    bool battery_max_temperature;
    bool confirm_before_connecting;
    bool cpu_scheduling_period_minutes;
    bool cpu_usage_limit;
    bool daily_xfer_limit_mb;
    bool daily_xfer_period_days;
    bool disk_interval;
    bool disk_max_used_gb;
    bool disk_max_used_pct;
    bool disk_min_free_gb;
    bool dont_verify_images;
    bool end_hour;
    bool hangup_if_dialed;
    bool idle_time_to_run;
    bool leave_apps_in_memory;
    bool max_bytes_sec_down;
    bool max_bytes_sec_up;
    bool max_cpus;
    bool max_ncpus_pct;
    bool net_end_hour;
    bool net_start_hour;
    bool network_wifi_only;
    bool ram_max_used_busy_pct;
    bool ram_max_used_idle_pct;
    bool run_if_user_active;
    bool run_gpu_if_user_active;
    bool run_on_batteries;
    bool start_hour;
    bool suspend_cpu_usage;
    bool suspend_if_no_recent_input;
    bool vm_max_used_pct;
    bool work_buf_additional_days;
    bool work_buf_min_days;

    GLOBAL_PREFS_SEEN() { clear(); }

    // All flags false.
    void clear();
};

// The user's computing preferences.
struct GLOBAL_PREFS {
    double mod_time;
    double battery_charge_min_pct;
    double battery_max_temperature;
    bool confirm_before_connecting;
    double cpu_scheduling_period_minutes;
    HOUR_SCHEDULE cpu_hours;
    double cpu_usage_limit;
    double daily_xfer_limit_mb;
    int daily_xfer_period_days;
    double disk_interval;
    double disk_max_used_gb;
    double disk_max_used_pct;
    double disk_min_free_gb;
    bool dont_verify_images;
    bool hangup_if_dialed;
    double idle_time_to_run;
    bool leave_apps_in_memory;
    double max_bytes_sec_down;
    double max_bytes_sec_up;
    int max_cpus;
    double max_ncpus_pct;
    HOUR_SCHEDULE net_hours;
    bool network_wifi_only;
    double ram_max_used_busy_fraction;
    double ram_max_used_idle_fraction;
    bool run_gpu_if_user_active;
    bool run_if_user_active;
    bool run_on_batteries;
    double suspend_cpu_usage;
    double suspend_if_no_recent_input;
    double vm_max_used_fraction;
    double work_buf_additional_days;
    double work_buf_min_days;
    char source_project[256];
    char source_scheduler[256];
    bool host_specific;

    GLOBAL_PREFS() { reset(); }

    // The defaults of a host without preferences.
    void reset();

    // Reads the elements after <global_preferences> up to its end tag. With a
    // non-empty host_venue, a <venue name="..."> of that name replaces the
    // general preferences and ends the read at its </venue>; found_venue
    // tells whether it was there. 0, or RC_BAD_XML when the document ends or
    // an item overflows first.
    int read_xml(XML_SCANNER& xp, const char* host_venue, bool& found_venue,
                 GLOBAL_PREFS_SEEN& seen);

    // The element loop of read_xml, over the current values (no reset).
    int parse_override(XML_SCANNER& xp, const char* host_venue, bool& found_venue,
                       GLOBAL_PREFS_SEEN& seen);

    // Reads one <day_prefs> element (after its start tag) into the weekday
    // windows. 0, or RC_BAD_XML for a missing or out-of-range day_of_week or
    // a document that ends first.
    int parse_day(XML_SCANNER& xp);

  private:
    // read_xml's starting values: the defaults, with the flags that an absent
    // element must leave false (and network_wifi_only true).
    void reset_for_read();
};
