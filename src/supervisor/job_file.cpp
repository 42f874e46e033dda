/*
 * Reads the job description into the VM's settings and a list of files, and later copies those
 * files into the shared directory. parse_job_file walks the tags one by one and lets match_job_tag
 * store what it recognises; unknown tags and stray text are logged and passed over. The parser
 * takes the listed paths as they come, so copy_files_to_shared checks each one itself before it
 * touches the disk.
 */
#include <cstdio>
#include <cstring>

#include "os/file_utils.h"
#include "os/log_prefix.h"
#include "supervisor/supervisor.h"
#include "xml/error_codes.h"
#include "xml/mio_stream.h"
#include "xml/xml_scanner.h"

namespace {

// Offers the current tag to every job-field matcher in turn; true when one
// took it.
bool match_job_tag(XML_SCANNER& xp, VM_CONTROLLER& vm, std::vector<std::string>& copy_to_shared) {
    if (xp.match_string("vm_disk_controller_type", vm.vm_disk_controller_type)) return true;
    if (xp.match_string("vm_disk_controller_model", vm.vm_disk_controller_model)) return true;
    if (xp.match_string("os_name", vm.os_name)) return true;
    if (xp.match_string("memory_size_mb", vm.memory_size_mb)) return true;
    if (xp.match_double("job_duration", vm.job_duration)) return true;
    if (xp.match_double("minimum_checkpoint_interval", vm.minimum_checkpoint_interval)) {
        return true;
    }
    if (xp.match_string("fraction_done_filename", vm.fraction_done_filename)) return true;
    if (xp.match_bool("enable_vesk_dataformat", vm.enable_vesk_dataformat)) return true;
    if (xp.match_bool("enable_network", vm.enable_network)) return true;
    if (xp.match_bool("enable_shared_directory", vm.enable_shared_directory)) return true;
    if (xp.match_bool("enable_floppyio", vm.enable_floppyio)) return true;
    if (xp.match_bool("enable_remotedesktop", vm.enable_remotedesktop)) return true;
    if (xp.match_int("pf_guest_port", vm.pf_guest_port)) return true;
    if (xp.match_int("pf_host_port", vm.pf_host_port)) return true;
    std::string entry;
    // The tag may be repeated: each one adds an entry, kept in file order.
    if (xp.match_string("copy_to_shared", entry)) {
        copy_to_shared.push_back(entry);
        return true;
    }
    return false;
}

}  // namespace

// Values go straight into the caller's objects: after RC_BAD_XML the fields matched so far stay
// changed, and the list is added to, not emptied first. A field without a tag in the file keeps
// the value it had.
int parse_job_file(VM_CONTROLLER& vm, std::vector<std::string>& copy_to_shared,
                   const char* job_name) {
    char path[1024];
    // If the link cannot be followed, the name itself is opened.
    if (follow_soft_link(job_name, path, sizeof(path)) != 0) {
        snprintf(path, sizeof(path), "%s", job_name ? job_name : "");
    }
    FILE* f = fopen_retry(path, "r");
    if (f == nullptr) {
        log_line("can't open job file %s", path);
        return RC_FOPEN_FAILED;
    }
    MIO_STREAM stream(f);
    XML_SCANNER xp(stream);
    if (!xp.expect_root("vbox_job")) {
        fclose(f);
        return RC_BAD_XML;
    }
    for (;;) {
        // The closing root tag, tested below, is the only successful end; stopping before it
        // counts as bad XML.
        if (xp.next_tag()) {
            fclose(f);
            return RC_BAD_XML;
        }
        if (!xp.current_is_tag) {
            log_line("parse_job_file(): unexpected text %s", xp.current_tag);
            continue;
        }
        if (strcmp(xp.current_tag, "/vbox_job") == 0) {
            fclose(f);
            return 0;
        }
        if (match_job_tag(xp, vm, copy_to_shared)) continue;
        log_line("parse_job_file(): unexpected tag %s", xp.current_tag);
    }
}

// Judges the text alone; links on disk are checked by copy_files_to_shared. Only a whole component
// counts as a step up: "a/../b" is refused, "a..b/c" is accepted.
bool is_safe_shared_entry(const std::string& entry) {
    if (!entry.empty() && entry[0] == '/') return false;
    size_t start = 0;
    // The start may equal the size, for an empty entry or after a trailing slash, and compare
    // still accepts that; the last component moves it one past the size, which ends the loop.
    while (start <= entry.size()) {
        size_t end = entry.find('/', start);
        if (end == std::string::npos) end = entry.size();
        if (entry.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

void log_unsafe_shared_entry(const std::string& entry) {
    log_line("refused to copy '%s' to the shared directory: not a path below it.", entry.c_str());
}

// Entries are independent: one that is refused or fails is logged and the next is tried, and the
// caller gets no result.
void copy_files_to_shared(const std::vector<std::string>& copy_to_shared) {
    for (const std::string& entry : copy_to_shared) {
        if (!is_safe_shared_entry(entry)) {
            log_unsafe_shared_entry(entry);
            continue;
        }
        std::string destination = std::string(SHARED_DIRECTORY_NAME) + "/" + entry;
        // What is already there is kept, so a repeated call neither replaces it nor logs anything.
        if (file_exists(destination.c_str())) continue;
        // A missing source passes this test and is left to the copy below, whose result is logged.
        if (file_exists(entry.c_str()) && !resolves_inside(entry.c_str(), ".")) {
            // The guest would see whatever the link points at.
            log_line("refused to copy '%s' to the shared directory: it links out of the slot.",
                     entry.c_str());
            continue;
        }
        // The slash added above guarantees a match. For "data/in.txt" the place is the "data"
        // directory under the shared one and must be checked; for "in.txt" it is the shared
        // directory itself, which needs no check.
        size_t slash = destination.rfind('/');
        std::string place = destination.substr(0, slash);
        if (place != SHARED_DIRECTORY_NAME &&
            !resolves_inside(place.c_str(), SHARED_DIRECTORY_NAME)) {
            // A directory the guest made there may be a link out of it.
            log_line(
                "refused to copy '%s' to the shared directory: its place there links out "
                "of it.",
                entry.c_str());
            continue;
        }
        // Made anew, never through a link the guest may have left there.
        if (copy_file(entry.c_str(), destination.c_str(), true) == 0) {
            log_line("successfully copied '%s' to the shared directory.", entry.c_str());
        } else {
            log_line("failed to copy '%s' to the shared directory.", entry.c_str());
        }
    }
}
