// kelvorn-triage: how returned tasks ended, from their stderr.txt files.

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "task_log.h"
#include "triage_report.h"

namespace {

const char kUsage[] =
    "usage: kelvorn-triage [--html OUT] [--jobs N] FILE_OR_DIR...\n"
    "\n"
    "Reads task logs (the stderr.txt of a slot: every run of the task, one after\n"
    "another) and prints one table of how the tasks ended, by task (its last run)\n"
    "and by run: finished, each final error with its status, each temporary exit\n"
    "with its reason, premature shutdown, guest out of memory, hung or unmanageable\n"
    "VM, crash of the wrapper. For each way it lists the VirtualBox versions, the\n"
    "hardware-acceleration lines and the notes that appeared, and an example file.\n"
    "\n"
    "A FILE is read whatever its name; a DIR is searched (without following links)\n"
    "for files named stderr.txt. A tavro_temporary_exit file beside a log gives\n"
    "the reason of its last run's temporary exit.\n"
    "\n"
    "  --html OUT   also write the report as one self-contained HTML page\n"
    "  --jobs N     read with N threads (default: the number of processors, at most 8)\n"
    "  --help       this text\n"
    "\n"
    "Exit status: 0, or 2 for a bad command line, a missing argument or an\n"
    "unwritable OUT.\n";

// Adds the logs of this directory first, then those of its subdirectories, in the order readdir
// gives, which is not sorted. A directory that can't be opened is counted in unreadable and the
// search goes on elsewhere.
void find_logs(const std::string& dir, std::vector<std::string>& files, long& unreadable) {
    DIR* d = opendir(dir.c_str());
    if (!d) {
        ++unreadable;
        return;
    }
    // Subdirectories are kept until this one is closed, so a deep tree holds only one directory
    // open at a time.
    std::vector<std::string> subdirs;
    while (struct dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        std::string path = dir + (dir.back() == '/' ? "" : "/") + name;
        unsigned char type = e->d_type;
        // Some file systems don't fill in d_type. lstat rather than stat is needed here, so that a
        // link is seen as a link and not followed.
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (lstat(path.c_str(), &st) != 0) continue;
            // DT_LNK stands for everything that is neither a directory nor a regular file; the
            // tests below pass over it.
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        if (type == DT_DIR)
            subdirs.push_back(path);
        else if (type == DT_REG && strcmp(name, "stderr.txt") == 0)
            files.push_back(path);
    }
    closedir(d);
    for (const auto& sub : subdirs) find_logs(sub, files, unreadable);
}

bool write_file(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first in the condition so that it runs even after a short fwrite. It also
    // reports errors that appear only when the buffer is flushed.
    return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> inputs;
    std::string html;
    // hardware_concurrency may return 0 when the number is unknown, hence the lower bound of 1.
    // With 12 processors this gives 8.
    unsigned jobs = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (!options_done && (a == "--help" || a == "-h")) {
            fputs(kUsage, stdout);
            return 0;
        } else if (!options_done && a == "--html" && i + 1 < argc) {
            html = argv[++i];
        } else if (!options_done && a == "--jobs" && i + 1 < argc) {
            long n = strtol(argv[++i], nullptr, 10);
            // Text that is not a number comes back from strtol as 0 and is rejected here as well.
            if (n < 1 || n > 64) {
                fprintf(stderr, "kelvorn-triage: --jobs takes 1 to 64\n");
                return 2;
            }
            jobs = static_cast<unsigned>(n);
        } else if (!options_done && a == "--") {
            // From here on every argument is an input, even one that starts with a dash.
            options_done = true;
        } else if (!options_done && a.size() > 1 && a[0] == '-') {
            fprintf(stderr, "kelvorn-triage: unknown option %s (try --help)\n", a.c_str());
            return 2;
        } else {
            inputs.push_back(a);
        }
    }
    if (inputs.empty()) {
        fputs(kUsage, stderr);
        return 2;
    }

    std::vector<std::string> files;
    triage::REPORT total;
    for (const auto& in : inputs) {
        struct stat st;
        // Inputs are checked before any log is read, so one missing argument ends the run without
        // a partial table. stat follows links, so a link named on the command line is accepted.
        if (stat(in.c_str(), &st) != 0) {
            fprintf(stderr, "kelvorn-triage: %s: %s\n", in.c_str(), strerror(errno));
            return 2;
        }
        if (S_ISDIR(st.st_mode))
            find_logs(in, files, total.unreadable);
        else
            files.push_back(in);
    }

    // No more threads than files, but at least one because parts[0] is always used: 3 files with 8
    // jobs give 3, and no files give 1.
    jobs = static_cast<unsigned>(std::min<size_t>(jobs, std::max<size_t>(1, files.size())));
    // Each thread fills its own report, so counting needs no lock. The vector has its full size
    // before any thread starts and must not grow while they hold references into it.
    std::vector<triage::REPORT> parts(jobs);
    std::atomic<size_t> next{0};
    auto work = [&](triage::REPORT& part) {
        for (;;) {
            // fetch_add hands out each index once, so a thread that drew a long log doesn't hold
            // up the others. A thread ends when it draws an index past the last file.
            size_t i = next.fetch_add(1);
            if (i >= files.size()) return;
            // Runs are counted as they end; only the last is kept, for the
            // task's row.
            triage::GROUPING runs;
            triage::RUN last;
            auto take = [&](triage::RUN&& run) {
                // The run has to be counted before the next line moves it away.
                runs.add(run, files[i]);
                last = std::move(run);
            };
            if (triage::read_task_log(files[i], take, nullptr))
                part.add_task(files[i], runs, last);
            else
                ++part.unreadable;
        }
    };
    std::vector<std::thread> threads;
    // Starts at 1 because the main thread works on parts[0] itself. std::ref is needed, as
    // std::thread would otherwise copy the report.
    for (unsigned t = 1; t < jobs; ++t) threads.emplace_back(work, std::ref(parts[t]));
    work(parts[0]);
    // All threads must have finished before their parts are merged.
    for (auto& t : threads) t.join();
    for (const auto& p : parts) total.merge(p);

    std::string text = triage::text_report(total);
    fwrite(text.data(), 1, text.size(), stdout);
    // The table is already on standard output by now, so an unwritable HTML file costs only the
    // page and the exit status.
    if (!html.empty() && !write_file(html, triage::html_report(total))) {
        fprintf(stderr, "kelvorn-triage: can't write %s: %s\n", html.c_str(), strerror(errno));
        return 2;
    }
    return 0;
}
