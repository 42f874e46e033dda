// "init_data.xml" through its reader, and each nested record's reader on its
// own (host, coprocessors, preferences with and without a venue, proxy): no
// input may overrun a field, leave a count beyond its table, or leak.

#include <cstring>

#include "fuzz_support.h"
#include "records/task_init_data.h"
#include "xml/mio_stream.h"
#include "xml/xml_scanner.h"

namespace {

// Takes the array by reference, so N is the field's real size and a plain pointer does not
// compile. memchr stops at N bytes, where strlen would run on past an unterminated field.
template <size_t N>
bool terminated(const char (&field)[N]) {
    return memchr(field, '\0', N) != nullptr;
}

// A count equal to MAX_PCI_LOCATIONS is valid, since it means a full table.
void check_gpu(const GPU_ENTRY& gpu) {
    fuzz_check(terminated(gpu.type), "coprocessor type unterminated");
    fuzz_check(gpu.pci_info_count >= 0 && gpu.pci_info_count <= MAX_PCI_LOCATIONS,
               "pci_info_count outside its table");
    const OPENCL_DEVICE_INFO& cl = gpu.opencl_prop;
    fuzz_check(terminated(cl.name) && terminated(cl.vendor) && terminated(cl.extensions) &&
                   terminated(cl.opencl_platform_version) && terminated(cl.opencl_device_version) &&
                   terminated(cl.opencl_driver_version),
               "OpenCL text unterminated");
}

void check_host(const HOST_DESCRIPTION& host) {
    fuzz_check(terminated(host.domain_name) && terminated(host.ip_addr) &&
                   terminated(host.host_cpid) && terminated(host.p_vendor) &&
                   terminated(host.p_model) && terminated(host.p_features) &&
                   terminated(host.os_name) && terminated(host.os_version) &&
                   terminated(host.virtualbox_version),
               "host text unterminated");
    fuzz_check(host.opencl_cpu_count >= 0 && host.opencl_cpu_count <= MAX_OPENCL_CPU_PLATFORMS,
               "opencl_cpu_count outside its table");
    const COPROC_SET& set = host.coprocs;
    // Must come before the loop, which uses the count as its bound. fuzz_check aborts on a bad
    // count, so the loop never indexes past the table.
    fuzz_check(set.count >= 0 && set.count <= MAX_COPROC_ENTRIES, "coprocessor count outside");
    for (int i = 0; i < set.count; i++) check_gpu(set.entries[i]);
    // The three vendor records are members of their own beside the entries table, so the loop does
    // not reach them. Their extra texts are checked below, as check_gpu knows only the fields of
    // GPU_ENTRY.
    check_gpu(set.nvidia);
    check_gpu(set.amd);
    check_gpu(set.intel);
    fuzz_check(terminated(set.nvidia.name) && terminated(set.amd.name) &&
                   terminated(set.amd.CALVersion) && terminated(set.intel.name) &&
                   terminated(set.intel.version),
               "vendor text unterminated");
}

void check_proxy(const PROXY_SETTINGS& proxy) {
    fuzz_check(terminated(proxy.http_server_name) && terminated(proxy.http_user_name) &&
                   terminated(proxy.http_user_passwd) && terminated(proxy.socks_server_name) &&
                   terminated(proxy.socks5_user_name) && terminated(proxy.socks5_user_passwd) &&
                   terminated(proxy.no_proxy),
               "proxy text unterminated");
}

void check_prefs(const GLOBAL_PREFS& prefs) {
    fuzz_check(terminated(prefs.source_project) && terminated(prefs.source_scheduler),
               "preference text unterminated");
}

// Parses the input as a complete file, checks the record, then copies and assigns it. The checks
// run however the parsing went, so a record left half filled by malformed input must satisfy them
// too.
void read_whole_file(const uint8_t* data, size_t size) {
    TASK_INIT_DATA ai;
    FILE* f = open_input(data, size);
    parse_init_data_file(f, ai);
    fclose(f);
    fuzz_check(terminated(ai.app_name) && terminated(ai.user_name) && terminated(ai.team_name) &&
                   terminated(ai.project_dir) && terminated(ai.tavro_dir) &&
                   terminated(ai.wu_name) && terminated(ai.result_name) &&
                   terminated(ai.authenticator) && terminated(ai.gpu_type),
               "init data text unterminated");
    check_host(ai.host_info);
    check_proxy(ai.proxy_info);
    check_prefs(ai.global_preferences);

    // The supervisor keeps its own copy; the preferences text must be deep.
    TASK_INIT_DATA copy(ai);
    // The text is a pointer that may be null, so the copy must be null exactly when the source is;
    // only then can the two texts be compared.
    fuzz_check((copy.project_preferences == nullptr) == (ai.project_preferences == nullptr),
               "copy lost the preferences text");
    if (ai.project_preferences) {
        // Equal text at the same address would mean two records holding one buffer, so the
        // addresses are compared as well as the characters.
        fuzz_check(copy.project_preferences != ai.project_preferences,
                   "copy shares the preferences text");
        fuzz_check(strcmp(copy.project_preferences, ai.project_preferences) == 0,
                   "copy changed the preferences text");
    }
    TASK_INIT_DATA assigned;
    assigned = copy;
    // Going through a reference makes this a real self-assignment without the plain form x = x,
    // which compilers may warn about. An operator that released its own text before copying would
    // read freed memory here.
    const TASK_INIT_DATA& same = assigned;
    assigned = same;  // self-assignment must keep the text
    // Compares with the first record, so the values must have survived the copy, the assignment
    // and the self-assignment in turn.
    fuzz_check(
        strcmp(assigned.authenticator, ai.authenticator) == 0 &&
            strcmp(assigned.proxy_info.http_user_passwd, ai.proxy_info.http_user_passwd) == 0,
        "assignment changed a field");
}

// Each nested reader on its own, as if its start tag had just been read.
void read_records(const uint8_t* data, size_t size) {
    // Every pass opens the input afresh, because the reader before it has used up its stream. Each
    // reader therefore starts at the first byte with a new record.
    for (int record = 0; record < 5; record++) {
        FILE* f = open_input(data, size);
        MIO_STREAM stream(f);
        XML_SCANNER xp(stream);
        switch (record) {
            case 0: {
                HOST_DESCRIPTION host;
                // The input's length picks the flag, so the fuzzer reaches both settings: 10 bytes
                // pass true, 11 pass false.
                host.read_xml(xp, size % 2 == 0);
                check_host(host);
                break;
            }
            case 1: {
                COPROC_SET set;
                set.read_xml(xp);
                HOST_DESCRIPTION host;
                // Put into a host so that check_host can test the set's count, entries and vendor
                // records; the host's own texts are then as its constructor left them.
                host.coprocs = set;
                check_host(host);
                break;
            }
            case 2:
            // Record 2 reads the preferences without a venue and record 3 with "home". found_venue
            // and seen are declared inside the case, so nothing from one pass reaches the other.
            case 3: {
                GLOBAL_PREFS prefs;
                GLOBAL_PREFS_SEEN seen;
                bool found_venue = false;
                prefs.read_xml(xp, record == 2 ? "" : "home", found_venue, seen);
                check_prefs(prefs);
                break;
            }
            case 4: {
                PROXY_SETTINGS proxy;
                proxy.read_xml(xp);
                check_proxy(proxy);
                break;
            }
        }
        fclose(f);
    }
}

}  // namespace

// The input is served through open_input and not by file name, so this target needs no
// fuzz_work_dir. All records are local to the calls, which keeps one input from affecting the
// next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    read_whole_file(data, size);
    read_records(data, size);
    return 0;
}
