#pragma once

// Counts the ends of many task logs, by task (the end of its last run) and by
// run, with what was seen alongside each way of ending.

#include <map>
#include <string>
#include <vector>

#include "task_log.h"

namespace triage {

struct WAY_ROW {
    long count = 0;
    std::map<std::string, long> versions;      // VirtualBox versions
    std::map<std::string, long> acceleration;  // hardware-acceleration lines
    std::map<std::string, long> notes;
    std::string example;  // the first file, in path order, that shows this way
};

struct GROUPING {
    long total = 0;
    std::map<std::string, WAY_ROW> ways;  // by way label

    void add(const RUN& run, const std::string& path);
    void merge(const GROUPING& other);
    // Labels, most frequent first, then by label.
    std::vector<std::string> ordered() const;
};

struct REPORT {
    GROUPING by_task;
    GROUPING by_run;
    long files = 0;
    long unreadable = 0;
    long empty = 0;  // files with no run at all

    void add_task(const std::string& path, const std::vector<RUN>& runs);
    // A task whose runs were counted as they ended; last is its last run.
    void add_task(const std::string& path, const GROUPING& runs, const RUN& last);
    void merge(const REPORT& other);
};

std::string text_report(const REPORT& report);
// One self-contained page (no scripts, no outside resources).
std::string html_report(const REPORT& report);

}  // namespace triage
