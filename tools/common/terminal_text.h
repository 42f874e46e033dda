#pragma once

// What logs and VirtualBox print may reach a terminal through the tools:
// control bytes are shown escaped (\xNN), never passed on. That covers the C0
// controls and DEL, the C1 controls encoded in UTF-8 (U+0080-U+009F, shown
// \xc2\xNN), and raw bytes 0x80-0x9f that are no part of a whole UTF-8
// character, which a terminal reading 8-bit codes takes as C1 controls.

#include <cstdio>
#include <string>

inline std::string escape_control_bytes(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    auto escape = [&out](unsigned char c) {
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
    };
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t wanted = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
        size_t length = 1;
        while (length < wanted && i + length < text.size() &&
               (static_cast<unsigned char>(text[i + length]) & 0xc0) == 0x80)
            ++length;
        if (c < 0x20 || c == 0x7f) {
            escape(c);
        } else if (length == wanted && wanted > 1 &&
                   !(c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f)) {
            out.append(text, i, length);
        } else {
            // A C1 control, or bytes that make no whole character.
            for (size_t k = i; k < i + length; ++k) {
                unsigned char b = static_cast<unsigned char>(text[k]);
                if (b >= 0x80 && b <= 0x9f)
                    escape(b);
                else if (c == 0xc2 && k == i && length == 2)
                    escape(b);
                else
                    out += static_cast<char>(b);
            }
        }
        i += length;
    }
    return out;
}
