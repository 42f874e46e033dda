/*
 * Judges whether a missing slot was deleted by itself or is out of sight because its disk is not
 * mounted. host_mount_points collects paths from two system tables through mount_points_in, and
 * the caller hands that list to slot_parent_problem with each slot. That check looks at the slot's
 * parent on the live file system and turns to the list only when the parent is empty. Paths are
 * compared as plain strings, so trailing slashes are stripped on both sides first.
 */
#include "slot_check.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "bounded_read.h"

namespace sweep {

namespace {

// Turns \ooo into one byte: \040 is 0*64 + 4*8 + 0 = 32, a space. The first digit stops at 3
// because \377 is already 255. A backslash not followed by such digits is copied as it is.
std::string decoded(const std::string& word) {
    std::string out;
    for (size_t i = 0; i < word.size(); ++i) {
        if (word[i] == '\\' && i + 3 < word.size() && word[i + 1] >= '0' && word[i + 1] <= '3' &&
            word[i + 2] >= '0' && word[i + 2] <= '7' && word[i + 3] >= '0' && word[i + 3] <= '7') {
            out += static_cast<char>((word[i + 1] - '0') * 64 + (word[i + 2] - '0') * 8 +
                                     (word[i + 3] - '0'));
            i += 3;
        } else {
            out += word[i];
        }
    }
    return out;
}

// Stops at one character so that "/" survives; "/srv/tasks///" becomes "/srv/tasks".
std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Expects no trailing slash: "/a/b/" would give "/a/b" instead of "/a".
std::string parent_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::vector<std::string> mount_points_in(const std::string& table, int field) {
    std::vector<std::string> points;
    size_t start = 0;
    while (start < table.size()) {
        size_t nl = table.find('\n', start);
        if (nl == std::string::npos) nl = table.size();
        std::string line = table.substr(start, nl - start);
        start = nl + 1;
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        std::vector<std::string> words;
        size_t at = first;
        // Splits only as far as the wanted field, which is counted from 1; runs of blanks count as
        // one separator.
        while (at < line.size() && static_cast<int>(words.size()) < field) {
            size_t end = line.find_first_of(" \t", at);
            if (end == std::string::npos) end = line.size();
            words.push_back(line.substr(at, end - at));
            at = line.find_first_not_of(" \t", end);
            if (at == std::string::npos) break;
        }
        if (static_cast<int>(words.size()) < field) continue;
        // Decoded only after the split, or an escaped space would cut the path in two. Entries
        // that are not absolute, such as "swap", are dropped next.
        std::string point = decoded(words[field - 1]);
        if (!point.empty() && point[0] == '/') points.push_back(without_trailing_slashes(point));
    }
    return points;
}

std::string slot_parent_problem(const std::string& slot,
                                const std::vector<std::string>& mount_points) {
    std::string parent = parent_of(without_trailing_slashes(slot));
    struct stat st;
    if (lstat(parent.c_str(), &st) != 0) {
        // ENOTDIR means something higher up the path is not a directory, so the parent cannot
        // exist either.
        if (errno == ENOENT || errno == ENOTDIR)
            return "its slot's parent directory " + parent + " is gone too (a disk not mounted?)";
        return "its slot's parent directory " + parent +
               " cannot be examined: " + std::string(strerror(errno));
    }
    // lstat does not follow links, so a parent that is a symbolic link ends here too and its VM is
    // passed over.
    if (!S_ISDIR(st.st_mode)) return "its slot's parent " + parent + " is not a directory";
    DIR* d = opendir(parent.c_str());
    if (!d)
        return "its slot's parent directory " + parent +
               " cannot be read: " + std::string(strerror(errno));
    bool empty = true;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    closedir(d);
    // One entry is enough: a parent with content is taken as mounted, even when it is a listed
    // mount point.
    if (!empty) return "";
    bool mount_point = false;
    for (const std::string& p : mount_points) mount_point = mount_point || p == parent;
    struct stat above;
    // Catches an empty mount absent from the list: a directory on another device than its own
    // parent is a mount point. "/" is left out because it is its own parent.
    if (!mount_point && parent != "/" && stat(parent_of(parent).c_str(), &above) == 0)
        mount_point = above.st_dev != st.st_dev;
    if (mount_point)
        return "its slot's parent directory " + parent +
               " is an empty mount point (a disk not mounted?)";
    return "";
}

std::vector<std::string> host_mount_points() {
    // fstab also names disks that are not mounted now, while mountinfo adds mounts that fstab
    // lacks. A path found in both does no harm, since the list is only searched for a match.
    std::vector<std::string> points =
        mount_points_in(bounded_regular_text("/etc/fstab", 1 << 20), 2);
    for (const std::string& p :
         mount_points_in(bounded_regular_text("/proc/self/mountinfo", 8 << 20), 5))
        points.push_back(p);
    return points;
}

}  // namespace sweep
