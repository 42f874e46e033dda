// "vbox_job.xml" through its reader, and the test that keeps copy_to_shared
// entries inside the shared directory.

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "supervisor/supervisor.h"
#include "xml/error_codes.h"

namespace {

// True when the relative path, taken component by component, climbs above
// the directory it starts from (an absolute path counts as leaving it).
bool leaves_directory(const std::string& path) {
    if (!path.empty() && path[0] == '/') return true;
    int depth = 0;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (--depth < 0) return true;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return false;
}

void check_entry(const std::string& entry) {
    if (is_safe_shared_entry(entry)) {
        fuzz_check(!leaves_directory(entry), "a safe copy_to_shared entry leaves the directory");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A first line holding <soft_link> names another file, which may be
    // missing. Links that leave the work directory (a device or pipe of this
    // machine could block the read) are not followed here.
    std::string first_line = input_text(data, size);
    first_line = first_line.substr(0, first_line.find('\n'));
    bool link = first_line.find("<soft_link>") != std::string::npos;
    if (link && first_line.find_first_of("/&") != std::string::npos) return 0;

    fuzz_work_dir();
    write_input_file(JOB_FILE_NAME, data, size);
    VM_CONTROLLER vm;
    std::vector<std::string> copy_to_shared;
    int r = parse_job_file(vm, copy_to_shared);
    fuzz_check(r == 0 || r == RC_BAD_XML || (link && r == RC_FOPEN_FAILED),
               "job file read gave an unexpected code");
    if (r == 0 && !link) {
        const char* text = reinterpret_cast<const char*>(data);
        fuzz_check(memmem(text, size, "vbox_job", 8) != nullptr, "read a job without its root");
    }
    for (const std::string& entry : copy_to_shared) check_entry(entry);
    check_entry(input_text(data, size));
    return 0;
}
