#pragma once

#include <fstream>
#include <sstream>
#include <string>

// The whole text of the file at path, or "<missing>" when it cannot be
// opened: tests compare it with what they expect either way.
inline std::string read_file_or_missing(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
