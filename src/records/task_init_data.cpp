/*
 * Manages the record a task receives at start-up and fills it from the client's XML file. The
 * record owns one heap text, project_preferences, which the constructors, assignment, reset and
 * the parser keep to a single owner. Parsing checks the root tag, resets the record and then loops
 * over the tags: nested blocks go to their own readers, simple values are matched by name, and
 * unknown elements are skipped. A parse that fails midway leaves the values read so far in the
 * record, so the return code decides whether it is complete.
 */
#include "records/task_init_data.h"

#include <cstdlib>
#include <cstring>

#include "xml/error_codes.h"
#include "xml/mio_stream.h"
#include "xml/string_helpers.h"
#include "xml/xml_scanner.h"

// Reset at once: a record copied before its first read must not hand
// unterminated texts to the bounded copies.
TASK_INIT_DATA::TASK_INIT_DATA() : project_preferences(nullptr) {
    // reset() frees project_preferences, so the initializer must have set the pointer to null
    // first; otherwise an indeterminate pointer would be freed.
    reset();
}

TASK_INIT_DATA::~TASK_INIT_DATA() {
    // Matches the malloc family: the text comes from strdup in copy_from or from the parser. Null,
    // for a record without preferences, is fine for free.
    free(project_preferences);
}

TASK_INIT_DATA::TASK_INIT_DATA(const TASK_INIT_DATA& other) : project_preferences(nullptr) {
    copy_from(other);
}

TASK_INIT_DATA& TASK_INIT_DATA::operator=(const TASK_INIT_DATA& other) {
    // Without this check, self-assignment would free the preferences text and then try to
    // duplicate it.
    if (this == &other) return *this;
    free(project_preferences);
    project_preferences = nullptr;
    copy_from(other);
    return *this;
}

// Overwrites project_preferences without freeing it, so a caller must release the old text first,
// as operator= does; a newly constructed record has none. Fields are listed by hand: a new one
// must be added here and in reset(), or copies will leave it unset.
void TASK_INIT_DATA::copy_from(const TASK_INIT_DATA& other) {
    major_version = other.major_version;
    minor_version = other.minor_version;
    release = other.release;
    app_version = other.app_version;
    copy_bounded(app_name, other.app_name, sizeof(app_name));
    copy_bounded(symstore, other.symstore, sizeof(symstore));
    copy_bounded(acct_mgr_url, other.acct_mgr_url, sizeof(acct_mgr_url));
    // A copy that cannot get its own preferences text goes without one
    // rather than sharing the other record's.
    project_preferences = other.project_preferences ? strdup(other.project_preferences) : nullptr;
    userid = other.userid;
    teamid = other.teamid;
    hostid = other.hostid;
    copy_bounded(user_name, other.user_name, sizeof(user_name));
    copy_bounded(team_name, other.team_name, sizeof(team_name));
    copy_bounded(project_dir, other.project_dir, sizeof(project_dir));
    copy_bounded(tavro_dir, other.tavro_dir, sizeof(tavro_dir));
    copy_bounded(wu_name, other.wu_name, sizeof(wu_name));
    copy_bounded(result_name, other.result_name, sizeof(result_name));
    copy_bounded(authenticator, other.authenticator, sizeof(authenticator));
    slot = other.slot;
    client_pid = other.client_pid;
    user_total_credit = other.user_total_credit;
    user_expavg_credit = other.user_expavg_credit;
    host_total_credit = other.host_total_credit;
    host_expavg_credit = other.host_expavg_credit;
    resource_share_fraction = other.resource_share_fraction;
    // Copies the whole host description, including the GPU records and OpenCL platforms. These are
    // held in fixed arrays without pointers, so plain member assignment gives an independent copy.
    host_info = other.host_info;
    proxy_info = other.proxy_info;
    global_preferences = other.global_preferences;
    starting_elapsed_time = other.starting_elapsed_time;
    using_sandbox = other.using_sandbox;
    vm_extensions_disabled = other.vm_extensions_disabled;
    rsc_fpops_est = other.rsc_fpops_est;
    rsc_fpops_bound = other.rsc_fpops_bound;
    rsc_memory_bound = other.rsc_memory_bound;
    rsc_disk_bound = other.rsc_disk_bound;
    computation_deadline = other.computation_deadline;
    fraction_done_start = other.fraction_done_start;
    fraction_done_end = other.fraction_done_end;
    copy_bounded(gpu_type, other.gpu_type, sizeof(gpu_type));
    gpu_device_num = other.gpu_device_num;
    gpu_opencl_dev_index = other.gpu_opencl_dev_index;
    gpu_usage = other.gpu_usage;
    ncpus = other.ncpus;
    vbox_window = other.vbox_window;
    checkpoint_period = other.checkpoint_period;
    shm_key = other.shm_key;
    wu_cpu_time = other.wu_cpu_time;
}

// Also used on records already filled, so the old preferences text is freed and the pointer
// nulled. That makes repeated calls harmless and lets one record be parsed into several times.
void TASK_INIT_DATA::reset() {
    major_version = minor_version = release = app_version = 0;
    app_name[0] = 0;
    symstore[0] = 0;
    acct_mgr_url[0] = 0;
    free(project_preferences);
    project_preferences = nullptr;
    userid = teamid = hostid = 0;
    user_name[0] = 0;
    team_name[0] = 0;
    project_dir[0] = 0;
    tavro_dir[0] = 0;
    wu_name[0] = 0;
    result_name[0] = 0;
    authenticator[0] = 0;
    slot = 0;
    client_pid = 0;
    user_total_credit = user_expavg_credit = 0;
    host_total_credit = host_expavg_credit = 0;
    resource_share_fraction = 0;
    host_info.reset();
    // host_info.reset() leaves coprocs unchanged, so without this call GPU entries from an earlier
    // read would survive.
    host_info.coprocs.clear();
    // Sets both ports to 80, but a later proxy_info element zeroes them again before reading. A
    // port left out of that element therefore ends as 0, while a file with no such element keeps
    // 80.
    proxy_info.reset();
    global_preferences.reset();
    starting_elapsed_time = 0;
    using_sandbox = false;
    vm_extensions_disabled = false;
    rsc_fpops_est = rsc_fpops_bound = rsc_memory_bound = rsc_disk_bound = 0;
    computation_deadline = 0;
    fraction_done_start = 0;
    fraction_done_end = 0;
    gpu_type[0] = 0;
    // Device numbers count 0 as a real value, so -1 marks both indexes as not given.
    gpu_device_num = -1;
    gpu_opencl_dev_index = -1;
    gpu_usage = 0;
    ncpus = 0;
    vbox_window = false;
    checkpoint_period = 0;
    shm_key = 0;
    wu_cpu_time = 0;
}

// Returns 0 only at the closing root tag. A missing root tag or an early end of input gives
// RC_BAD_XML, and a failure in either preferences block passes on that reader's own code.
int parse_init_data_file(FILE* f, TASK_INIT_DATA& ai) {
    MIO_STREAM stream;
    stream.attach_file(f);
    XML_SCANNER xp(stream);

    if (!xp.expect_root("app_init_data")) {
        fprintf(stderr, "no start tag in app init data\n");
        return RC_BAD_XML;
    }
    // Done after the root check, so a file without the expected start tag leaves the caller's
    // record untouched.
    ai.reset();
    ai.fraction_done_start = 0;
    // Differs from the 0 set by reset(): a file that gives no fractions describes a task covering
    // the whole range, 0 to 1. If it gives 0.25 and 0.5, the matches at the end of the loop
    // replace these defaults.
    ai.fraction_done_end = 1.0;

    for (;;) {
        if (xp.next_tag()) {
            fprintf(stderr, "parse_init_data_file: no end tag\n");
            return RC_BAD_XML;
        }
        // Stray text between elements is reported but does not end the parse.
        if (!xp.current_is_tag) {
            fprintf(stderr, "unexpected text in init_data.xml: %s\n", xp.current_tag);
            continue;
        }
        const char* tag = xp.current_tag;
        if (!strcmp(tag, "/app_init_data")) return 0;
        if (!strcmp(tag, "project_preferences")) {
            char* text = nullptr;
            // Reads from f directly instead of through xp, so it depends on the scanner having
            // consumed no more than the start tag. Buffering ahead in the stream would lose the
            // beginning of the block.
            int rc = read_element_block(f, "project_preferences", &text);
            if (rc) return rc;
            // A repeated block replaces the earlier one, like any repeated element.
            free(ai.project_preferences);
            // Ownership passes to the record here; the text is later released by reset(),
            // assignment, the destructor or a repeated block.
            ai.project_preferences = text;
            continue;
        }
        if (!strcmp(tag, "global_preferences")) {
            GLOBAL_PREFS_SEEN seen;
            // The reader needs both seen and found_venue as arguments, but nothing here looks at
            // them afterwards; only its return code matters.
            seen.clear();
            bool found_venue;
            int rc = ai.global_preferences.read_xml(xp, "", found_venue, seen);
            if (rc) return rc;
            continue;
        }
        if (!strcmp(tag, "host_info")) {
            ai.host_info.read_xml(xp, false);
            continue;
        }
        if (!strcmp(tag, "proxy_info")) {
            // Unlike a failure in global_preferences, a bad proxy block does not end the parse.
            // The fields read before the failure stay, has_server remains false, and the loop
            // resumes after the element.
            if (ai.proxy_info.read_xml(xp)) {
                // The reader stopped inside the element, possibly in the middle
                // of a password: consume the rest silently so that no part of
                // it is echoed as unexpected text.
                xp.skip_element("proxy_info", false, "parse_init_data_file");
            }
            continue;
        }

        // Each match that succeeds has stored its value and goes on to the next tag. The element
        // names are distinct, so the order of these tests does not affect the result.
        if (xp.match_int("major_version", ai.major_version)) continue;
        if (xp.match_int("minor_version", ai.minor_version)) continue;
        if (xp.match_int("release", ai.release)) continue;
        if (xp.match_int("app_version", ai.app_version)) continue;
        if (xp.match_text("app_name", ai.app_name, sizeof(ai.app_name))) continue;
        if (xp.match_text("symstore", ai.symstore, sizeof(ai.symstore))) continue;
        if (xp.match_text("acct_mgr_url", ai.acct_mgr_url, sizeof(ai.acct_mgr_url))) continue;
        if (xp.match_int("userid", ai.userid)) continue;
        if (xp.match_int("teamid", ai.teamid)) continue;
        if (xp.match_int("hostid", ai.hostid)) continue;
        // Unescaping happens in place with no size passed, which relies on the result never being
        // longer than the text it replaces.
        if (xp.match_text("user_name", ai.user_name, sizeof(ai.user_name))) {
            // The client escapes these names once more than the XML needs.
            unescape_xml_text(ai.user_name);
            continue;
        }
        if (xp.match_text("team_name", ai.team_name, sizeof(ai.team_name))) {
            unescape_xml_text(ai.team_name);
            continue;
        }
        if (xp.match_text("project_dir", ai.project_dir, sizeof(ai.project_dir))) continue;
        if (xp.match_text("tavro_dir", ai.tavro_dir, sizeof(ai.tavro_dir))) continue;
        if (xp.match_text("authenticator", ai.authenticator, sizeof(ai.authenticator))) continue;
        if (xp.match_text("wu_name", ai.wu_name, sizeof(ai.wu_name))) continue;
        if (xp.match_text("result_name", ai.result_name, sizeof(ai.result_name))) continue;
        if (xp.match_int("shm_key", ai.shm_key)) continue;
        if (xp.match_int("slot", ai.slot)) continue;
        if (xp.match_int("client_pid", ai.client_pid)) continue;
        if (xp.match_double("user_total_credit", ai.user_total_credit)) continue;
        if (xp.match_double("user_expavg_credit", ai.user_expavg_credit)) continue;
        if (xp.match_double("host_total_credit", ai.host_total_credit)) continue;
        if (xp.match_double("host_expavg_credit", ai.host_expavg_credit)) continue;
        if (xp.match_double("resource_share_fraction", ai.resource_share_fraction)) continue;
        if (xp.match_double("rsc_fpops_est", ai.rsc_fpops_est)) continue;
        if (xp.match_double("rsc_fpops_bound", ai.rsc_fpops_bound)) continue;
        if (xp.match_double("rsc_memory_bound", ai.rsc_memory_bound)) continue;
        if (xp.match_double("rsc_disk_bound", ai.rsc_disk_bound)) continue;
        if (xp.match_double("computation_deadline", ai.computation_deadline)) continue;
        if (xp.match_double("wu_cpu_time", ai.wu_cpu_time)) continue;
        if (xp.match_double("starting_elapsed_time", ai.starting_elapsed_time)) continue;
        if (xp.match_bool("using_sandbox", ai.using_sandbox)) continue;
        if (xp.match_bool("vm_extensions_disabled", ai.vm_extensions_disabled)) continue;
        if (xp.match_double("checkpoint_period", ai.checkpoint_period)) continue;
        if (xp.match_text("gpu_type", ai.gpu_type, sizeof(ai.gpu_type))) continue;
        if (xp.match_int("gpu_device_num", ai.gpu_device_num)) continue;
        if (xp.match_int("gpu_opencl_dev_index", ai.gpu_opencl_dev_index)) continue;
        if (xp.match_double("gpu_usage", ai.gpu_usage)) continue;
        if (xp.match_double("ncpus", ai.ncpus)) continue;
        if (xp.match_double("fraction_done_start", ai.fraction_done_start)) continue;
        if (xp.match_double("fraction_done_end", ai.fraction_done_end)) continue;
        if (xp.match_bool("vbox_window", ai.vbox_window)) continue;
        // Reached only when no name matched. Skipping the element with its contents keeps nested
        // tags from being taken for top-level values, and lets a file with additional elements
        // still parse.
        xp.skip_element(tag, false, "parse_init_data_file");
    }
}
