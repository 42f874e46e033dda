#pragma once

#include <string>
#include <vector>

// Text helpers shared by the simulated VBoxManage and its VM process.

// C-style escaping: backslash, double quote, \n, \r, \t and \xHH for the other
// control bytes and DEL; every other byte stands for itself.
std::string escape_text(const std::string& text);
// The inverse of escape_text (unknown escapes keep the escaped character).
std::string unescape_text(const std::string& text);

// A line of tab-separated escaped fields.
std::string join_fields(const std::vector<std::string>& fields);
std::vector<std::string> split_fields(const std::string& line);

// Whole-file helpers. read_file returns false when the file cannot be read.
bool read_file(const std::string& path, std::string& text);
// Writes a temporary file beside path and renames it over path.
bool write_file_atomic(const std::string& path, const std::string& text);
bool append_file(const std::string& path, const std::string& text);
bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
// mkdir -p; true when the directory exists afterwards.
bool make_directories(const std::string& path);
// Removes a file or an empty directory; false if it did not exist.
bool remove_path(const std::string& path);
std::string dirname_of(const std::string& path);
std::string basename_of(const std::string& path);
// Makes a relative path absolute against the current directory (no symlink
// resolution) and folds "." and ".." components.
std::string absolute_path(const std::string& path);

// A random version-4 UUID, lower case.
std::string make_uuid();
bool looks_like_uuid(const std::string& text);

// "2024-03-05T10:15:02.123000000" (UTC, no trailing Z), from seconds.
std::string iso_time_no_z(double seconds);
// "2024-03-05T10:15:02.123456000Z".
std::string iso_time_z(double seconds);
// A log-line stamp "HH:MM:SS.uuuuuu" for seconds since the log was opened.
std::string log_stamp(double elapsed);

// Glob match with '*' and '?'.
bool glob_match(const char* pattern, const char* text);

std::vector<std::string> split_lines(const std::string& text);
std::string trim(const std::string& text);
bool starts_with(const std::string& text, const std::string& prefix);
// Strict decimal parsing of the whole text.
bool parse_long(const std::string& text, long long& value);
bool parse_double(const std::string& text, double& value);
