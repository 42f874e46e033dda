#pragma once

// What logs and VirtualBox print may reach a terminal through the tools:
// control bytes are shown escaped (\xNN), never passed on.

#include <cstdio>
#include <string>

inline std::string escape_control_bytes(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}
