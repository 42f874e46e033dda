#pragma once

#include <string>
#include <vector>

// Edits the text of an "init_data.xml" document without parsing it whole:
// only the direct children of the root element are looked at, so elements of
// the same name nested deeper (inside <global_preferences>, <host_info>, ...)
// are never touched.

struct InitDataEdit {
    enum Kind { set_value, set_block, remove };
    Kind kind = set_value;
    std::string name;
    // set_value: the element's content, written as given (raw XML);
    // set_block: the complete replacement text of the element.
    std::string text;
};

// Where a direct child of the root lies: [begin, end) covers its start tag
// through its end tag (or the self-closing tag).
struct ElementSpan {
    size_t begin = 0;
    size_t end = 0;
};

// Finds the first direct child of the root with the given name.
bool find_top_element(const std::string& doc, const std::string& name, ElementSpan* span);

// Applies one edit. A replaced or removed element is found with
// find_top_element; a new one goes on its own line just before the root's end
// tag, or at the end of the text when the document has no end tag.
void apply_init_edit(std::string* doc, const InitDataEdit& edit);

// Applies edits in order.
std::string apply_init_edits(const std::string& doc, const std::vector<InitDataEdit>& edits);

// Replaces a file atomically: writes a temporary file next to it, syncs it and
// renames it over the target. Returns 0 or -1 (message on standard error).
int replace_file_atomically(const std::string& path, const std::string& content);
