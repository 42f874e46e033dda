/*
 * Runs one byte string through the scanner's readers and reports the first broken rule as text, or
 * an empty string. The bytes go into a temporary file; read_items loops over the items and tries
 * the matchers on them, and use_line_helpers runs afterwards only if that found nothing. Guard
 * bytes behind the output buffers reveal writes past the size that was passed.
 */
#include "scanner_exercise.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xml/mio_stream.h"
#include "xml/xml_scanner.h"

namespace {

constexpr char kGuard = 'G';
constexpr size_t kGuardBytes = 16;

// A text buffer of `size` bytes followed by guard bytes.
struct Guarded {
    // The size may be at most 256, since intact() reads kGuardBytes beyond it inside the fixed
    // array.
    explicit Guarded(size_t size) : size(size) { memset(bytes, kGuard, sizeof bytes); }
    bool intact() const {
        for (size_t i = size; i < size + kGuardBytes; i++) {
            if (bytes[i] != kGuard) return false;
        }
        return true;
    }
    size_t size;
    char bytes[256 + kGuardBytes];
};

FILE* open_bytes(const uint8_t* data, size_t size) {
    FILE* f = tmpfile();
    if (!f) return nullptr;
    fwrite(data, 1, size, f);
    rewind(f);
    return f;
}

std::string read_items(const uint8_t* data, size_t size) {
    FILE* f = open_bytes(data, size);
    if (!f) return "tmpfile() failed";
    MIO_STREAM stream(f);
    XML_SCANNER xp(stream);
    std::string error;
    size_t items = 0;
    char attrs[64 + kGuardBytes];
    memset(attrs, kGuard, sizeof attrs);
    xp.expect_root("r");
    while (!xp.next_tag(attrs, 64)) {
        // An item takes at least one input byte, so a higher count means the scanner returns items
        // without moving on. The check also bounds the loop.
        if (++items > size) {
            error = "more items than bytes";
            break;
        }
        if (strlen(xp.current_tag) > XML_KEPT_TAG_LENGTH) {
            error = "current_tag longer than kept";
            break;
        }
        // attrs[64] is the first byte beyond the 64 passed to next_tag, and the terminator must
        // lie before it.
        if (memchr(attrs, '\0', 64) == nullptr || attrs[64] != kGuard) {
            error = "attribute buffer overrun";
            break;
        }
        int i;
        unsigned long long u;
        double d;
        bool b;
        std::string s;
        // Odd items get 8 bytes and even ones 256, so the text matcher meets both a tight and a
        // roomy buffer.
        Guarded text(items % 2 ? 8 : 256);
        if (xp.match_int("i", i) || xp.match_ulonglong("u", u) || xp.match_double("d", d) ||
            xp.match_bool("b", b) || xp.match_string("s", s)) {
            continue;
        }
        bool matched = xp.match_text("t", text.bytes, text.size);
        if (!text.intact()) {
            error = "match_text wrote past its buffer";
            break;
        }
        // An element that no matcher took is passed over whole, so the loop goes on behind it.
        if (!matched && xp.current_is_tag) xp.skip_element(xp.current_tag, false, "fuzz");
    }
    fclose(f);
    return error;
}

std::string use_line_helpers(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // the helpers take NUL-terminated texts
    Guarded out(8);
    bool flag;
    find_text_value(text.c_str(), "<t>", out.bytes, out.size);
    if (!out.intact()) return "find_text_value wrote past its buffer";
    find_attribute_value(text.c_str(), "name", out.bytes, out.size);
    if (!out.intact()) return "find_attribute_value wrote past its buffer";
    find_bool_value(text.c_str(), "b", flag);

    FILE* f = open_bytes(data, size);
    if (!f) return "tmpfile() failed";
    char* block = nullptr;
    if (read_element_block(f, "t", &block) == 0) {
        if (strncmp(block, "<t>\n", 4) != 0) return "element block without its start tag";
        free(block);
    }
    fclose(f);
    return "";
}

}  // namespace

std::string exercise_scanner(const uint8_t* data, size_t size) {
    std::string error = read_items(data, size);
    if (error.empty()) error = use_line_helpers(data, size);
    return error;
}
