/*
 * Turns the program's arguments into fields of RUN_VALUES and VM_CONTROLLER, in one pass from left
 * to right; an argument that matches no option is skipped without a message.
 */
#include <cstdlib>
#include <cstring>

#include "supervisor/supervisor.h"

SUPERVISOR::SUPERVISOR() {
    init_data.reset();
}

void scan_command_line(int argc, const char* const* argv, RUN_VALUES& values, VM_CONTROLLER& vm) {
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (arg == nullptr) continue;
        // A value option as the last argument reads an empty value, which
        // converts to 0.
        const char* next = (i + 1 < argc && argv[i + 1] != nullptr) ? argv[i + 1] : "";
        if (strcmp(arg, "--trickle") == 0) {
            values.trickle_interval = atof(next);
            // Steps over the value, so that the next round does not compare it with the option
            // names.
            i++;
        } else if (strcmp(arg, "--nthreads") == 0) {
            values.thread_count = atof(next);
            i++;
        } else if (strcmp(arg, "--vmimage") == 0) {
            values.image_number = atoi(next);
            i++;
        } else if (strcmp(arg, "--register_only") == 0) {
            vm.register_only = true;
        }
    }
}
