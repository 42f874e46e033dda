#pragma once

#include <string>

// The transcript: one line per event, "<t> <tag> <text>", where t is the
// task-clock time in seconds since the client started ("%.3f"), the tag names
// a mailbox or a kind of event, and the text has its control characters
// escaped so that every record stays on one line.

// Escapes backslash, newline, carriage return and tab as \\ \n \r \t, and any
// other byte below 0x20 or from 0x7f up as \xHH.
std::string escape_text(const std::string& text);

// Appends records to a file opened for appending; several processes may share
// it because every record is written with a single write().
class Transcript {
  public:
    Transcript() = default;
    ~Transcript();
    Transcript(const Transcript&) = delete;
    Transcript& operator=(const Transcript&) = delete;

    // Creates or truncates the file. Returns false (errno set) on failure.
    bool open(const std::string& path);
    // Sets the time origin of the records (task-clock seconds).
    void set_origin(double origin) { origin_ = origin; }
    // When on, records also go to standard output as readable lines.
    void set_verbose(bool on) { verbose_ = on; }
    bool verbose() const { return verbose_; }

    // Writes "<t> <tag> <escaped text>" (just "<t> <tag>" for an empty text).
    void record(const std::string& tag, const std::string& text);
    // Writes a readable line to standard output when verbose.
    void say(const std::string& line);
    // Task-clock seconds since the origin.
    double elapsed() const;

  private:
    int fd_ = -1;
    double origin_ = 0;
    bool verbose_ = false;
};
