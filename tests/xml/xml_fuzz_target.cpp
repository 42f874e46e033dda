// libFuzzer entry: any input must leave every scanner invariant intact.

#include <cstdio>
#include <cstdlib>

#include "scanner_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error = exercise_scanner(data, size);
    if (!error.empty()) {
        fprintf(stderr, "scanner invariant broken: %s\n", error.c_str());
        abort();
    }
    return 0;
}
