#pragma once

// Scratch directories, files and fake VBoxManage programs for the VM
// controller's tests.

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vmtest {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::string& path, const std::string& text, bool append = false) {
    std::ofstream out(path, append ? std::ios::binary | std::ios::app : std::ios::binary);
    out << text;
}

inline bool path_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

inline void make_directories(const std::string& path) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        mkdir(path.substr(0, at).c_str(), 0755);
    }
    mkdir(path.c_str(), 0755);
}

// Blocks until the child has ended, leaving it a zombie for the code under
// test to reap; false if it is not a child of this process.
inline bool wait_until_ended(pid_t child) {
    siginfo_t info;
    int r;
    do {
        r = waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

inline void write_script(const std::string& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
}

inline std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            if (start < text.size()) parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

inline size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

// Sets an environment variable for the life of the object.
class EnvSetting {
  public:
    EnvSetting(const char* name, const char* value) : name_(name) {
        const char* old = getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~EnvSetting() {
        if (had_) {
            setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    EnvSetting(const EnvSetting&) = delete;
    EnvSetting& operator=(const EnvSetting&) = delete;

  private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

// A fresh directory, made the current one (the task's slot) for the life of
// the object, with HOME and VBOX_USER_HOME inside it and `bin` first on PATH.
class Slot {
  public:
    Slot() {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kelvorn-vm-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data())) abort();
        root = buffer.data();
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) old_cwd_ = cwd;
        bin = root + "/bin";
        home = root + "/home";
        vbox_home = home + "/.VirtualBox";
        slot = root + "/slot";
        mkdir(bin.c_str(), 0755);
        mkdir(home.c_str(), 0755);
        mkdir(vbox_home.c_str(), 0755);
        mkdir(slot.c_str(), 0755);
        if (chdir(slot.c_str()) != 0) abort();
        char resolved[4096];
        if (getcwd(resolved, sizeof resolved)) slot = resolved;
        const char* path = getenv("PATH");
        path_.reset(new EnvSetting("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str()));
        home_.reset(new EnvSetting("HOME", home.c_str()));
        vbox_user_home_.reset(new EnvSetting("VBOX_USER_HOME", vbox_home.c_str()));
    }
    ~Slot() {
        path_.reset();
        home_.reset();
        vbox_user_home_.reset();
        if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) {
        }
        nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // Prepends a directory to PATH (e.g. the simulator's) ahead of `bin`.
    void put_first_on_path(const std::string& dir) {
        const char* path = getenv("PATH");
        setenv("PATH", (dir + ":" + (path ? path : "")).c_str(), 1);
    }

    std::string root, bin, home, vbox_home, slot;

  private:
    static int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
        remove(path);
        return 0;
    }
    std::string old_cwd_;
    std::unique_ptr<EnvSetting> path_, home_, vbox_user_home_;
};

// A VBoxManage stand-in: every call appends its arguments to `calls` (one
// record per call ended by \036, arguments separated by \037, the leading
// "-q" included) and the real time to `times`, bumps `count`, then runs the
// test's respond.sh with the call's arguments.
class FakeTool {
  public:
    explicit FakeTool(const Slot& slot) : dir(slot.root + "/fake") {
        mkdir(dir.c_str(), 0755);
        write_script(slot.bin + "/VBoxManage",
                     "d='" + dir +
                         "'\n"
                         "{ printf 'CALL'; for a in \"$@\"; do printf '\\037%s' \"$a\"; done;"
                         " printf '\\036'; } >> \"$d/calls\"\n"
                         "date +%s.%N >> \"$d/times\"\n"
                         "n=$(cat \"$d/count\" 2>/dev/null || echo 0); n=$((n+1));"
                         " echo $n > \"$d/count\"\n"
                         ". \"$d/respond.sh\"\n");
        respond("");
    }

    // Shell code run for each call; $n is the call's number from 1, "$@" its
    // arguments ("-q" first).
    void respond(const std::string& body) { write_file(dir + "/respond.sh", body + "\n"); }

    // Each call's arguments after "-q".
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> result;
        for (const std::string& record : split(read_file(dir + "/calls"), '\036')) {
            std::vector<std::string> args;
            size_t start = 0;
            std::string body = record.substr(4);  // after CALL
            while (!body.empty() && start <= body.size()) {
                size_t end = body.find('\037', start + 1);
                std::string arg = body.substr(
                    start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
                args.push_back(arg);
                if (end == std::string::npos) break;
                start = end;
            }
            if (!args.empty() && args[0] == "-q") args.erase(args.begin());
            result.push_back(args);
        }
        return result;
    }

    // Each call's arguments after "-q", joined by single blanks.
    std::vector<std::string> call_lines() const {
        std::vector<std::string> lines;
        for (const auto& args : calls()) {
            std::string line;
            for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
            lines.push_back(line);
        }
        return lines;
    }

    std::vector<double> times() const {
        std::vector<double> result;
        for (const std::string& line : split(read_file(dir + "/times"), '\n')) {
            result.push_back(atof(line.c_str()));
        }
        return result;
    }

    std::string dir;
};

}  // namespace vmtest

#include "runtime/tavro_runtime.h"

namespace vmtest {

// Gives the runtime an "init_data.xml" with these elements (in the slot,
// the current directory) and reads it in.
inline void load_init_data(const std::string& elements) {
    write_file("init_data.xml", "<app_init_data>\n" + elements + "\n</app_init_data>\n");
    tavro_load_init_data_file();
}

}  // namespace vmtest

namespace vmtest {

// The simulator's record of calls ("vboxsim-calls.log" in its home): one line
// per call, each argument in double quotes with \\ \" \n \r \t \xHH escapes.
// Returns each call's arguments after "-q".
inline std::vector<std::vector<std::string>> simulator_calls(const std::string& home) {
    std::vector<std::vector<std::string>> calls;
    for (const std::string& line : split(read_file(home + "/vboxsim-calls.log"), '\n')) {
        std::vector<std::string> args;
        size_t i = 0;
        while (i < line.size()) {
            if (line[i] != '"') {
                ++i;
                continue;
            }
            std::string arg;
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] != '\\' || i + 1 >= line.size()) {
                    arg += line[i];
                    continue;
                }
                char e = line[++i];
                if (e == 'n') {
                    arg += '\n';
                } else if (e == 'r') {
                    arg += '\r';
                } else if (e == 't') {
                    arg += '\t';
                } else if (e == 'x' && i + 2 < line.size()) {
                    arg += static_cast<char>(strtol(line.substr(i + 1, 2).c_str(), nullptr, 16));
                    i += 2;
                } else {
                    arg += e;
                }
            }
            ++i;  // closing quote
            args.push_back(arg);
        }
        if (!args.empty() && args[0] == "-q") args.erase(args.begin());
        calls.push_back(args);
    }
    return calls;
}

}  // namespace vmtest
