#pragma once

#include <string>
#include <vector>

#include "init_data_editor.h"

enum class ShmMode { sysv, mmap, none };

// One scripted action of the client, at a task-clock time after its start.
struct ScheduledAction {
    enum Verb {
        command,          // post `text` to command_box
        reread,           // rewrite init_data.xml, then post "<reread_app_info/>"
        pulse,            // post `text` to pulse_box once
        heartbeat_every,  // change the heartbeat period to `number` (0: never)
        wss,              // later pulses carry "<wss>text</wss>" (empty text: none)
        max_wss,          // later pulses carry "<max_wss>text</max_wss>"
        suspend_network,  // later pulses carry "<suspend_network/>"
        resume_network,   // later pulses no longer carry it
        edit_init_data,   // apply `edit` to the next written init_data.xml
        replace_fixture,  // later init_data.xml files start from `text`
        hold_box,         // stop taking messages from box `number` (a task-to-client box)
        release_box,      // take them again
        signal_task,      // send signal `number` to the task
        die,              // the client dies abruptly (SIGKILL)
    };
    double at = 0;
    Verb verb = command;
    std::string text;
    double number = 0;
    InitDataEdit edit;
};

struct ClientOptions {
    std::string slot_dir;
    std::string transcript_path;  // default: <slot>/tavroclient_transcript.txt
    std::string init_fixture;     // empty: no init_data.xml is written
    std::string init_fixture_text;
    bool raw_init = false;  // write the fixture unchanged
    std::vector<InitDataEdit> init_edits;

    ShmMode shm_mode = ShmMode::sysv;
    int shm_key = 0;  // sysv: 0 picks a free key
    size_t shm_size = 8192;
    bool client_pid_given = false;
    long long client_pid = 0;  // default: the serving process's id

    double heartbeat_every = 1.0;  // task-clock seconds; 0: never
    std::string wss, max_wss;      // empty: not sent
    bool network_suspended = false;

    std::vector<int> held_boxes;            // task-to-client boxes not taken at first
    std::vector<ScheduledAction> schedule;  // sorted by time, stable
    double timeout = 0;                     // 0: none
    std::vector<std::string> task_env;      // K=V
    bool verbose = false;
    std::vector<std::string> command;
};

// The mailbox number of a box the task posts to ("report_box" or "report",
// "display_box", "trickle_out_box"), or -1.
int task_box_number(const std::string& name);

// Parses "T:VERB[:ARG]" into an action. Returns an empty string or an error.
std::string parse_action(const std::string& action_text, ScheduledAction* action);

// Parses the command line (argv[0] excluded). Returns an empty string, or an
// error message. Sets *help when --help was given.
std::string parse_client_options(const std::vector<std::string>& args, ClientOptions* options,
                                 bool* help);

// The text printed by --help.
const char* client_usage();

// Reads a whole file; false on failure.
bool read_whole_file(const std::string& path, std::string* content);
