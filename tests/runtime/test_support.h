#pragma once

// Helpers for the runtime's tests: temporary slot directories, System V
// segments owned by the test, the client's side of the mailboxes (written
// independently of the runtime's own mailbox code), and the probe process.

#include <sys/types.h>

#include <string>
#include <vector>

// A fresh directory under TMPDIR, removed with its contents at the end.
class TempSlot {
  public:
    TempSlot();
    ~TempSlot();
    TempSlot(const TempSlot&) = delete;
    TempSlot& operator=(const TempSlot&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Runs a test body with the current directory set to a slot, restoring it.
class ScopedChdir {
  public:
    explicit ScopedChdir(const std::string& dir);
    ~ScopedChdir();

  private:
    std::string previous_;
};

// A System V segment created under a fresh key; removed when destroyed.
class SysvSegment {
  public:
    explicit SysvSegment(size_t size = 8192);
    ~SysvSegment();
    SysvSegment(const SysvSegment&) = delete;
    SysvSegment& operator=(const SysvSegment&) = delete;
    int key() const { return key_; }
    char* memory() const { return memory_; }

  private:
    int key_ = 0;
    int id_ = -1;
    char* memory_ = nullptr;
};

// Byte offsets of the boxes in the segment.
enum BoxOffset {
    COMMAND_BOX = 0,
    DISPLAY_BOX = 3072,
    PULSE_BOX = 4096,
    REPORT_BOX = 5120,
    TRICKLE_OUT_BOX = 6144,
};

// The client's side: post into an empty client-to-task box; take a message
// out of a task-to-client box. Both false when the box is not ready.
bool client_post(char* segment, int offset, const std::string& text);
bool client_take(char* segment, int offset, std::string& text);
bool client_box_full(const char* segment, int offset);

void write_text_file(const std::string& path, const std::string& text);
// The whole file, or "<missing>" when it cannot be read.
std::string read_text_file(const std::string& path);
bool path_exists(const std::string& path);

// An "init_data.xml" body with the given inner elements.
std::string init_data_xml(const std::string& inner);

// A process id that belongs to no process (a child that has been reaped).
pid_t vanished_pid();

// What a finished program left: its exit status (-1 when killed for running
// past the timeout, 128+n after signal n) and its standard output.
struct ProgramRun {
    int status = -1;
    std::string output;
};
// Runs argv[0] with extra environment entries (NAME=VALUE), reading its
// standard output until it ends.
ProgramRun run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       double real_timeout = 60);

// Path of the probe program.
const char* probe_path();

// The probe program, started in a slot with the test clock sped up; talks
// through its standard input and output.
class ProbeProcess {
  public:
    ProbeProcess(const std::string& slot, double speedup,
                 const std::vector<std::string>& args = {});
    ~ProbeProcess();
    ProbeProcess(const ProbeProcess&) = delete;
    ProbeProcess& operator=(const ProbeProcess&) = delete;

    void send(const std::string& line);
    // The next line of output, or "<eof>" / "<timeout>" after real_timeout s.
    std::string read_line(double real_timeout = 30);
    // Sends a step and returns its answer.
    std::string ask(const std::string& line, double real_timeout = 30) {
        send(line);
        return read_line(real_timeout);
    }
    // Exit status, or -1 when it did not end in time (it is then killed),
    // or 128+n after signal n.
    int wait_exit(double real_timeout = 30);
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string buffered_;
    bool reaped_ = false;
};
