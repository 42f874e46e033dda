#include <errno.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "os/file_utils.h"
#include "os/log_prefix.h"
#include "supervisor/supervisor.h"

void write_checkpoint_file(double elapsed_time, double cpu_time, const VM_CONTROLLER& vm) {
    char line[512];
    int n = snprintf(line, sizeof(line), "%f %f %d %d\n", elapsed_time, cpu_time, vm.pf_host_port,
                     vm.desktop_port);
    if (n < 0 || n >= static_cast<int>(sizeof(line))) return;
    // Replaced atomically: a torn file would read as a fresh start and throw
    // away the task's elapsed time and its snapshot.
    int r = write_file_atomic(CHECKPOINT_FILE_NAME, line, static_cast<size_t>(n));
    if (r != 0) {
        // The snapshot still counts; a full disk must not pass unnoticed.
        log_line(
            "WARNING: The checkpoint file could not be written (%d); the previous checkpoint is "
            "kept.",
            r);
    }
}

void read_checkpoint_file(double& elapsed_time, double& cpu_time, VM_CONTROLLER& vm) {
    elapsed_time = 0;
    cpu_time = 0;
    vm.pf_host_port = 0;
    vm.desktop_port = 0;
    // One line, never longer than the writer's buffer: a bounded read of a
    // regular file is all it takes.
    int fd = open_regular_file(CHECKPOINT_FILE_NAME);
    if (fd < 0) return;
    char line[512];
    ssize_t n;
    do {
        n = read(fd, line, sizeof(line) - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) return;
    line[n] = '\0';
    double elapsed = 0, cpu = 0;
    long long host_port = 0, desktop_port = 0;
    int converted = sscanf(line, "%lf %lf %lld %lld", &elapsed, &cpu, &host_port, &desktop_port);
    if (converted != 4) return;
    // A value no run could have written counts as not converted: it would
    // otherwise stay in the file for good.
    if (!std::isfinite(elapsed) || elapsed < 0 || !std::isfinite(cpu) || cpu < 0) return;
    if (host_port < 0 || host_port > 65535 || desktop_port < 0 || desktop_port > 65535) return;
    elapsed_time = elapsed;
    cpu_time = cpu;
    vm.pf_host_port = static_cast<int>(host_port);
    vm.desktop_port = static_cast<int>(desktop_port);
}
