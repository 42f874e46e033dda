#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Helpers shared by the fuzz targets.

// A private temporary directory, created on the first call and made the
// current directory (readers that take fixed file names find them there).
// It is removed with everything in it when the process exits.
const std::string& fuzz_work_dir();

// Replaces the file `name` (relative to the current directory) with the bytes.
void write_input_file(const char* name, const uint8_t* data, size_t size);

// The bytes as a readable stream (the caller closes it); never null.
FILE* open_input(const uint8_t* data, size_t size);

// The bytes as a NUL-terminated text, cut at the first NUL they hold.
std::string input_text(const uint8_t* data, size_t size);

// Stops the process with a message when an invariant does not hold, so that
// libFuzzer records the input.
void fuzz_check(bool ok, const char* what);
