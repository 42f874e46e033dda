#pragma once

// The one table of error codes shared by the whole program: 0 for success, a
// negative code otherwise (plus a few HTTP status codes), each with a fixed text.

constexpr int RC_MALLOC_FAILED = -101;
constexpr int RC_WRITE_FAILED = -103;
constexpr int RC_FWRITE_FAILED = -105;
constexpr int RC_FOPEN_FAILED = -108;
constexpr int RC_RENAME_FAILED = -109;
constexpr int RC_UNLINK_FAILED = -110;
constexpr int RC_OPENDIR_FAILED = -111;
constexpr int RC_BAD_XML = -112;
constexpr int RC_NULL_POINTER = -116;
constexpr int RC_BUFFER_OVERFLOW = -118;
constexpr int RC_OPEN_FAILED = -121;
constexpr int RC_BAD_FILE_FORMAT = -126;
constexpr int RC_GETRUSAGE_FAILED = -132;
constexpr int RC_READDIR_FAILED = -143;
constexpr int RC_SHMGET_FAILED = -144;
constexpr int RC_SHMCTL_FAILED = -145;
constexpr int RC_SHMAT_FAILED = -146;
constexpr int RC_FORK_FAILED = -147;
constexpr int RC_EXEC_FAILED = -148;
constexpr int RC_NOT_EXITED = -149;
constexpr int RC_SOCKET_FAILED = -153;
constexpr int RC_FCNTL_FAILED = -154;
constexpr int RC_NOT_FOUND = -161;
constexpr int RC_INVALID_PARAM = -178;
constexpr int RC_SIGNAL_OP = -179;
constexpr int RC_BIND_FAILED = -180;
constexpr int RC_TIMEOUT = -182;
constexpr int RC_NO_OPTION = -191;
constexpr int RC_MKDIR_FAILED = -192;
constexpr int RC_FFLUSH_FAILED = -216;
constexpr int RC_FSYNC_FAILED = -217;
constexpr int RC_CHOWN_FAILED = -223;

// The fixed text of `code`. A code without a row gets "Error <code>", formatted
// into one static buffer that the next such call overwrites (not thread-safe
// for unknown codes; every known code returns a constant string).
const char* error_text(int code);
