#pragma once

#include <string>

// Quotes for the shell, as one literal word: 'text', with ' written as '\''.
// Every path a test puts into a shell line goes through it: checkouts and
// temporary directories may have spaces or quotes in their names.
inline std::string shell_word(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}
