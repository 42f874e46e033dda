/*
 * Adds up how task logs ended and renders the totals as plain text or as one HTML page. Each log
 * enters through one of the REPORT::add_task overloads, which counts the file and, if it had a
 * run, puts its runs into by_run and its last run into by_task. Partial reports are joined with
 * merge before rendering. Both renderers walk the list from GROUPING::ordered(), so text and page
 * show the ways in the same order. Strings that come from the logs pass through printable or
 * html_escape only at output; the maps keep them raw.
 */
#include "triage_report.h"

#include <algorithm>
#include <cstdio>

#include "terminal_text.h"

namespace triage {

namespace {

void add_count(std::map<std::string, long>& counts, const std::string& key, long n = 1) {
    counts[key] += n;
}

void merge_counts(std::map<std::string, long>& into, const std::map<std::string, long>& from) {
    for (const auto& kv : from) into[kv.first] += kv.second;
}

// Sorting by count alone gives a fixed order, because the map yields its pairs in key order and
// the stable sort keeps that order among equal counts. Counts a=1, b=3, c=1 give "b (3); a (1); c
// (1)". An empty map gives "-", so a cell or line is not left blank.
std::string counted(const std::map<std::string, long>& counts) {
    if (counts.empty()) return "-";
    std::vector<std::pair<std::string, long>> items(counts.begin(), counts.end());
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string text;
    for (const auto& kv : items) {
        if (!text.empty()) text += "; ";
        text += kv.first + " (" + std::to_string(kv.second) + ")";
    }
    return text;
}

std::string printable(const std::string& text) {
    return escape_control_bytes(text);
}

// Control bytes are made printable first and the markup characters replaced in that result. Both
// kinds of quote are replaced too, since the text also goes into attribute values such as
// aria-label.
std::string html_escape(const std::string& text) {
    std::string out;
    for (unsigned char c : printable(text)) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += static_cast<char>(c);
        }
    }
    return out;
}

void text_grouping(std::string& out, const char* title, const char* unit, const GROUPING& g) {
    char line[256];
    snprintf(line, sizeof line, "%s (%ld %s)\n", title, g.total, unit);
    out += line;
    for (const std::string& label : g.ordered()) {
        const WAY_ROW& row = g.ways.at(label);
        // Only the number goes through the fixed buffer. Labels, notes and paths have no length
        // limit here, so they are appended as strings and cannot be truncated by snprintf.
        snprintf(line, sizeof line, "  %7ld  ", row.count);
        out += line + printable(label) + "\n";
        out += "           VirtualBox:   " + printable(counted(row.versions)) + "\n";
        out += "           acceleration: " + printable(counted(row.acceleration)) + "\n";
        out += "           notes:        " + printable(counted(row.notes)) + "\n";
        out += "           example:      " + printable(row.example) + "\n";
    }
}

void html_grouping(std::string& out, const char* title, const char* unit, const GROUPING& g) {
    std::vector<std::string> labels = g.ordered();
    out += "<h2>" + html_escape(title) + " (" + std::to_string(g.total) + " " + unit + ")</h2>\n";
    // One bar per way, scaled to the largest.
    long most = 1;
    // Starting at 1 keeps the divisor of the bar width above zero.
    for (const auto& label : labels) most = std::max(most, g.ways.at(label).count);
    const int bar_height = 22, label_width = 520, bar_width = 360;
    // Each way takes 28 pixels, after a top margin of 6. Three ways give 3 * 28 + 6 = 90, and the
    // last bar ends at 62 + 22 = 84.
    int height = static_cast<int>(labels.size()) * (bar_height + 6) + 6;
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
           std::to_string(label_width + bar_width + 80) + "\" height=\"" + std::to_string(height) +
           "\" role=\"img\" aria-label=\"" + html_escape(title) + "\">\n";
    int y = 6;
    for (const auto& label : labels) {
        long n = g.ways.at(label).count;
        // The division is done in double because an integer one would give 0 for all bars shorter
        // than the longest. With most = 20, a count of 5 gives 90 pixels; with most = 1000, a
        // count of 1 gives 0.36, which is raised to 1 so that the bar stays visible.
        int w = static_cast<int>(static_cast<double>(n) / most * bar_width);
        if (w < 1) w = 1;
        // Long labels are cut to fit beside the bar; the table has them whole.
        std::string shown = label;
        if (shown.size() > 70) {
            // Sizes are in bytes, and 67 plus the three dots makes 70. shown[cut] is the first
            // byte dropped; while it is a UTF-8 continuation byte the cut moves back, so no
            // character is split. A three-byte character at 66 to 68 moves the cut to 66.
            size_t cut = 67;
            while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xc0) == 0x80) --cut;
            shown = shown.substr(0, cut) + "...";
        }
        // The label is cut before it is escaped, so the cut cannot fall inside an entity. The
        // title element carries the whole label as a tooltip.
        out += "<text x=\"0\" y=\"" + std::to_string(y + 16) +
               "\" font-size=\"13\" font-family=\"sans-serif\"><title>" + html_escape(label) +
               "</title>" + html_escape(shown) + "</text>\n";
        // The colour depends on the exact label "finished (0)", so it must stay in step with the
        // wording that way_label returns.
        out += "<rect x=\"" + std::to_string(label_width) + "\" y=\"" + std::to_string(y) +
               "\" width=\"" + std::to_string(w) + "\" height=\"" + std::to_string(bar_height) +
               "\" fill=\"" + (label == "finished (0)" ? "#3a7d44" : "#b5543c") + "\"/>\n";
        out += "<text x=\"" + std::to_string(label_width + w + 6) + "\" y=\"" +
               std::to_string(y + 16) + "\" font-size=\"13\" font-family=\"sans-serif\">" +
               std::to_string(n) + "</text>\n";
        y += bar_height + 6;
    }
    out += "</svg>\n<table>\n<tr><th>" + std::string(unit) +
           "</th><th>way</th><th>VirtualBox</th><th>acceleration</th><th>notes</th>"
           "<th>example</th></tr>\n";
    for (const auto& label : labels) {
        const WAY_ROW& row = g.ways.at(label);
        out += "<tr><td class=\"n\">" + std::to_string(row.count) + "</td><td>" +
               html_escape(label) + "</td><td>" + html_escape(counted(row.versions)) + "</td><td>" +
               html_escape(counted(row.acceleration)) + "</td><td>" +
               html_escape(counted(row.notes)) + "</td><td><code>" + html_escape(row.example) +
               "</code></td></tr>\n";
    }
    out += "</table>\n";
}

}  // namespace

// Keeps total equal to the sum of the row counts. A run adds one version entry, "(not detected)"
// if it has none, but may add several acceleration lines and notes or none, so those counts need
// not sum to row.count.
void GROUPING::add(const RUN& run, const std::string& path) {
    ++total;
    WAY_ROW& row = ways[way_label(run.end)];
    ++row.count;
    add_count(row.versions, run.version.empty() ? "(not detected)" : run.version);
    for (const auto& a : run.acceleration) add_count(row.acceleration, a);
    for (const auto& n : run.notes) add_count(row.notes, n);
    // Keeping the smallest path makes the example independent of the order in which logs are
    // added.
    if (row.example.empty() || path < row.example) row.example = path;
}

// Gives the same result as adding the other grouping's runs here one by one, so work can be split
// and joined in any order.
void GROUPING::merge(const GROUPING& other) {
    total += other.total;
    for (const auto& kv : other.ways) {
        WAY_ROW& row = ways[kv.first];
        row.count += kv.second.count;
        merge_counts(row.versions, kv.second.versions);
        merge_counts(row.acceleration, kv.second.acceleration);
        merge_counts(row.notes, kv.second.notes);
        // An empty string sorts before every path, so an empty example on the other side must be
        // ruled out before comparing.
        if (row.example.empty() || (!kv.second.example.empty() && kv.second.example < row.example))
            row.example = kv.second.example;
    }
}

std::vector<std::string> GROUPING::ordered() const {
    std::vector<std::string> labels;
    for (const auto& kv : ways) labels.push_back(kv.first);
    std::stable_sort(labels.begin(), labels.end(), [this](const auto& a, const auto& b) {
        return ways.at(a).count > ways.at(b).count;
    });
    return labels;
}

// The runs must be in the order they happened, since back() is taken as the task's end. The early
// return also keeps back() from being called on an empty vector.
void REPORT::add_task(const std::string& path, const std::vector<RUN>& runs) {
    ++files;
    if (runs.empty()) {
        ++empty;
        return;
    }
    for (const RUN& run : runs) by_run.add(run, path);
    by_task.add(runs.back(), path);
}

// With a total of 0, last is ignored. The path serves only by_task here; the examples in by_run
// come from the paths given when runs was filled.
void REPORT::add_task(const std::string& path, const GROUPING& runs, const RUN& last) {
    ++files;
    if (runs.total == 0) {
        ++empty;
        return;
    }
    by_run.merge(runs);
    by_task.add(last, path);
}

// Neither add_task overload touches unreadable, so it has to be raised on the REPORT directly;
// here it is only summed.
void REPORT::merge(const REPORT& other) {
    by_task.merge(other.by_task);
    by_run.merge(other.by_run);
    files += other.files;
    unreadable += other.unreadable;
    empty += other.empty;
}

std::string text_report(const REPORT& report) {
    std::string out;
    char line[256];
    snprintf(line, sizeof line,
             "%ld task logs read, %ld unreadable, %ld without a run of the wrapper\n\n",
             report.files, report.unreadable, report.empty);
    out += line;
    // While by_task is filled only through add_task and merge, its total is files less empty.
    text_grouping(out, "By task, as its last run ended", "tasks", report.by_task);
    out += "\n";
    text_grouping(out, "By run", "runs", report.by_run);
    return out;
}

std::string html_report(const REPORT& report) {
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
        "<title>Task ends</title>\n<style>\n"
        "body{font-family:sans-serif;margin:2em}table{border-collapse:collapse;margin:1em 0 2em}"
        "td,th{border:1px solid #bbb;padding:.3em .6em;text-align:left;vertical-align:top}"
        "td.n{text-align:right}code{font-size:90%}\n</style></head><body>\n<h1>Task ends</h1>\n";
    out += "<p>" + std::to_string(report.files) + " task logs read, " +
           std::to_string(report.unreadable) + " unreadable, " + std::to_string(report.empty) +
           " without a run of the wrapper.</p>\n";
    html_grouping(out, "By task, as its last run ended", "tasks", report.by_task);
    html_grouping(out, "By run", "runs", report.by_run);
    out += "</body></html>\n";
    return out;
}

}  // namespace triage
