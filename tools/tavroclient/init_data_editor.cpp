/*
 * Edits the direct children of an init-data document's root as plain text, and replaces files
 * through a rename. No tree is built: read_tag reads one markup item at a time, and
 * find_top_element and find_root_end count nesting depth over those items. apply_init_edits works
 * on a copy and applies the edits in order; each one rescans the document and thus sees what the
 * earlier ones did.
 */
#include "init_data_editor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == ':';
}

// One markup item of the document.
struct Tag {
    enum Kind { open, close, empty, other } kind = other;
    std::string name;
    size_t begin = 0;
    size_t end = 0;  // one past '>'
};

// Reads the markup item starting at doc[pos] == '<'. Returns false when the
// document ends inside it.
bool read_tag(const std::string& doc, size_t pos, Tag* tag) {
    tag->begin = pos;
    tag->name.clear();
    auto skip_to = [&](const char* terminator) {
        size_t found = doc.find(terminator, pos);
        if (found == std::string::npos) return false;
        tag->end = found + strlen(terminator);
        tag->kind = Tag::other;
        return true;
    };
    // The general "<!" test has to come after the two longer ones: tried first, it would end a
    // comment or CDATA section at the first '>' inside it.
    if (doc.compare(pos, 4, "<!--") == 0) return skip_to("-->");
    if (doc.compare(pos, 9, "<![CDATA[") == 0) return skip_to("]]>");
    if (doc.compare(pos, 2, "<?") == 0) return skip_to("?>");
    if (doc.compare(pos, 2, "<!") == 0) return skip_to(">");
    size_t i = pos + 1;
    bool closing = i < doc.size() && doc[i] == '/';
    if (closing) ++i;
    size_t name_start = i;
    while (i < doc.size() && is_name_char(doc[i])) ++i;
    tag->name = doc.substr(name_start, i - name_start);
    size_t gt = doc.find('>', i);
    if (gt == std::string::npos) return false;
    tag->end = gt + 1;
    if (closing)
        tag->kind = Tag::close;
    else if (gt > pos && doc[gt - 1] == '/')
        tag->kind = Tag::empty;
    else
        tag->kind = Tag::open;
    return true;
}

// Position of the root's end tag, or npos.
size_t find_root_end(const std::string& doc) {
    int depth = 0;
    size_t pos = 0;
    Tag tag;
    while ((pos = doc.find('<', pos)) != std::string::npos) {
        if (!read_tag(doc, pos, &tag)) return std::string::npos;
        if (tag.kind == Tag::open) {
            ++depth;
        } else if (tag.kind == Tag::close) {
            // The root's own close tag brings the depth from 1 back to 0. A root written as an
            // empty element never raises it, so such a document gives npos.
            if (--depth == 0) return tag.begin;
        }
        pos = tag.end;
    }
    return std::string::npos;
}

}  // namespace

bool find_top_element(const std::string& doc, const std::string& name, ElementSpan* span) {
    int depth = 0;
    size_t pos = 0;
    Tag tag;
    size_t element_begin = std::string::npos;
    while ((pos = doc.find('<', pos)) != std::string::npos) {
        if (!read_tag(doc, pos, &tag)) return false;
        pos = tag.end;
        if (tag.kind == Tag::open) {
            // Tested before the increment, so depth 1 means a direct child of the root; an element
            // of the same name deeper down is passed over.
            if (depth == 1 && tag.name == name) element_begin = tag.begin;
            ++depth;
        } else if (tag.kind == Tag::close) {
            --depth;
            // The end is found by depth, not by name: the first close tag that returns to depth 1
            // belongs to the remembered element.
            if (depth == 1 && element_begin != std::string::npos) {
                span->begin = element_begin;
                span->end = tag.end;
                return true;
            }
            if (depth <= 0) return false;
        } else if (tag.kind == Tag::empty && depth == 1 && tag.name == name) {
            span->begin = tag.begin;
            span->end = tag.end;
            return true;
        }
    }
    return false;
}

void apply_init_edit(std::string* doc, const InitDataEdit& edit) {
    std::string element;
    // A value gets its tags here, while a block must bring its own. For remove the element stays
    // empty, so the replace below deletes.
    if (edit.kind == InitDataEdit::set_value)
        element = "<" + edit.name + ">" + edit.text + "</" + edit.name + ">";
    else if (edit.kind == InitDataEdit::set_block)
        element = edit.text;
    // A block file normally ends with a newline; the line structure around the
    // element is kept by the surrounding text.
    while (!element.empty() && (element.back() == '\n' || element.back() == '\r'))
        element.pop_back();

    ElementSpan span;
    if (find_top_element(*doc, edit.name, &span)) {
        size_t end = span.end;
        // Takes the line break along, or removing an element on its own line would leave an empty
        // line.
        if (edit.kind == InitDataEdit::remove && end < doc->size() && (*doc)[end] == '\n') ++end;
        doc->replace(span.begin, end - span.begin, element);
        return;
    }
    if (edit.kind == InitDataEdit::remove) return;
    size_t root_end = find_root_end(*doc);
    // No root end was found, as in an empty document, so the element is appended on a line of its
    // own.
    if (root_end == std::string::npos) {
        if (!doc->empty() && doc->back() != '\n') *doc += "\n";
        *doc += element + "\n";
        return;
    }
    std::string insertion = element + "\n";
    // With the root's tags on one line, the new element still gets its own line between them.
    if (root_end > 0 && (*doc)[root_end - 1] != '\n') insertion = "\n" + insertion;
    doc->insert(root_end, insertion);
}

std::string apply_init_edits(const std::string& doc, const std::vector<InitDataEdit>& edits) {
    std::string out = doc;
    for (const InitDataEdit& edit : edits) apply_init_edit(&out, edit);
    return out;
}

// The temporary file sits beside the target, so the rename swaps it in whole and a reader finds
// either the old content or the new. On failure the target is untouched. The temporary name is
// fixed, so two writers for one path must not run at once.
int replace_file_atomically(const std::string& path, const std::string& content) {
    std::string temp = path + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "tavroclient: can't create %s: %s\n", temp.c_str(), strerror(errno));
        return -1;
    }
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fprintf(stderr, "tavroclient: can't write %s: %s\n", temp.c_str(), strerror(errno));
            close(fd);
            unlink(temp.c_str());
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    // The data is synced before the rename, so a crash can't leave the target name on a
    // half-written file. close() runs even when fsync() failed, to release the descriptor.
    int synced = fsync(fd);
    int closed = close(fd);
    if (synced != 0 || closed != 0) {
        fprintf(stderr, "tavroclient: can't sync %s: %s\n", temp.c_str(), strerror(errno));
        unlink(temp.c_str());
        return -1;
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        fprintf(stderr, "tavroclient: can't rename %s: %s\n", temp.c_str(), strerror(errno));
        unlink(temp.c_str());
        return -1;
    }
    return 0;
}
