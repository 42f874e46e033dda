/*
 * Gives the fuzz targets a scratch directory, the input bytes as a file, stream or text, and a
 * check that aborts. fuzz_work_dir changes the current directory, so it must run before
 * write_input_file is given a relative name. A helper that cannot do its work aborts too, so no
 * target runs on wrong input.
 */
#include "fuzz_support.h"

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The string is built before fuzz_work_dir registers remove_work_dir with atexit, so it is
// destroyed only after that handler has used it.
std::string& work_dir_path() {
    static std::string path;
    return path;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}

void remove_work_dir() {
    const std::string& dir = work_dir_path();
    if (dir.empty()) return;
    if (chdir("/") != 0) return;
    // FTW_DEPTH visits a directory after its contents, so remove finds it empty; FTW_PHYS keeps
    // the walk from following symbolic links out of it.
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Readers that retry or wait do so on the test clock: make their pauses pass
// quickly, unless the run asks for another pace.
const bool fast_clock = [] {
    setenv("KELVORN_TEST_SPEEDUP", "10000", 0);
    return true;
}();

}  // namespace

const std::string& fuzz_work_dir() {
    std::string& dir = work_dir_path();
    if (!dir.empty()) return dir;
    const char* base = getenv("TMPDIR");
    std::string name = std::string(base && *base ? base : P_tmpdir) + "/kelvorn-fuzz-XXXXXX";
    if (mkdtemp(&name[0]) == nullptr || chdir(name.c_str()) != 0) {
        perror("fuzz work directory");
        abort();
    }
    dir = name;
    atexit(remove_work_dir);
    return dir;
}

void write_input_file(const char* name, const uint8_t* data, size_t size) {
    FILE* f = fopen(name, "wb");
    if (f == nullptr) {
        perror(name);
        abort();
    }
    if (size > 0 && fwrite(data, 1, size, f) != size) {
        perror(name);
        abort();
    }
    fclose(f);
}

FILE* open_input(const uint8_t* data, size_t size) {
    FILE* f = size > 0 ? fmemopen(const_cast<uint8_t*>(data), size, "r") : fopen("/dev/null", "r");
    if (f == nullptr) {
        perror("input stream");
        abort();
    }
    return f;
}

std::string input_text(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    return std::string(text.c_str());
}

void fuzz_check(bool ok, const char* what) {
    if (ok) return;
    fprintf(stderr, "fuzz invariant broken: %s\n", what);
    abort();
}
