// The command runner's reading of a tool's printed text: the result code it
// derives, and the shell quoting of every value it passes on.

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "vm/vm_controller.h"

namespace {

// The tool's own error lines of the output, in order.
std::vector<std::string> error_lines(const std::string& output) {
    // A last line without a newline is kept too: its end becomes output.size(), and start then
    // passes the size and ends the loop.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        // The prefix is 18 characters long. A shorter line compares unequal, so it is skipped
        // without a length test.
        if (line.compare(0, 18, "VBoxManage: error:") == 0) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Works out the expected code independently of vbm_result_code, in order of precedence:
// unavailable service, start race, Details code, first code, zero.
void result_code(const std::string& output) {
    int32_t code = vbm_result_code(output);
    std::vector<std::string> lines = error_lines(output);
    std::string line;
    size_t open = std::string::npos;
    bool no_object = false, server_down = false;
    // All error lines are scanned before any code is read, because the RPC text wins even when an
    // earlier line holds a code, and the two start-race phrases may stand on different lines.
    for (const std::string& candidate : lines) {
        if (candidate.find("RPC_S_SERVER_UNAVAILABLE") != std::string::npos) {
            fuzz_check(code == SERVICE_UNAVAILABLE_ERROR,
                       "service-unavailable text not recognised");
            return;
        }
        if (candidate.find("Failed to create the VirtualBox object!") != std::string::npos) {
            no_object = true;
        }
        if (candidate.find("COM server is not running or failed to start") != std::string::npos) {
            server_down = true;
        }
    }
    if (no_object && server_down) {
        fuzz_check(code == SERVICE_UNREACHABLE_ERROR, "service start race not recognised");
        return;
    }
    // The Details line's code comes first, then the first code of any line.
    for (const std::string& candidate : lines) {
        size_t at = candidate.find("(0x");
        size_t label = candidate.find("Details: code ");
        // The label must precede the number within the same line, so "Details: code X
        // (0x80004005)" qualifies and "(0x1) Details: code X" does not.
        if (at != std::string::npos && label != std::string::npos && label < at) {
            open = at;
            line = candidate;
            break;
        }
    }
    for (const std::string& candidate : lines) {
        // Also skips this whole search when the Details loop has already found a code.
        if (open != std::string::npos) break;
        open = candidate.find("(0x");
        if (open != std::string::npos) line = candidate;
    }
    if (open == std::string::npos) {
        fuzz_check(code == 0, "a code from a text without \"(0x\" in an error line");
        return;
    }
    // One to eight hex digits closed by ')': exactly that number.
    size_t digits = open + 3;
    size_t end = digits;
    uint32_t expected = 0;
    // Stopping at nine digits is enough to tell that a number is too long; expected is then not
    // compared.
    while (end < line.size() && end - digits < 9 &&
           isxdigit(static_cast<unsigned char>(line[end]))) {
        char c = static_cast<char>(tolower(static_cast<unsigned char>(line[end])));
        expected = expected * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        ++end;
    }
    // For "(0x80004005)" expected is 2147500037, which as int32_t is -2147467259. Without digits,
    // with nine or more, or without the ')', the code is left unchecked.
    if (end > digits && end - digits <= 8 && end < line.size() && line[end] == ')') {
        fuzz_check(code == static_cast<int32_t>(expected), "printed code read wrongly");
    }
}

// Undoes POSIX shell single-quoting; false when any character would reach the
// shell unquoted.
bool unquote(const std::string& quoted, std::string& value) {
    value.clear();
    bool inside = false;
    bool any_quote = false;
    for (size_t i = 0; i < quoted.size(); i++) {
        char c = quoted[i];
        if (inside) {
            // Inside single quotes a backslash is an ordinary character, so a quote in the value
            // has to be written outside them: it's becomes 'it'\''s'.
            if (c == '\'') {
                inside = false;
            } else {
                value += c;
            }
        } else if (c == '\'') {
            inside = true;
            any_quote = true;
        } else if (c == '\\' && i + 1 < quoted.size()) {
            value += quoted[++i];
        } else {
            return false;
        }
    }
    // An empty value must still appear as a pair of quotes, or the shell would drop the argument;
    // any_quote demands that.
    return !inside && any_quote;
}

void quoting(const std::string& value) {
    std::string quoted = shell_quote(value);
    std::string back;
    fuzz_check(unquote(quoted, back), "a quoted value exposes shell syntax");
    fuzz_check(back == value, "quoting changed the value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built with an explicit size, so NUL bytes inside the input reach both checks.
    std::string text(reinterpret_cast<const char*>(data), size);
    result_code(text);
    quoting(text);
    return 0;
}
