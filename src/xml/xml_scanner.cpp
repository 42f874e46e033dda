#include "xml/xml_scanner.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "xml/error_codes.h"

namespace {

// ASCII white space as isspace() sees it in the C locale; bytes of 128 or more
// never count.
inline bool is_xml_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// strcmp(a, b) == 0, deciding most mismatches on the first character without
// a call: every record reader tries each tag against dozens of names.
inline bool same_name(const char* a, const char* b) {
    return a[0] == b[0] && strcmp(a, b) == 0;
}

// True when text is "/" followed by name.
bool is_end_tag_of(const char* text, const char* name) {
    return text[0] == '/' && strcmp(text + 1, name) == 0;
}

// True when text is name followed by a single '/'.
bool is_empty_element_of(const char* text, const char* name) {
    while (*name != '\0' && *text == *name) {
        text++;
        name++;
    }
    return *name == '\0' && text[0] == '/' && text[1] == '\0';
}

// Trims the text of length len in place; returns the new length.
size_t trim_span(char* buf, size_t len) {
    size_t start = 0;
    while (start < len && static_cast<unsigned char>(buf[start]) < 128 &&
           is_xml_space(buf[start])) {
        start++;
    }
    size_t end = len;
    while (end > start && static_cast<unsigned char>(buf[end - 1]) < 128 &&
           is_xml_space(buf[end - 1])) {
        end--;
    }
    if (start > 0) memmove(buf, buf + start, end - start);
    buf[end - start] = '\0';
    return end - start;
}

bool convert_int(const char* text, int& value) {
    char* end;
    errno = 0;
    long v = strtol(text, &end, 0);
    if (errno != 0 || *end != '\0') return false;
        // Where long is wider than int, a value that does not fit is out of range
        // just as strtol reports it where the two are the same width.
#if LONG_MAX > INT_MAX
    if (v < INT_MIN || v > INT_MAX) return false;
#endif
    value = static_cast<int>(v);
    return true;
}

bool convert_ulonglong(const char* text, unsigned long long& value) {
    char* end;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0') return false;
    value = v;
    return true;
}

bool convert_double(const char* text, double& value) {
    char* end;
    errno = 0;
    double v = strtod(text, &end);
    if (errno != 0 || *end != '\0') return false;
    value = v;
    return true;
}

// Reads the end tag of element `name`; true when it is the next item.
bool read_end_tag(XML_SCANNER& xp, const char* name) {
    char buf[XML_TOKEN_SIZE];
    bool is_tag;
    if (xp.next_token(buf, sizeof buf, is_tag)) return false;
    return is_tag && is_end_tag_of(buf, name);
}

// The procedure shared by the numeric matchers. The result is written only on
// success; an empty element gives 0.
template <typename T, typename Convert>
bool match_number(XML_SCANNER& xp, const char* name, T& out, Convert convert) {
    if (!same_name(xp.current_tag, name)) return false;
    char buf[XML_TOKEN_SIZE];
    bool is_tag;
    if (xp.next_token(buf, sizeof buf, is_tag)) return false;
    if (is_tag) {
        if (!is_end_tag_of(buf, name)) return false;
        out = 0;
        return true;
    }
    T value;
    if (!convert(buf, value)) return false;
    if (!read_end_tag(xp, name)) return false;
    out = value;
    return true;
}

}  // namespace

XML_SCANNER::XML_SCANNER(MIO_STREAM& s) : current_is_tag(false), stream(s) {
    current_tag[0] = '\0';
}

inline int XML_SCANNER::read_char() {
    if (input_ended) return EOF;
    int c = stream.read_char();
    if (c == EOF || c == 0) {
        input_ended = true;
        return EOF;
    }
    return c;
}

int XML_SCANNER::skip_comment() {
    // A window of at most 33 characters: enough to see "-->" after every
    // character, whatever the comment's length.
    char window[XML_TOKEN_SIZE];
    size_t n = 0;
    for (;;) {
        int c = read_char();
        if (c == EOF) return SCAN_END;
        window[n++] = static_cast<char>(c);
        if (n >= 3 && memcmp(window + n - 3, "-->", 3) == 0) return SCAN_COMMENT;
        if (n > 32) {
            memmove(window, window + 16, n - 16);
            n -= 16;
        }
    }
}

int XML_SCANNER::read_cdata(char* buf, size_t n) {
    // Characters beyond the room are dropped, so the closing "]]>" is tracked
    // apart from the stored text.
    size_t stored = 0;
    size_t total = 0;
    int prev1 = 0, prev2 = 0;
    for (;;) {
        int c = read_char();
        if (c == EOF) {
            if (n > 0) buf[stored] = '\0';
            return SCAN_END;
        }
        total++;
        if (stored + 1 < n) buf[stored++] = static_cast<char>(c);
        if (c == '>' && prev1 == ']' && prev2 == ']') {
            size_t contents = total - 3;
            item_length = contents < stored ? contents : stored;
            buf[item_length] = '\0';
            return SCAN_CDATA;
        }
        prev2 = prev1;
        prev1 = c;
    }
}

// Takes characters straight from the stream's buffer, its position kept in
// locals, so that the stores into the caller's buffer do not force a reload
// of the FILE's pointers for every character. Returns the same characters
// (and EOF at a NUL, which ends the input) as read_char; sync() hands the
// position back before anything else touches the stream.
class XML_SCANNER::SpanReader {
  public:
    explicit SpanReader(XML_SCANNER& xp) : xp_(xp) {}
    ~SpanReader() { sync(); }
    int next() {
        if (p_ < e_) {
            unsigned char c = static_cast<unsigned char>(*p_++);
            if (c != 0) return c;
            sync();  // the NUL is taken, as read_char takes it
            xp_.input_ended = true;
            return EOF;
        }
        sync();
        int c = xp_.read_char();
        if (c != EOF) xp_.stream.buffered(p_, e_);
        return c;
    }
    void sync() {
        if (p_) xp_.stream.take_until(p_);
        p_ = e_ = nullptr;
    }
    // Takes buffered characters for as long as take(c) accepts them.
    template <typename Take>
    void take_run(Take take) {
        const char* p = p_;
        const char* e = e_;
        while (p < e && take(*p)) ++p;
        p_ = p;
    }

  private:
    XML_SCANNER& xp_;
    const char* p_ = nullptr;
    const char* e_ = nullptr;
};

int XML_SCANNER::scan_tag(char* buf, size_t len, char* attrs, size_t attrs_len) {
    bool seen_space = false;
    size_t nread = 0;
    size_t stored = 0;
    size_t attrs_stored = 0;
    if (attrs && attrs_len > 0) attrs[0] = '\0';
    SpanReader in(*this);
    for (;;) {
        // Runs of plain characters straight from the buffer, once the first
        // character shows that this is no comment or CDATA section (or they
        // are past): each goes exactly where the loop below would put it.
        if (nread > 8 || (stored > 0 && buf[0] != '!')) {
            if (!seen_space) {
                in.take_run([&](char ch) {
                    if (ch == '>' || ch == '\0' || is_xml_space(ch) || stored + 1 >= len) {
                        return false;
                    }
                    buf[stored++] = ch;
                    nread++;
                    return true;
                });
            } else {
                in.take_run([&](char ch) {
                    if (ch == '>' || ch == '/' || ch == '\0') return false;
                    if (attrs && attrs_stored + 1 < attrs_len) attrs[attrs_stored++] = ch;
                    nread++;
                    return true;
                });
            }
        }
        int c = in.next();
        if (c == EOF) {
            buf[stored] = '\0';
            return SCAN_END;
        }
        nread++;
        if (c == '>') {
            buf[stored] = '\0';
            item_length = stored;
            if (attrs && attrs_len > 0) attrs[attrs_stored] = '\0';
            return SCAN_TAG;
        }
        bool store = false;
        if (c == '/') {
            store = true;
        } else if (is_xml_space(c)) {
            if (seen_space && attrs && attrs_stored + 1 < attrs_len) {
                attrs[attrs_stored++] = static_cast<char>(c);
            }
            seen_space = true;
        } else if (seen_space) {
            if (attrs && attrs_stored + 1 < attrs_len) attrs[attrs_stored++] = static_cast<char>(c);
        } else {
            store = true;
        }
        if (store) {
            if (stored + 1 >= len) {
                buf[stored] = '\0';
                return SCAN_OVERFLOW;
            }
            buf[stored++] = static_cast<char>(c);
        }
        if (nread == 3 && stored >= 3 && memcmp(buf, "!--", 3) == 0) {
            buf[stored] = '\0';
            in.sync();
            return skip_comment();
        }
        if (nread == 8 && stored >= 8 && memcmp(buf, "![CDATA[", 8) == 0) {
            in.sync();
            return read_cdata(buf, len - stored);
        }
    }
}

int XML_SCANNER::scan_text(char* buf, size_t len) {
    size_t stored = 1;
    SpanReader in(*this);
    for (;;) {
        int c = in.next();
        if (c == EOF) {
            buf[stored] = '\0';
            return SCAN_END;
        }
        if (c == '<') {
            in.sync();
            stream.unread_char(c);
            buf[stored] = '\0';
            item_length = stored;
            return SCAN_TEXT;
        }
        if (stored + 1 >= len) {
            buf[stored] = '\0';
            return SCAN_OVERFLOW;
        }
        buf[stored++] = static_cast<char>(c);
    }
}

// Skips white space and comments, then reads one tag, text run or CDATA
// section into buf, untrimmed. Returns its scan result (never SCAN_COMMENT).
int XML_SCANNER::read_item(char* buf, size_t len, char* attrs, size_t attrs_len) {
    if (len == 0) return SCAN_OVERFLOW;
    for (;;) {
        int c;
        {
            SpanReader in(*this);
            do {
                c = in.next();
                if (c == EOF) {
                    buf[0] = '\0';
                    return SCAN_END;
                }
            } while (is_xml_space(c));
        }
        if (c != '<') {
            if (len < 2) {
                buf[0] = '\0';
                return SCAN_OVERFLOW;
            }
            buf[0] = static_cast<char>(c);
            return scan_text(buf, len);
        }
        int r = scan_tag(buf, len, attrs, attrs_len);
        if (r != SCAN_COMMENT) return r;
    }
}

bool XML_SCANNER::next_token(char* buf, size_t len, bool& is_tag, char* attrs, size_t attrs_len) {
    if (attrs && attrs_len > 0) attrs[0] = '\0';
    int r = read_item(buf, len, attrs, attrs_len);
    if (r == SCAN_END || r == SCAN_OVERFLOW) return true;
    item_length = trim_span(buf, item_length);
    is_tag = r == SCAN_TAG;
    return false;
}

bool XML_SCANNER::next_tag(char* attrs, size_t attrs_len) {
    if (next_token(current_tag, sizeof current_tag, current_is_tag, attrs, attrs_len)) return true;
    if (item_length > XML_KEPT_TAG_LENGTH) current_tag[XML_KEPT_TAG_LENGTH] = '\0';
    return false;
}

bool XML_SCANNER::expect_root(const char* name) {
    char buf[XML_TOKEN_SIZE];
    bool is_tag;
    if (next_token(buf, sizeof buf, is_tag) || !is_tag) return false;
    if (strstr(buf, "?xml")) {
        if (next_token(buf, sizeof buf, is_tag) || !is_tag) return false;
    }
    return strcmp(buf, name) == 0;
}

bool XML_SCANNER::match_text(const char* name, char* buf, size_t len) {
    if (current_tag[0] != '\0' && is_empty_element_of(current_tag, name)) {
        if (len > 0) buf[0] = '\0';
        return true;
    }
    if (!same_name(current_tag, name)) return false;
    if (len == 0) return false;
    int r = read_item(buf, len, nullptr, 0);
    // An overflow leaves the characters copied so far, raw and terminated.
    if (r == SCAN_END || r == SCAN_OVERFLOW) return false;
    trim_span(buf, item_length);
    if (r == SCAN_TAG) {
        if (!is_end_tag_of(buf, name)) return false;
        buf[0] = '\0';
        return true;
    }
    if (!read_end_tag(*this, name)) return false;
    if (r != SCAN_CDATA) unescape_xml_text(buf);
    return true;
}

bool XML_SCANNER::match_string(const char* name, std::string& out) {
    if (current_tag[0] != '\0' && is_empty_element_of(current_tag, name)) {
        out.clear();
        return true;
    }
    if (!same_name(current_tag, name)) return false;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[XML_STRING_SIZE]);
    if (!buf) return false;
    if (!match_text(name, buf.get(), XML_STRING_SIZE)) return false;
    out.assign(buf.get());
    return true;
}

bool XML_SCANNER::match_int(const char* name, int& out) {
    return match_number(*this, name, out, convert_int);
}

bool XML_SCANNER::match_ulonglong(const char* name, unsigned long long& out) {
    return match_number(*this, name, out, convert_ulonglong);
}

bool XML_SCANNER::match_double(const char* name, double& out) {
    return match_number(*this, name, out, convert_double);
}

bool XML_SCANNER::match_bool(const char* name, bool& out) {
    if (is_empty_element_of(current_tag, name)) {
        out = true;
        return true;
    }
    if (!same_name(current_tag, name)) return false;
    char buf[XML_TOKEN_SIZE];
    bool is_tag;
    if (next_token(buf, sizeof buf, is_tag) || is_tag) return false;
    char* end;
    long v = strtol(buf, &end, 0);
    if (*end != '\0') return false;
    if (!read_end_tag(*this, name)) return false;
    out = v != 0;
    return true;
}

void XML_SCANNER::skip_element(const char* tag, bool verbose, const char* where) {
    if (verbose) fprintf(stderr, "Unrecognized XML tag '<%s>' in %s; skipping\n", tag, where);
    if (strchr(tag, '/')) return;

    // The elements still open, innermost last, each name NUL-terminated in one
    // string: skipping nests as deep as the input does without using the stack.
    std::string open_names(tag, strlen(tag) + 1);
    std::vector<size_t> starts(1, 0);
    char buf[XML_TOKEN_SIZE];
    for (;;) {
        int c = read_char();
        if (c == EOF) return;
        if (c != '<') continue;
        int r = scan_tag(buf, sizeof buf, nullptr, 0);
        if (r == SCAN_END) return;
        // An overflowing tag's remaining characters are read as ordinary text;
        // comments and CDATA sections are discarded.
        if (r != SCAN_TAG) continue;
        if (is_end_tag_of(buf, open_names.c_str() + starts.back())) {
            open_names.resize(starts.back());
            starts.pop_back();
            if (starts.empty()) return;
        } else if (!strchr(buf, '/')) {
            starts.push_back(open_names.size());
            open_names.append(buf, strlen(buf) + 1);
        }
    }
}

void unescape_xml_text(char* buf) {
    char* in = buf;
    char* out = buf;
    while (*in) {
        if (*in != '&') {
            *out++ = *in++;
            continue;
        }
        if (strncmp(in, "&lt;", 4) == 0) {
            *out++ = '<';
            in += 4;
        } else if (strncmp(in, "&gt;", 4) == 0) {
            *out++ = '>';
            in += 4;
        } else if (strncmp(in, "&quot;", 6) == 0) {
            *out++ = '"';
            in += 6;
        } else if (strncmp(in, "&apos;", 6) == 0) {
            *out++ = '\'';
            in += 6;
        } else if (strncmp(in, "&amp;", 5) == 0) {
            *out++ = '&';
            in += 5;
        } else if (strncmp(in, "&#", 2) == 0) {
            char* digits_end;
            long v = strtol(in + 2, &digits_end, 10);
            *out++ = static_cast<char>(
                static_cast<unsigned char>(static_cast<unsigned long>(v) & 0xffu));
            const char* semicolon = strchr(in + 2, ';');
            in = semicolon ? const_cast<char*>(semicolon) + 1 : digits_end;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
}

void trim_whitespace(char* buf) {
    trim_span(buf, strlen(buf));
}

bool find_text_value(const char* text, const char* start_tag, char* out, size_t len) {
    const char* p = strstr(text, start_tag);
    if (!p) return false;
    p = strchr(p, '>');
    if (!p) return false;
    p++;
    const char* q = strchr(p, '<');
    if (!q) return false;
    if (len == 0) return true;
    size_t n = static_cast<size_t>(q - p);
    if (n > len - 1) n = len - 1;
    memcpy(out, p, n);
    out[n] = '\0';
    trim_whitespace(out);
    unescape_xml_text(out);
    return true;
}

bool find_bool_value(const char* text, const char* name, bool& out) {
    if (!strstr(text, name)) return false;
    std::string tag = std::string("<") + name;
    if (strstr(text, (tag + "/>").c_str()) || strstr(text, (tag + " />").c_str())) {
        out = true;
        return true;
    }
    tag += '>';
    const char* p = strstr(text, tag.c_str());
    if (!p) return false;
    errno = 0;
    long v = strtol(p + tag.size(), nullptr, 0);
    if (errno != 0) return false;
    out = v != 0;
    return true;
}

void find_attribute_value(const char* text, const char* name, char* out, size_t len) {
    if (len > 0) out[0] = '\0';
    const char* p = strstr(text, name);
    if (!p) return;
    const char* open = strchr(p, '"');
    if (!open) return;
    const char* close = strchr(open + 1, '"');
    if (!close || len == 0) return;
    size_t n = static_cast<size_t>(close - open - 1);
    if (n > len - 1) n = len - 1;
    memcpy(out, open + 1, n);
    out[n] = '\0';
}

int append_alloc(char** text, const char* more) {
    size_t old_len = *text ? strlen(*text) : 0;
    size_t more_len = strlen(more);
    char* grown = static_cast<char*>(realloc(*text, old_len + more_len + 1));
    if (!grown) return RC_MALLOC_FAILED;
    memcpy(grown + old_len, more, more_len + 1);
    *text = grown;
    return 0;
}

int read_element_block(FILE* f, const char* name, char** out) {
    std::string start_tag = std::string("<") + name + ">\n";
    std::string end_tag = std::string("</") + name + ">";
    char* text = nullptr;
    int rc = append_alloc(&text, start_tag.c_str());
    if (rc) return rc;
    // Lines come in pieces of at most 255 characters, each tested on its own.
    char line[XML_LINE_SIZE];
    while (fgets(line, sizeof line, f)) {
        if (strstr(line, end_tag.c_str())) {
            rc = append_alloc(&text, (end_tag + "\n").c_str());
            if (rc) {
                free(text);
                return rc;
            }
            *out = text;
            return 0;
        }
        rc = append_alloc(&text, line);
        if (rc) {
            free(text);
            return rc;
        }
    }
    free(text);
    return RC_BAD_XML;
}
