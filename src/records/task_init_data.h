#pragma once

#include <cstdio>

#include "records/global_prefs.h"
#include "records/host_description.h"
#include "records/proxy_settings.h"

// The contents of "init_data.xml", written by the client before it starts the
// task and rewritten when preferences change.
struct TASK_INIT_DATA {
    int major_version;
    int minor_version;
    int release;
    int app_version;
    char app_name[256];
    char symstore[256];
    char acct_mgr_url[256];
    // The whole <project_preferences> element as text (malloc'ed, owned), or null.
    char* project_preferences;
    int userid;
    int teamid;
    int hostid;
    char user_name[256];
    char team_name[256];
    char project_dir[256];
    char tavro_dir[256];
    char wu_name[256];
    char result_name[256];
    char authenticator[256];  // a secret: never printed
    int slot;
    int client_pid;
    double user_total_credit;
    double user_expavg_credit;
    double host_total_credit;
    double host_expavg_credit;
    double resource_share_fraction;
    HOST_DESCRIPTION host_info;
    PROXY_SETTINGS proxy_info;
    GLOBAL_PREFS global_preferences;
    double starting_elapsed_time;
    bool using_sandbox;
    bool vm_extensions_disabled;
    double rsc_fpops_est;
    double rsc_fpops_bound;
    double rsc_memory_bound;
    double rsc_disk_bound;
    double computation_deadline;
    double fraction_done_start;
    double fraction_done_end;
    char gpu_type[64];
    int gpu_device_num;
    int gpu_opencl_dev_index;
    double gpu_usage;
    double ncpus;
    bool vbox_window;
    double checkpoint_period;  // seconds
    int shm_key;               // SysV key of the client's shared-memory segment
    double wu_cpu_time;

    // Starts reset, with no preferences text.
    TASK_INIT_DATA();
    ~TASK_INIT_DATA();
    TASK_INIT_DATA(const TASK_INIT_DATA& other);
    TASK_INIT_DATA& operator=(const TASK_INIT_DATA& other);

    // Every field to its reset value; releases the preferences text and sets
    // project_preferences to null.
    void reset();

  private:
    void copy_from(const TASK_INIT_DATA& other);
};

// Reads a whole "init_data.xml" from f into ai. 0, or a negative error code:
// RC_BAD_XML without the root tag (ai untouched) or without the end tag (ai
// holds what was read), RC_MALLOC_FAILED, or the preference reader's code.
int parse_init_data_file(FILE* f, TASK_INIT_DATA& ai);
