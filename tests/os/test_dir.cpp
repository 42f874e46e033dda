/*
 * Gives tests a scratch directory, whole-file reads and writes, and a forked child to run code in
 * another working directory.
 */
#include "test_dir.h"

#include <ftw.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

}  // namespace

TestDir::TestDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kelvorn-os-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs the string's own storage.
    if (!mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TestDir::~TestDir() {
    // Contents come before their directory, which remove needs empty, and links are not followed.
    nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void write_test_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string read_test_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int run_in_child(const std::string& dir, int (*body)()) {
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.c_str()) != 0) _exit(120);
        // _exit skips the exit handlers and static destructors inherited from the test process.
        _exit(body());
    }
    int status = -1;
    if (child > 0) waitpid(child, &status, 0);
    return status;
}
