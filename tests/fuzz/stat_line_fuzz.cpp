// The "/proc" stat-line parser: any record, however mangled, parses or is
// refused without reading past its end, and a parse keeps what it read.

#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "os/process_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly the input's bytes, so a read past its NUL is caught.
    std::string text = input_text(data, size);
    char* line = static_cast<char*>(malloc(text.size() + 1));
    memcpy(line, text.c_str(), text.size() + 1);

    PROCESS_ENTRY entry;
    entry.children = {7, 9};
    entry.visited = true;
    int r = parse_stat_line(entry, line);
    fuzz_check(r == 0 || r == 1, "result neither 0 nor 1");
    if (r == 0) {
        fuzz_check(entry.children.empty() && !entry.visited, "a parsed entry kept old links");
        fuzz_check(entry.user_seconds >= 0 && entry.kernel_seconds >= 0,
                   "negative CPU time from a parsed record");
        fuzz_check(strchr(line, '(') != nullptr && strchr(line, ')') != nullptr,
                   "parsed a record without a command name");
    } else {
        fuzz_check(entry.children.size() == 2 && entry.visited, "a refused record changed entry");
    }

    PROCESS_TABLE table;
    if (r == 0) table.emplace(entry.id, entry);
    PROCESS_ENTRY parent;
    parent.id = entry.parent_id;
    table.emplace(parent.id, parent);
    link_children(table);
    free(line);
    return 0;
}
