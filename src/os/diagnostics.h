#pragma once

#include <atomic>

// Status with which a crash signal ends the process: 193 at load; the
// runtime stores its exit status here just before exiting.
extern std::atomic<int> crash_exit_code;

// Reopens standard error, unbuffered, in append mode on "stderr.txt" in the
// current (slot) directory and installs the crash handlers. 0,
// RC_INVALID_PARAM if already started, or RC_FOPEN_FAILED.
int start_diagnostics();
// Clears the started flag.
void stop_diagnostics();
bool diagnostics_started();

// Makes tavro_catch_signal the handler of SIGILL, SIGABRT, SIGBUS, SIGSEGV,
// SIGSYS and SIGPIPE, leaving any of them that is ignored alone. Returns 0.
int install_crash_handlers();

// Writes text whole to standard error, resuming after signals. Safe in a
// signal handler.
void write_stderr_text(const char* text);

// Writes the signal's line; SIGHUP and SIGPIPE then return, every other
// signal writes a stack trace and "Exiting..." and ends the process at once
// with crash_exit_code.
extern "C" void tavro_catch_signal(int signal_number);
