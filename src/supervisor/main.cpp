/*
 * Passes the process arguments to kelvorn_main and returns its status.
 */
#include "supervisor/supervisor.h"

int main(int argc, char** argv) {
    return kelvorn_main(argc, argv);
}
