#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Runs arbitrary bytes through every reader of the scanner: the item loop,
// expect_root, each matcher and skip_element, and the line-oriented helpers.
// Returns an empty string when every invariant held, else what broke: an item
// longer than its buffer, a write past a matcher's buffer, more items than
// bytes.
std::string exercise_scanner(const uint8_t* data, size_t size);
