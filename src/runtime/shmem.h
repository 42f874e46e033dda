#pragma once

// The segment shared with the client: eight fixed mailboxes of text. A box's
// presence byte is raised (release) only after its text is complete and
// lowered only after the text has been copied out (read with acquire), which
// is the whole handshake between the two processes.

#include <cstddef>

constexpr int SHMEM_SEGMENT_SIZE = 8192;
constexpr int MAILBOX_SIZE = 1024;
// Longest text a box carries; longer messages are cut when posted.
constexpr int MAILBOX_TEXT_MAX = MAILBOX_SIZE - 2;

struct MAILBOX {
    char presence;                // 0 empty, 1 holds a message
    char text[MAILBOX_SIZE - 1];  // NUL-terminated
};

struct SHMEM_CHANNELS {
    MAILBOX command_box;      // client to task: control commands
    MAILBOX spare_box_1;      // never used
    MAILBOX spare_box_2;      // never used
    MAILBOX display_box;      // task to client: graphics URL, desktop address
    MAILBOX pulse_box;        // client to task: heartbeat, working set, network
    MAILBOX report_box;       // task to client: status reports
    MAILBOX trickle_out_box;  // task to client: trickle-up notice
    MAILBOX trickle_in_box;   // never read
};

static_assert(sizeof(MAILBOX) == MAILBOX_SIZE, "mailbox layout");
static_assert(sizeof(SHMEM_CHANNELS) == SHMEM_SEGMENT_SIZE, "segment layout");

// Copies text (at most MAILBOX_TEXT_MAX characters) into an empty box and
// raises its presence byte. False, changing nothing, if the box is full.
bool mailbox_post(MAILBOX& box, const char* text);
// Copies a waiting message into buffer (at least MAILBOX_SIZE - 1 bytes) and
// empties the box. False, leaving buffer untouched, if the box is empty.
bool mailbox_take(MAILBOX& box, char* buffer);
// The box holds a message.
bool mailbox_has_message(const MAILBOX& box);

// Attaches the existing System V segment under key (never creates one).
// 0, RC_SHMGET_FAILED (also for a segment smaller than SHMEM_SEGMENT_SIZE)
// or RC_SHMAT_FAILED.
int attach_shmem(int key, SHMEM_CHANNELS*& address);
// Maps an existing file that stands in for the segment, shared. 0, or
// RC_SHMGET_FAILED (missing, empty, smaller than SHMEM_SEGMENT_SIZE, or not
// mappable); prints nothing.
int attach_mapped_file(const char* path, SHMEM_CHANNELS*& address);

// Reads the number right after the start tag (e.g. "<wss>") in message.
// True with value when the tag is present and the number converted without
// range error to a finite value (text that is no number reads as 0).
bool parse_double_item(const char* message, const char* start_tag, double& value);
// Reads a boolean item: "<name/>" or "<name />" is true, "<name>N" is true
// when N (base detected) is not 0. False when the item is absent or N is out
// of range.
bool parse_bool_item(const char* message, const char* name, bool& value);

// Composes a status report (the lines of report_box) into buffer. Returns the
// length written (cut to size-1).
int compose_status_report(char* buffer, size_t size, double cpu_time, double checkpoint_cpu_time,
                          double fraction_done, int other_pid, double bytes_sent,
                          double bytes_received);
