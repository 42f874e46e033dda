/*
 * Reads the fault rules of a simulated home and decides whether a rule applies to a call.
 * load_faults parses the rule file, find_fault looks a rule up by kind alone, and
 * take_command_fault also matches the command and its action. Limited rules are counted in a file
 * in the home, so the count carries over from one process to the next.
 */
#include "sim_faults.h"

#include <cstdlib>
#include <map>
#include <memory>

#include "sim_state.h"
#include "sim_text.h"

// The first word of a line is the kind and the others its arguments: "fail startvm lock 2" gives
// kind "fail" and args "startvm", "lock", "2". An unreadable file gives no rules.
std::vector<FAULT_RULE> load_faults(const std::string& home) {
    std::vector<FAULT_RULE> rules;
    std::string text;
    if (!read_file(home + "/vboxsim-faults", text)) return rules;
    int number = 0;
    for (const auto& raw : split_lines(text)) {
        // Skipped lines are numbered too, as the number becomes part of the key of the use count.
        ++number;
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#') continue;
        FAULT_RULE rule;
        rule.line = number;
        size_t pos = 0;
        while (pos < line.size()) {
            size_t start = line.find_first_not_of(" \t", pos);
            if (start == std::string::npos) break;
            size_t end = line.find_first_of(" \t", start);
            if (end == std::string::npos) end = line.size();
            std::string word = line.substr(start, end - start);
            if (rule.kind.empty()) {
                rule.kind = word;
            } else if (rule.kind == "version" && rule.args.empty()) {
                rule.args.push_back(trim(line.substr(start)));  // the rest, blanks included
                break;
            } else {
                rule.args.push_back(word);
            }
            pos = end;
        }
        rules.push_back(rule);
    }
    return rules;
}

// The pointer leads into the caller's vector, so that must outlive it unchanged.
const FAULT_RULE* find_fault(const std::vector<FAULT_RULE>& rules, const std::string& kind) {
    for (const auto& rule : rules)
        if (rule.kind == kind) return &rule;
    return nullptr;
}

// "snapshot" matches that command with any action, "snapshot/take" only the one.
static bool what_matches(const std::string& what, const std::string& command,
                         const std::string& action) {
    if (what == "*") return true;
    size_t slash = what.find('/');
    if (slash == std::string::npos) return what == command;
    return what.substr(0, slash) == command && what.substr(slash + 1) == action;
}

const FAULT_RULE* take_command_fault(const std::string& home, const std::vector<FAULT_RULE>& rules,
                                     const std::string& kind, const std::string& command,
                                     const std::string& action) {
    const FAULT_RULE* candidate = nullptr;
    for (const auto& rule : rules) {
        // A rule with fewer than two arguments is passed over.
        if (rule.kind == kind && rule.args.size() >= 2 &&
            what_matches(rule.args[0], command, action)) {
            candidate = &rule;
            break;
        }
    }
    if (!candidate) return nullptr;
    return take_fault_use(home, *candidate, 2, false) ? candidate : nullptr;
}

bool take_fault_use(const std::string& home, const FAULT_RULE& rule, size_t count_arg,
                    bool home_locked) {
    if (rule.args.size() <= count_arg) return true;  // no count: every call

    long long limit = 0;
    // A count that does not parse is treated like a missing one: no limit.
    if (!parse_long(rule.args[count_arg], limit)) return true;
    // The lock is held until the function returns, so that reading, comparing and writing are one
    // step and two processes cannot both take the last use.
    std::unique_ptr<HomeLock> lock;
    if (!home_locked) lock.reset(new HomeLock(home));
    std::string path = home + "/vboxsim-fault-counts";
    std::string text;
    read_file(path, text);
    std::map<std::string, long long> used;
    for (const auto& line : split_lines(text)) {
        auto fields = split_fields(line);
        if (fields.size() == 2) used[fields[0]] = atoll(fields[1].c_str());
    }
    std::string key = std::to_string(rule.line) + ":" + rule.kind;
    if (used[key] >= limit) return false;
    ++used[key];
    std::string out;
    for (const auto& kv : used) out += join_fields({kv.first, std::to_string(kv.second)}) + "\n";
    write_file_atomic(path, out);
    return true;
}
