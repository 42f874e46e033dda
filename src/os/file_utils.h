#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// Opens like fopen, retrying up to 5 more times after random pauses of up to
// 1 s while the failure is an interrupted call. The descriptor is
// close-on-exec. A read mode on a missing file returns null at once.
// Plain read modes open as open_regular_file, plain write and append modes as
// open_file_for_writing.
FILE* fopen_retry(const char* path, const char* mode);

// Opens a file for reading without blocking on it and accepts only a regular
// file, so that a FIFO or a device put in its place can neither hold the open
// nor feed a reader for ever. Without follow_links a link at the name is
// refused (ELOOP): the slot's own files are read where they are written. A
// blocking, close-on-exec descriptor, or -1 with errno (EINVAL: not a regular
// file).
int open_regular_file(const char* path, bool follow_links = true);

// Opens a file for writing without following a link at its name and without
// blocking on it; creates it (mode 0666 less the umask) when missing and
// accepts only a regular file. Truncates it, unless append (writes go to the
// end) or exclusive (the name must be free; a link or file there refuses).
// A link at the name is reported once per name in a WARNING line. A file
// with other hard links (which may lie outside the slot) is neither written
// nor read: the name gets a new, empty file of its own, renamed into place,
// in which appends go on; reported once per name. A
// blocking, close-on-exec descriptor, or -1 with errno (ELOOP: a link is in
// the way; EINVAL: not a regular file).
int open_file_for_writing(const char* path, bool append, bool exclusive = false);

// Writes all length bytes of data to fd, resuming after interrupted calls.
// False when a write fails or takes nothing. Safe in a signal handler.
bool write_whole(int fd, const char* data, size_t length);

// The path, its links resolved, names something below the directory.
bool resolves_inside(const char* path, const char* directory);

// The path's status can be read (symbolic links followed).
bool file_exists(const char* path);
// The path itself (not followed) is a directory.
bool is_directory(const char* path);
// The path itself is a symbolic link.
bool is_symbolic_link(const char* path);

// 0 with size in bytes, or RC_NOT_FOUND (links followed).
int size_of_file(const char* path, double& size);

// 0 if the path already is a directory or was created with mode 0771,
// else RC_MKDIR_FAILED.
int make_directory(const char* path);

// Copies in 64 KiB blocks, then gives the destination the source's owner,
// group and permission bits. Source and destination are opened as by
// fopen_retry; with exclusive the destination must not exist yet.
// 0, RC_FOPEN_FAILED or RC_FWRITE_FAILED.
int copy_file(const char* source, const char* destination, bool exclusive = false);

// Removes a file, retrying for about 5 s of the monotonic clock. 0 (also when absent) or
// RC_UNLINK_FAILED, with the path then stored in tavro_failed_file.
int delete_file(const char* path);

// Reads a regular file (see open_regular_file) into a malloc'ed, NUL-terminated
// text the caller frees.
// max_size 0 means no limit; otherwise at most max_size bytes, taken from the
// end when tail is set. 0, RC_NOT_FOUND, RC_FOPEN_FAILED or RC_MALLOC_FAILED.
// length, if given, receives the number of bytes read (NUL bytes included).
// Without follow_links a link at the name gives RC_FOPEN_FAILED.
int load_file_text(const char* path, char*& text, size_t max_size = 0, bool tail = false,
                   size_t* length = nullptr, bool follow_links = true);
// As load_file_text, into a string (left empty on error) that holds every
// byte read, NUL bytes included.
int load_file_string(const char* path, std::string& out, size_t max_size = 0, bool tail = false,
                     bool follow_links = true);

// Resolves a logical file name: if its first line holds <soft_link>PATH<...,
// out receives PATH (trimmed, entities decoded); otherwise the name itself.
// 0, or RC_NULL_POINTER for a null name.
int follow_soft_link(const char* name, char* out, size_t size);

// Replaces path with the given bytes atomically: writes a temporary file
// beside it (stepping past stale ones), flushes it to disk and renames it
// over path (a link there is replaced, never followed). 0, RC_FOPEN_FAILED,
// RC_FWRITE_FAILED, RC_FSYNC_FAILED or RC_RENAME_FAILED.
int write_file_atomic(const char* path, const char* data, size_t length);
inline int write_file_atomic(const char* path, const std::string& text) {
    return write_file_atomic(path, text.data(), text.size());
}

// The path that delete_file last failed to remove.
extern "C" char tavro_failed_file[4096];

// The slot's lock file: an exclusive record lock over the whole file, held as
// long as the descriptor is open. The destructor closes the descriptor
// without deleting the file, so the lock is dropped at process exit.
struct SLOT_LOCK {
    int descriptor = -1;
    bool locked = false;

    SLOT_LOCK() = default;
    SLOT_LOCK(const SLOT_LOCK&) = delete;
    SLOT_LOCK& operator=(const SLOT_LOCK&) = delete;
    ~SLOT_LOCK();

    // 0, RC_OPEN_FAILED (descriptor stays -1) or RC_FCNTL_FAILED (lock held
    // elsewhere; the descriptor stays open for a later attempt).
    int acquire(const char* path);
    // Closes the descriptor and deletes the file. Always 0.
    int release(const char* path);
};
