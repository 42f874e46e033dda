#pragma once

#include <cstddef>
#include <string>

// The client's side of the shared segment: eight mailboxes of 1024 bytes, each
// a presence byte followed by a NUL-terminated text of at most 1022
// characters. The client creates and removes the segment; the task attaches.

constexpr size_t kSegmentSize = 8192;
constexpr size_t kMailboxSize = 1024;
constexpr size_t kMailboxTextMax = 1022;

enum class Box {
    command = 0,
    spare_1 = 1,
    spare_2 = 2,
    display = 3,
    pulse = 4,
    report = 5,
    trickle_out = 6,
    trickle_in = 7,
};

// The box's name as the transcript writes it ("command_box", ...).
const char* box_name(Box box);

// Posts a text into an empty box: the text (cut to 1022 characters) is written
// before the presence byte is raised. Returns false, changing nothing, when
// the box still holds a message.
bool box_post(char* segment, Box box, const std::string& text);
// Takes the message of a full box: the text is copied out before the presence
// byte is lowered. Returns false when the box is empty.
bool box_take(char* segment, Box box, std::string* text);
// Whether the box holds a message.
bool box_full(const char* segment, Box box);

// A System V segment created for one task.
struct SysvSegment {
    int key = 0;
    int id = -1;
};

// Creates a new segment of the given size with IPC_CREAT|IPC_EXCL. A key of 0
// picks a free key. Returns 0 or -1 (message on standard error).
int create_sysv_segment(int key, size_t size, SysvSegment* out);
// Attaches read-write; returns null on failure.
char* attach_sysv_segment(int id);
// Marks the segment for removal (it goes when the last process detaches).
// Returns true if the segment existed.
bool remove_sysv_segment(int id);
// The number of processes attached, or -1 if the segment is gone.
int sysv_attach_count(int id);

// Creates (or truncates) the mapped file and sets its size. Returns 0 or -1.
int create_mapped_file(const std::string& path, size_t size);
// Maps the whole file shared; returns null on failure.
char* map_file(const std::string& path, size_t* size);
