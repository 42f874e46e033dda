#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "xml/mio_stream.h"

// Results of scanning one item; internal to the scanner but visible for tests.
enum {
    SCAN_COMMENT = 1,   // a comment was skipped; read again
    SCAN_END = 2,       // end of input, also inside an item
    SCAN_CDATA = 3,     // a CDATA section, returned as text
    SCAN_TAG = 4,       // a tag
    SCAN_TEXT = 5,      // a run of text
    SCAN_OVERFLOW = 6,  // the item did not fit the buffer
};

// Capacities, each counting the terminating NUL.
constexpr size_t XML_TAG_SIZE = 4096;        // current_tag
constexpr size_t XML_KEPT_TAG_LENGTH = 246;  // next_tag cuts longer items to this
constexpr size_t XML_TOKEN_SIZE = 256;       // value and end tag of one element
constexpr size_t XML_STRING_SIZE = 0x40000;  // match_string's temporary buffer
constexpr size_t XML_LINE_SIZE = 256;        // one line of the line-oriented helpers

// Reads one XML document item by item (a tag or a run of text) from a stream,
// one character at a time with at most one character pushed back. Attributes
// are dropped from tag texts (available raw on request), comments are skipped,
// CDATA comes back as text; no validation, namespaces or tree.
//
// Tag texts: <name a='v'> gives "name", </name> "/name", <name/> and <name />
// "name/", <?xml ...?> "?xml"; every '/' inside a tag is kept.
struct XML_SCANNER {
    char current_tag[XML_TAG_SIZE];
    bool current_is_tag;
    MIO_STREAM& stream;

    explicit XML_SCANNER(MIO_STREAM& s);
    XML_SCANNER(const XML_SCANNER&) = delete;
    XML_SCANNER& operator=(const XML_SCANNER&) = delete;

    // Reads the next tag or text into buf (at most len-1 characters) and, when
    // attrs is given, a tag's attribute text into attrs (at most attrs_len-1).
    // Returns true when the document ended (end of input or overflow), false
    // when an item was read.
    bool next_token(char* buf, size_t len, bool& is_tag, char* attrs = nullptr,
                    size_t attrs_len = 0);

    // next_token into current_tag; an item longer than 246 characters is cut.
    // Returns true when the document ended.
    bool next_tag(char* attrs = nullptr, size_t attrs_len = 0);

    // Reads the start of a document (an optional <?xml ...?> declaration, any
    // comments); true when its root tag is `name`. current_tag is not changed.
    bool expect_root(const char* name);

    // Matchers: false without reading anything when current_tag is not the
    // element `name`; when it is, they read the element's contents and its end
    // tag, and return false (element partly consumed) when those don't fit.
    bool match_text(const char* name, char* buf, size_t len);
    bool match_string(const char* name, std::string& out);
    bool match_int(const char* name, int& out);
    bool match_ulonglong(const char* name, unsigned long long& out);
    bool match_double(const char* name, double& out);
    bool match_bool(const char* name, bool& out);

    // Consumes the rest of the element whose start tag `tag` was just read,
    // nested elements included. With verbose, says so on stderr first.
    void skip_element(const char* tag, bool verbose, const char* where);

  private:
    bool input_ended = false;  // a NUL or the file's end was read: stays ended
    size_t item_length = 0;    // length of the item last scanned, saves a strlen

    int read_char();
    class SpanReader;
    int read_item(char* buf, size_t len, char* attrs, size_t attrs_len);
    int scan_tag(char* buf, size_t len, char* attrs, size_t attrs_len);
    int skip_comment();
    int read_cdata(char* buf, size_t n);
    int scan_text(char* buf, size_t len);
};

// Decodes &lt; &gt; &quot; &apos; &amp; and &#<decimal>; in place.
void unescape_xml_text(char* buf);

// Removes leading and trailing ASCII white space in place.
void trim_whitespace(char* buf);

// Line-oriented helpers over text already in memory or the lines of a file.

// start_tag is a complete start tag such as "<tavro_dir>". Puts the text after
// its first occurrence up to the next '<' into out (cut to len-1 characters,
// trimmed, entities decoded). True if found and a '<' follows.
bool find_text_value(const char* text, const char* start_tag, char* out, size_t len);

// Finds <name/>, <name /> (true) or <name>number (non-zero is true) in text.
// True if a value was found.
bool find_bool_value(const char* text, const char* name, bool& out);

// out = the text between the first two double quotes after `name` (at most
// len-1 characters), or empty.
void find_attribute_value(const char* text, const char* name, char* out, size_t len);

// Grows the malloc'ed text *text (which may be null) and appends more.
// 0 or RC_MALLOC_FAILED (then *text is unchanged).
int append_alloc(char** text, const char* more);

// Reads lines of f up to the one holding "</name>" and gives, in *out (the
// caller frees it), "<name>\n", those lines, then "</name>\n".
// 0, RC_MALLOC_FAILED, or RC_BAD_XML at end of input (then *out is untouched).
int read_element_block(FILE* f, const char* name, char** out);
