// Reads a job description the way kelvorn does and shows what kelvorn would
// make of it: the settings it would use and every message it would log while
// reading it. Exits non-zero for a file kelvorn would refuse.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "os/file_utils.h"
#include "supervisor/supervisor.h"
#include "xml/error_codes.h"

namespace {

// The caller chooses the stream: help that was asked for is an answer and goes to standard output
// with status 0, while a bad command line gets the same text on standard error with status 2.
void print_usage(FILE* out) {
    fprintf(out,
            "usage: jobcheck [PATH]\n"
            "\n"
            "Reads a task's job description as kelvorn would. PATH is the job file or the\n"
            "slot directory that holds \"vbox_job.xml\" (default: the current directory). A\n"
            "<soft_link> is followed relative to the job file's directory, as it is in a slot.\n"
            "\n"
            "Prints the settings kelvorn will use on standard output and, on standard error,\n"
            "every message kelvorn would log while reading the file: unknown tags, values\n"
            "that do not convert, and copy_to_shared entries it refuses.\n"
            "\n"
            "Exit status: 0 when kelvorn would run the job, 1 when it would refuse the file\n"
            "(missing, unreadable or malformed), 2 for a bad command line.\n");
}

const char* yes_no(bool value) {
    return value ? "yes" : "no";
}

// Called once parse_job_file() has returned 0. Where a setting depends on another one, the remark
// beside it is worked out here from vm, so these conditions must stay in step with what kelvorn
// does.
void print_settings(const VM_CONTROLLER& vm, const std::vector<std::string>& copy_to_shared) {
    printf("vm_disk_controller_type: %s\n", vm.vm_disk_controller_type.c_str());
    printf("vm_disk_controller_model: %s\n", vm.vm_disk_controller_model.c_str());
    printf("os_name: %s\n", vm.os_name.empty() ? "(none)" : vm.os_name.c_str());
    // "_64" counts wherever it stands in the name: "Linux26_64" gets this line, "Linux26" does
    // not.
    if (vm.os_name.find("_64") != std::string::npos) {
        printf("  needs hardware acceleration (64-bit guest)\n");
    }
    printf("memory_size_mb: %s\n",
           vm.memory_size_mb.empty() ? "(VirtualBox default)" : vm.memory_size_mb.c_str());
    if (vm.job_duration != 0) {
        printf("job_duration: %f seconds (fraction done = elapsed time / job_duration)\n",
               vm.job_duration);
    } else {
        printf("job_duration: 0 (open-ended: the job ends when the guest powers off)\n");
    }
    printf("minimum_checkpoint_interval: %f seconds\n", vm.minimum_checkpoint_interval);
    // A file name is of use only without a duration. With job_duration 3600 and a name set, the
    // next branch prints the name and says that it is not used.
    if (vm.job_duration == 0 && !vm.fraction_done_filename.empty()) {
        printf("fraction_done_filename: %s (fraction done read from it)\n",
               vm.fraction_done_filename.c_str());
    } else if (!vm.fraction_done_filename.empty()) {
        printf("fraction_done_filename: %s (not used: job_duration is set)\n",
               vm.fraction_done_filename.c_str());
    } else {
        printf("fraction_done_filename: (none)\n");
    }
    printf("enable_vesk_dataformat: %s\n", yes_no(vm.enable_vesk_dataformat));
    printf("enable_network: %s\n", yes_no(vm.enable_network));
    printf("enable_shared_directory: %s\n", yes_no(vm.enable_shared_directory));
    printf("enable_floppyio: %s\n", yes_no(vm.enable_floppyio));
    printf("enable_remotedesktop: %s\n", yes_no(vm.enable_remotedesktop));
    printf("pf_guest_port: %d%s\n", vm.pf_guest_port,
           vm.pf_guest_port == 0 ? " (no port forwarding)" : "");
    printf(
        "pf_host_port: %d (not used: the host port comes from the checkpoint file or is "
        "picked free)\n",
        vm.pf_host_port);
    if (copy_to_shared.empty()) printf("copy_to_shared: (none)\n");
    // Refusal is tested before the switch, so "../x" is shown as refused even when the shared
    // directory is off. An entry printed without a remark has passed both tests.
    for (const std::string& entry : copy_to_shared) {
        const char* remark = "";
        if (!is_safe_shared_entry(entry)) {
            remark = " (refused: not a path below the shared directory)";
        } else if (!vm.enable_shared_directory) {
            remark = " (not copied: enable_shared_directory is off)";
        }
        printf("copy_to_shared: '%s'%s\n", entry.c_str(), remark);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = ".";
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            print_usage(stdout);
            return 0;
        }
        if (argv[i][0] == '-' || path != ".") {
            print_usage(stderr);
            return 2;
        }
        path = argv[i];
    }

    // Read from the job file's directory under its own name, as kelvorn
    // reads "vbox_job.xml" in its slot, so that soft links resolve alike.
    std::string directory = path;
    std::string name = JOB_FILE_NAME;
    // "a/b/job.xml" is split into "a/b" and "job.xml", and a bare "job.xml" is looked for in ".".
    // For "/job.xml" the part before the slash would be empty, hence the explicit "/". A path that
    // does not exist is split too, and its absence shows at chdir() or in the parser.
    if (!is_directory(path.c_str())) {
        size_t slash = path.rfind('/');
        if (slash == std::string::npos) {
            directory = ".";
            name = path;
        } else {
            directory = slash == 0 ? "/" : path.substr(0, slash);
            name = path.substr(slash + 1);
        }
    }
    // From here on a relative path means one below the job file's directory, so path itself must
    // not be used again.
    if (chdir(directory.c_str()) != 0) {
        fprintf(stderr, "jobcheck: can't enter directory %s\n", directory.c_str());
        return 1;
    }

    VM_CONTROLLER vm;
    std::vector<std::string> copy_to_shared;
    int r = parse_job_file(vm, copy_to_shared, name.c_str());
    if (r != 0) {
        // Flushed first, so that the parser's messages stand ahead of the verdict when both
        // streams go to one place.
        fflush(stderr);
        printf("refused: kelvorn would end the task with status %d (%s)\n", r, error_text(r));
        return 1;
    }
    // Entries are logged as refused only when the directory is on, since otherwise nothing would
    // be copied. A refused entry does not change the exit status: the job still counts as one that
    // would run.
    if (vm.enable_shared_directory) {
        for (const std::string& entry : copy_to_shared) {
            if (!is_safe_shared_entry(entry)) log_unsafe_shared_entry(entry);
        }
    }
    fflush(stderr);
    print_settings(vm, copy_to_shared);
    return 0;
}
