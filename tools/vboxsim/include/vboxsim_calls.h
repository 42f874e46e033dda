#pragma once

// Reader of the simulated VBoxManage's call record, for tests.
//
// The file "vboxsim-calls.log" in the VirtualBox user home holds one line per
// call: every argument after the program name, each in double quotes, joined
// by single blanks. Inside the quotes a backslash escapes: \\ backslash,
// \" double quote, \n, \r, \t, and \xHH any other control byte or DEL; every
// other byte (blank, $, `, ;, ', UTF-8, ...) stands for itself.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vboxsim {

// The arguments of one record line; false if the line is malformed.
inline bool parse_call_line(const std::string& line, std::vector<std::string>& args) {
    args.clear();
    size_t i = 0;
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    while (i < line.size()) {
        if (line[i] != '"') return false;
        std::string arg;
        ++i;
        bool closed = false;
        while (i < line.size()) {
            char c = line[i++];
            if (c == '"') {
                closed = true;
                break;
            }
            if (c != '\\') {
                arg += c;
                continue;
            }
            if (i >= line.size()) return false;
            char e = line[i++];
            switch (e) {
                case 'n':
                    arg += '\n';
                    break;
                case 'r':
                    arg += '\r';
                    break;
                case 't':
                    arg += '\t';
                    break;
                case 'x': {
                    if (i + 1 >= line.size() + 0 || hex(line[i]) < 0 || hex(line[i + 1]) < 0)
                        return false;
                    arg += static_cast<char>(hex(line[i]) * 16 + hex(line[i + 1]));
                    i += 2;
                    break;
                }
                default:
                    arg += e;
            }
        }
        if (!closed) return false;
        args.push_back(arg);
        if (i < line.size()) {
            if (line[i] != ' ') return false;
            ++i;
        }
    }
    return true;
}

// Every recorded call of the home, oldest first (malformed lines skipped).
inline std::vector<std::vector<std::string>> read_calls(const std::string& vbox_user_home) {
    std::vector<std::vector<std::string>> calls;
    std::ifstream in(vbox_user_home + "/vboxsim-calls.log");
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> args;
        if (parse_call_line(line, args)) calls.push_back(args);
    }
    return calls;
}

// The calls whose arguments, after any "-q", begin with the given words.
inline std::vector<std::vector<std::string>> calls_starting_with(
    const std::string& vbox_user_home, const std::vector<std::string>& words) {
    std::vector<std::vector<std::string>> found;
    for (const auto& call : read_calls(vbox_user_home)) {
        size_t first = !call.empty() && call[0] == "-q" ? 1 : 0;
        if (call.size() - first < words.size()) continue;
        bool match = true;
        for (size_t i = 0; i < words.size(); ++i)
            if (call[first + i] != words[i]) match = false;
        if (match) found.push_back(call);
    }
    return found;
}

// A /proc file read with plain system calls: the process may end while it is
// read, which must not throw.
inline std::string read_proc_file(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
}

// Kills (SIGCONT, then SIGKILL) every VM process started for this home, and
// waits up to two seconds for them to be gone. Returns how many were found.
// Tests call it at tear-down so that no VM process outlives them.
inline int kill_vm_processes(const std::string& vbox_user_home) {
    std::string wanted = vbox_user_home;
    while (wanted.size() > 1 && wanted.back() == '/') wanted.pop_back();
    std::vector<int> pids;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            int pid = atoi(entry->d_name);
            if (pid <= 0) continue;
            std::string cmdline =
                read_proc_file(std::string("/proc/") + entry->d_name + "/cmdline");
            size_t end0 = cmdline.find('\0');
            if (end0 == std::string::npos) continue;
            std::string program = cmdline.substr(0, end0);
            size_t end1 = cmdline.find('\0', end0 + 1);
            std::string home = cmdline.substr(end0 + 1, end1 - end0 - 1);
            bool is_vm =
                program.size() >= 10 && program.compare(program.size() - 10, 10, "vboxsim-vm") == 0;
            if (is_vm && home == wanted) pids.push_back(pid);
        }
        closedir(proc);
    }
    for (int pid : pids) {
        kill(pid, SIGCONT);
        kill(pid, SIGKILL);
    }
    for (int i = 0; i < 200; ++i) {
        bool any = false;
        for (int pid : pids) {
            std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
            size_t paren = text.rfind(')');
            if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z' &&
                text[paren + 2] != 'X')
                any = true;
        }
        if (!any) break;
        usleep(10000);
    }
    return static_cast<int>(pids.size());
}

}  // namespace vboxsim
